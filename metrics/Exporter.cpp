// The metrics endpoint: libmicrohttpd on a thread of its own serves the page the readout left.
#include "Metrics.h"

#include "UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Metrics {

namespace {

using TPage = std::shared_ptr<const std::string>;

constexpr char NotFound[] = "Not found: the metrics are at /metrics\n";
constexpr char NotAllowed[] = "Method not allowed: use GET or HEAD\n";

/// "127.0.0.1:9100", "[::1]:9100".
std::string AddressText(const TListen& listen) {
    const bool v6 = listen.host.find(':') != std::string::npos;
    return (v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(listen.port);
}

/// A socket bound to the address and listening, or the errno of the call that failed with
/// that call's name.
struct TBound {
    sys::UniqueFd fd;
    int error = 0;
    const char* action = "";
    std::uint16_t port = 0;
};

TBound Bind(const TListen& listen) {
    TBound bound;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (listen.host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(listen.port);
        if (::inet_pton(AF_INET6, listen.host.c_str(), &a->sin6_addr) != 1) {
            bound.error = EINVAL;
            bound.action = "read the address";
            return bound;
        }
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(listen.port);
        if (::inet_pton(AF_INET, listen.host.c_str(), &a->sin_addr) != 1) {
            bound.error = EINVAL;
            bound.action = "read the address";
            return bound;
        }
        length = sizeof *a;
    }
    sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto fail = [&](const char* action) {
        bound.error = errno;
        bound.action = action;
        return std::move(bound);
    };
    if (!fd) return fail("open a socket to listen");
    const int on = 1;
    // A restart finds the port free though the last run's connections linger.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("set SO_REUSEADDR");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return fail("listen on");
    if (::listen(fd.get(), 64) != 0) return fail("listen on");
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return fail("read the port of");
    bound.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    bound.fd = std::move(fd);
    return bound;
}

} // namespace

struct TExporter::TImpl {
    std::string version;
    std::uint64_t readouts = 0;
    std::uint16_t port = 0;
    MHD_Daemon* daemon = nullptr;

    std::mutex mutex; // guards page, and is held only to copy or swap it
    TPage page;

    TPage Page() {
        const std::lock_guard lock(mutex);
        return page;
    }

    static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, std::size_t*,
                             void** request) noexcept;
    static void Release(void* held) noexcept { delete static_cast<TPage*>(held); }
};

MHD_Result TExporter::TImpl::Answer(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char*, const char*, std::size_t*,
                                    void** request) noexcept {
    const bool readOnly = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                          std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // A GET or HEAD is answered at the second call, once its headers are all in: an answer
    // given at the first would close the connection, and a scraper keeps it for the next.
    // Any other method is refused at once, without reading what it sends.
    static char seen;
    if (readOnly && *request == nullptr) {
        *request = &seen;
        return MHD_YES;
    }
    auto* self = static_cast<TImpl*>(cls);
    MHD_Response* response = nullptr;
    unsigned status = MHD_HTTP_OK;
    try {
        if (std::strcmp(url, "/metrics") != 0) {
            status = MHD_HTTP_NOT_FOUND;
            response = MHD_create_response_from_buffer(
                sizeof NotFound - 1, const_cast<char*>(NotFound), MHD_RESPMEM_PERSISTENT);
        } else if (!readOnly) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            response = MHD_create_response_from_buffer(
                sizeof NotAllowed - 1, const_cast<char*>(NotAllowed), MHD_RESPMEM_PERSISTENT);
            if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        } else {
            // The response keeps the page it was made from alive, however slowly it is read,
            // while later readouts publish new ones.
            auto* held = new TPage(self->Page());
            response = MHD_create_response_from_buffer_with_free_callback_cls(
                (*held)->size(), const_cast<char*>((*held)->data()), &TImpl::Release, held);
            if (!response) {
                delete held;
                return MHD_NO;
            }
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    ContentType.data()); // a literal: it ends in a NUL
        }
    } catch (...) {
        if (response) MHD_destroy_response(response);
        return MHD_NO; // out of memory: the connection is closed
    }
    if (!response) return MHD_NO;
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

TExporter::TExporter(const TSettings& settings, std::string version, const std::string& iniPath,
                     TTroubleSink sink, TLimits limits) {
    const auto tell = [&](std::string text) {
        try {
            trouble_.Tell(text, sink);
        } catch (...) {
        }
    };
    if (!settings.error.empty()) {
        tell("the metrics are not served: " + settings.error);
        return;
    }
    if (!settings.listen) return;
    const std::string where = AddressText(*settings.listen);
    const std::string remedy = "; set another Listen in section [METRICS] of " + iniPath +
                               " (or stop what holds the port) and start Pemla again";
    try {
        TBound bound = Bind(*settings.listen);
        if (!bound.fd) {
            tell(sys::Describe(bound.action, where + " for the metrics", bound.error) + remedy);
            return;
        }
        auto impl = std::make_unique<TImpl>();
        impl->version = std::move(version);
        impl->port = bound.port;
        impl->page = std::make_shared<const std::string>(Render(std::nullopt, 0, impl->version));
        // The server gets a descriptor of its own and closes it when it stops; ours closes here.
        const int fd = ::fcntl(bound.fd.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            tell(sys::Describe("hand over the socket of", where, errno) + remedy);
            return;
        }
        errno = 0;
        impl->daemon = MHD_start_daemon(
            MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &TImpl::Answer,
            impl.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
            static_cast<unsigned>(limits.idle.count()), MHD_OPTION_CONNECTION_LIMIT,
            limits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.memory, MHD_OPTION_END);
        if (!impl->daemon) {
            // fd is not closed here: the server may have closed it already.
            tell(sys::Describe("start the metrics server on", where, errno ? errno : EIO) + remedy);
            return;
        }
        impl_ = std::move(impl);
    } catch (const std::exception& e) {
        tell(std::string("the metrics are not served: ") + e.what());
    }
}

TExporter::~TExporter() {
    if (impl_) MHD_stop_daemon(impl_->daemon); // closes the listening socket too
}

void TExporter::Publish(const TSnapshot& snapshot) noexcept {
    if (!impl_) return;
    ++impl_->readouts;
    TPage page;
    try {
        page =
            std::make_shared<const std::string>(Render(snapshot, impl_->readouts, impl_->version));
    } catch (const std::bad_alloc&) {
        return; // the last page stays served
    }
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->page.swap(page);
    }
    // The old page is freed here, outside the lock, unless a response still holds it.
}

std::uint16_t TExporter::Port() const noexcept {
    return impl_ ? impl_->port : 0;
}

} // namespace Metrics
