// The publisher: a thread of its own speaks MQTT to the broker through libmosquitto, connects
// and reconnects, and sends what each snapshot changes.
#include "MqttParts.h"

#include "Text.h"
#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Mqtt {

namespace {

using detail::Clock;
using detail::Quoted;

constexpr int KeepAlive = 60; // seconds
constexpr auto FirstWait = std::chrono::seconds(1);
constexpr auto LongestWait = std::chrono::seconds(60);
/// How long a connection may take from the first packet to the broker's CONNACK.
constexpr auto ConnectWait = std::chrono::seconds(10);
constexpr auto OfflineWait = std::chrono::seconds(2);

std::once_flag libraryInit;

/// strerror's text as a clause: "connection refused".
std::string ErrnoText(int err) {
    std::string text = std::generic_category().message(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

/// OpenSSL's reason from a line libmosquitto logged ("OpenSSL Error[0]: error:0A000086:SSL
/// routines::certificate verify failed"): "certificate verify failed"; the line as it is where
/// it has no such form.
std::string OpenSslReason(const std::string& line) {
    const std::size_t at = line.rfind("::");
    if (line.find("OpenSSL") == std::string::npos || at == std::string::npos) return line;
    return line.substr(at + 2);
}

} // namespace

struct TPublisher::TImpl {
    TConfig config;
    std::string clientId;
    detail::TDiscovery names;
    detail::TOutbox outbox;
    sys::UniqueFd wake;
    mosquitto* mosq = nullptr;
    std::thread thread;

    // Shared with the caller.
    mutable std::mutex mutex;
    TSnapshot pending{};
    bool hasPending = false;
    bool stop = false;
    std::string trouble;
    std::atomic<bool> connected{false};

    // The thread's own.
    TSnapshot current{};
    bool haveSnapshot = false;
    bool used = false;       // mosq has made an attempt: the next one starts from a fresh client
    bool socketOpen = false; // an attempt or a connection is under way
    bool accepted = false;   // CONNACK accepted on this connection
    bool justAccepted = false;
    int refusal = 0; // CONNACK code of this attempt, 0 for none
    Clock::time_point attemptAt{};
    int attemptError = 0;             // errno that the connect call left, 0 for none
    Clock::time_point troubleSince{}; // the first failure since the last connection worked
    bool inTrouble = false;
    Clock::time_point nextAttempt{};
    std::string told;         // trouble last told
    std::string libraryError; // last error libmosquitto logged in this attempt
    int offlineMid = -1;
    bool offlineAcked = false;

    explicit TImpl(TConfig c)
        : config(Completed(std::move(c))),
          clientId("pemla-" + config.machineId.substr(0, 8) + "-" + std::to_string(::getpid())),
          names(config.settings, config.hostName, config.machineId),
          outbox(names, config.settings.discovery, config.refresh) {}

    static TConfig Completed(TConfig c) {
        if (c.hostName.empty()) c.hostName = HostName();
        if (c.machineId.empty()) c.machineId = MachineId(c.hostName);
        return c;
    }

    std::string Where() const {
        return config.settings.host + ":" + std::to_string(config.settings.port);
    }

    // ------------------------------------------------------------ trouble

    void Tell(const std::string& text) noexcept {
        try {
            if (text == told) return;
            told = text;
            {
                std::lock_guard lock(mutex);
                trouble = text;
            }
            if (config.troubleSink)
                config.troubleSink(text);
            else
                sys::Say("MQTT: " + (text.empty() ? "connected to " + Where() : text));
        } catch (const std::exception& e) {
            sys::Say(std::string("MQTT: cannot tell the trouble: ") + e.what());
        }
    }

    // ------------------------------------------------------------ connecting

    /// The next attempt: 1 s after the trouble began, then after half of how long it has
    /// lasted, up to a minute, so that a short outage is over within about a second of the
    /// broker's return and a long one costs an attempt a minute.
    void ScheduleRetry() {
        const Clock::time_point now = Clock::now();
        if (!inTrouble) {
            inTrouble = true;
            troubleSince = now;
        }
        auto delay = std::chrono::duration_cast<Clock::duration>((now - troubleSince) / 2);
        if (delay < FirstWait) delay = FirstWait;
        if (delay > LongestWait) delay = LongestWait;
        nextAttempt = now + delay;
    }

    /// A client as new, for each attempt: libmosquitto keeps state of a failed attempt (its
    /// TLS context among it) that would spoil the next.
    bool FreshClient() {
        if (used &&
            mosquitto_reinitialise(mosq, clientId.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
            Tell("libmosquitto could not make an MQTT client (out of memory?); Pemla tries again");
            return false;
        }
        used = true;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq, &TImpl::OnConnect);
        mosquitto_publish_callback_set(mosq, &TImpl::OnPublish);
        mosquitto_log_callback_set(mosq, &TImpl::OnLog);
        return mosquitto_will_set(mosq, names.StatusTopic().c_str(), 7, "offline", 1, true) ==
               MOSQ_ERR_SUCCESS;
    }

    void Attempt() {
        refusal = 0;
        accepted = false;
        justAccepted = false;
        libraryError.clear();
        if (!FreshClient()) return ScheduleRetry();
        const TSettings& s = config.settings;
        if (!s.passwordFile.empty()) {
            detail::TPassword password = detail::ReadPasswordFile(s.passwordFile);
            if (!password.text) {
                Tell(password.error);
                return ScheduleRetry();
            }
            const int rc = mosquitto_username_pw_set(mosq, s.user.c_str(), password.text->c_str());
            std::fill(password.text->begin(), password.text->end(), '\0');
            if (rc != MOSQ_ERR_SUCCESS) {
                Tell(std::string("the user name or password was not taken: ") +
                     mosquitto_strerror(rc));
                return ScheduleRetry();
            }
        } else if (!s.user.empty()) {
            mosquitto_username_pw_set(mosq, s.user.c_str(), nullptr);
        }
        if (s.tls && !SetUpTls()) return ScheduleRetry();
        attemptAt = Clock::now();
        errno = 0;
        const int rc = mosquitto_connect_async(mosq, s.host.c_str(), s.port, KeepAlive);
        const int err = errno;
        // A refusal the TLS handshake met at once is in errno only: the socket forgets it.
        attemptError = err == EINPROGRESS || err == EAGAIN ? 0 : err;
        socketOpen = mosquitto_socket(mosq) >= 0;
        if (rc != MOSQ_ERR_SUCCESS || !socketOpen) Failed(rc, err);
    }

    /// Trust CAFile, or the system's CAs, and check the broker's name. False, with the
    /// trouble told, where libmosquitto will not take them: never connects without TLS then.
    bool SetUpTls() {
        const TSettings& s = config.settings;
        const int rc = s.caFile.empty() ? mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                        : mosquitto_tls_set(mosq, s.caFile.c_str(), nullptr,
                                                            nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Tell("cannot use the CA file " + s.caFile + ": " + mosquitto_strerror(rc) +
                 (rc == MOSQ_ERR_INVAL ? " (it must be a readable PEM file)" : ""));
            return false;
        }
        mosquitto_tls_insecure_set(mosq, false);
        return true;
    }

    /// Why this attempt failed, for a person: the broker's refusal, the socket's error, the
    /// TLS handshake's reason or what libmosquitto said.
    std::string FailureText(int rc, int err) const {
        if (refusal == 4 || refusal == 5)
            return "the broker " + Where() + " refused " +
                   (config.settings.user.empty() ? std::string("to connect without a user")
                                                 : "user " + Quoted(config.settings.user)) +
                   ": " + (refusal == 4 ? "wrong user name or password" : "not authorised") +
                   " (User and PasswordFile in [MQTT]); Pemla tries again";
        if (refusal != 0)
            return "the broker " + Where() +
                   " refused the connection: " + mosquitto_connack_string(refusal) +
                   "; Pemla tries again";
        const std::string again = "; Pemla tries again, at longer intervals up to a minute";
        const bool tlsTrouble =
            rc == MOSQ_ERR_TLS || libraryError.find("OpenSSL") != std::string::npos;
        if (config.settings.tls && tlsTrouble)
            return "TLS handshake with the broker " + Where() + " failed: " +
                   (libraryError.empty() ? std::string("no reason given")
                                         : OpenSslReason(libraryError)) +
                   "; the broker's certificate must be signed by " +
                   (config.settings.caFile.empty() ? std::string("a CA the system trusts")
                                                   : "CAFile " + config.settings.caFile) +
                   " and name " + config.settings.host + again;
        std::string reason;
        if (err != 0 && (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST ||
                         rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN))
            reason = ErrnoText(err);
        else if (rc == MOSQ_ERR_EAI)
            reason = "the host name was not found";
        else if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_SUCCESS)
            reason = "the broker closed the connection before accepting it";
        else
            reason = mosquitto_strerror(rc);
        if (!libraryError.empty()) reason += " (" + libraryError + ")";
        return "cannot connect to the broker " + Where() + ": " + reason + again;
    }

    /// This attempt failed: the client is dropped, the trouble told and a retry planned.
    void Failed(int rc, int err) {
        const std::string text = FailureText(rc, err);
        Close();
        Tell(text);
        ScheduleRetry();
    }

    /// Ends whatever the client has open; it is made afresh at the next attempt.
    void Close() {
        if (mosquitto_socket(mosq) >= 0) mosquitto_reinitialise(mosq, clientId.c_str(), true, this);
        socketOpen = false;
        connected = false;
    }

    /// After a read, write or keep-alive call: a connection that ended is retried.
    void AfterCall(int rc, int err) {
        if (socketOpen && mosquitto_socket(mosq) >= 0 && rc == MOSQ_ERR_SUCCESS) return;
        if (accepted) {
            // Lost after it worked: try again in a second, and say nothing unless that fails.
            accepted = false;
            Close();
            inTrouble = false;
            ScheduleRetry();
            return;
        }
        Failed(rc, err);
    }

    /// The socket's pending error (SO_ERROR), 0 for none.
    int SocketError() const {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(mosquitto_socket(mosq), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }

    static void OnConnect(mosquitto*, void* self, int rc) noexcept {
        auto* impl = static_cast<TImpl*>(self);
        if (rc == 0) {
            impl->accepted = true;
            impl->justAccepted = true;
        } else {
            impl->refusal = rc;
        }
    }

    static void OnPublish(mosquitto*, void* self, int mid) noexcept {
        auto* impl = static_cast<TImpl*>(self);
        if (mid == impl->offlineMid) impl->offlineAcked = true;
    }

    static void OnLog(mosquitto*, void* self, int level, const char* text) noexcept {
        if (level != MOSQ_LOG_ERR || !text) return;
        try {
            static_cast<TImpl*>(self)->libraryError = text;
        } catch (...) {
            // Out of memory: the failure is told without the library's words.
        }
    }

    // ------------------------------------------------------------ publishing

    bool Send(const std::string& topic, std::string_view payload) {
        return mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, true) == MOSQ_ERR_SUCCESS;
    }

    void Sync() {
        if (!accepted || !haveSnapshot) return;
        outbox.Sync(current, Clock::now(),
                    [this](const std::string& topic, std::string_view payload) {
                        return Send(topic, payload);
                    });
    }

    void Accepted() {
        justAccepted = false;
        inTrouble = false;
        connected = true;
        Tell({});
        outbox.Reset();
        Send(names.StatusTopic(), "online");
        outbox.Connected([this](const std::string& topic, std::string_view payload) {
            return Send(topic, payload);
        });
        Sync();
    }

    // ------------------------------------------------------------ the thread

    /// Reads, writes and keeps the connection alive as poll found the socket.
    void Service(short revents) {
        if (!accepted && (revents & (POLLERR | POLLHUP))) {
            // Refused or reset before CONNACK. libmosquitto's TLS handshake would go on trying
            // such a socket for ever, so it ends here.
            const int err = SocketError();
            if (err != 0) return Failed(MOSQ_ERR_ERRNO, err);
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (revents & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)) {
            errno = 0;
            rc = mosquitto_loop_read(mosq, 1);
            const int err = errno;
            if (justAccepted) Accepted();
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
            // Closed, and the library read on: it ends here, and its reason if it had one.
            if ((revents & (POLLERR | POLLHUP)) || (!accepted && (revents & POLLRDHUP)))
                return AfterCall(MOSQ_ERR_CONN_LOST, accepted ? 0 : attemptError);
        }
        if ((revents & POLLOUT) || mosquitto_want_write(mosq)) {
            errno = 0;
            rc = mosquitto_loop_write(mosq, 1);
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
        }
        errno = 0;
        rc = mosquitto_loop_misc(mosq);
        const int err = errno;
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) AfterCall(rc, err);
    }

    /// Waits on the socket (or until the next attempt) and the wake-up descriptor.
    /// Returns true when woken.
    bool Wait(std::chrono::milliseconds limit) {
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        const int sock = mosquitto_socket(mosq);
        if (socketOpen && sock >= 0) {
            fds[1] = {
                sock,
                static_cast<short>(POLLIN | POLLRDHUP | (mosquitto_want_write(mosq) ? POLLOUT : 0)),
                0};
            n = 2;
        }
        const int ms = static_cast<int>(limit.count() < 0 ? 0 : limit.count());
        const int ready = ::poll(fds, n, ms);
        if (ready < 0) return false; // EINTR: go round again
        if (n == 2) Service(fds[1].revents);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake.get(), &count, sizeof count);
            return true;
        }
        return false;
    }

    /// One round of the thread; false once it is to stop.
    bool Round() {
        bool fresh = false;
        {
            std::lock_guard lock(mutex);
            if (stop) return false;
            if (hasPending) {
                current = pending;
                hasPending = false;
                haveSnapshot = fresh = true;
            }
        }
        if (fresh) Sync();
        const Clock::time_point now = Clock::now();
        if (!socketOpen && now >= nextAttempt) Attempt();
        if (socketOpen && !accepted && now - attemptAt > ConnectWait) {
            libraryError = "no answer within " +
                           std::to_string(std::chrono::seconds(ConnectWait).count()) + " s";
            Failed(MOSQ_ERR_CONN_LOST, ETIMEDOUT);
        }
        std::chrono::milliseconds limit(5000);
        if (!socketOpen)
            limit = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - now) +
                    std::chrono::milliseconds(1);
        else if (!accepted)
            limit = std::chrono::milliseconds(1000);
        Wait(limit);
        return true;
    }

    /// The thread's body: nothing thrown in it may end the program, so what is thrown is
    /// told, and the connection starts over.
    void Run() noexcept {
        for (;;) {
            try {
                if (!Round()) break;
            } catch (const std::exception& e) {
                Tell(std::string("the publisher failed and starts over: ") + e.what());
                Close();
                ScheduleRetry();
            } catch (...) {
                Tell("the publisher failed and starts over");
                Close();
                ScheduleRetry();
            }
        }
        try {
            Finish();
        } catch (...) {
            // Ending anyway: the broker's last will says "offline".
        }
    }

    /// "offline", then a clean disconnect, so the broker drops the last will.
    void Finish() {
        if (!accepted || mosquitto_socket(mosq) < 0) return;
        connected = false;
        if (mosquitto_publish(mosq, &offlineMid, names.StatusTopic().c_str(), 7, "offline", 1,
                              true) == MOSQ_ERR_SUCCESS) {
            const Clock::time_point deadline = Clock::now() + OfflineWait;
            while (!offlineAcked && socketOpen && Clock::now() < deadline)
                Wait(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        if (mosquitto_socket(mosq) >= 0) {
            mosquitto_disconnect(mosq);
            // The DISCONNECT may still wait in the queue behind a full socket.
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
            while (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq) &&
                   Clock::now() < deadline)
                mosquitto_loop_write(mosq, 1);
        }
    }
};

TPublisher::TPublisher(TConfig config) : impl_(std::make_unique<TImpl>(std::move(config))) {
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    TImpl& m = *impl_;
    m.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m.wake) throw sys::SystemError("create", "the MQTT wake-up descriptor", errno);
    m.mosq = mosquitto_new(m.clientId.c_str(), true, &m);
    if (!m.mosq) throw std::runtime_error("libmosquitto could not make an MQTT client");
    // The thread takes no signal: a program's SIGTERM goes to the thread that waits for it,
    // and a write to a connection the broker closed fails with EPIPE instead of killing Pemla
    // (OpenSSL writes without MSG_NOSIGNAL).
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        m.thread = std::thread([&m] { m.Run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        mosquitto_destroy(m.mosq);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TPublisher::~TPublisher() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    mosquitto_destroy(impl_->mosq);
}

void TPublisher::Publish(const TSnapshot& snapshot) noexcept {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pending = snapshot;
        impl_->hasPending = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
}

std::string TPublisher::Trouble() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->trouble;
}

bool TPublisher::Connected() const {
    return impl_->connected;
}

} // namespace Mqtt
