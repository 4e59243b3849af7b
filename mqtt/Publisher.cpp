// The publisher: a thread of its own speaks MQTT to the broker through libmosquitto, connects
// and reconnects, and sends what each snapshot changes.
#include "MqttParts.h"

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
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Mqtt {

namespace {

using detail::Clock;

std::string Quoted(std::string_view text) {
    std::string q = "\"";
    q.append(text).append("\"");
    return q;
}

constexpr int KeepAlive = 60; // seconds
constexpr auto LongestWait = std::chrono::seconds(60);
constexpr auto OfflineWait = std::chrono::seconds(2);

std::once_flag libraryInit;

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
    bool socketOpen = false;
    bool accepted = false; // CONNACK accepted on this connection
    bool justAccepted = false;
    int refusal = 0;  // CONNACK code of this attempt, 0 for none
    int failures = 0; // attempts in a row that failed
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

    void Tell(const std::string& text) {
        if (text == told) return;
        told = text;
        {
            std::lock_guard lock(mutex);
            trouble = text;
        }
        if (config.troubleSink) {
            config.troubleSink(text);
        } else if (!text.empty()) {
            std::fprintf(stderr, "pemla: MQTT: %s\n", text.c_str());
        } else {
            std::fprintf(stderr, "pemla: MQTT: connected to %s\n", Where().c_str());
        }
    }

    // ------------------------------------------------------------ connecting

    void ScheduleRetry() {
        const int shift = failures < 6 ? failures : 6;
        auto delay = std::chrono::seconds(1) * (1 << shift);
        if (delay > LongestWait) delay = LongestWait;
        nextAttempt = Clock::now() + delay;
        ++failures;
    }

    void Attempt() {
        refusal = 0;
        accepted = false;
        libraryError.clear();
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
        const int rc = mosquitto_connect_async(mosq, s.host.c_str(), s.port, KeepAlive);
        const int err = errno;
        if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) < 0) {
            TellFailure(rc, err);
            return ScheduleRetry();
        }
        socketOpen = mosquitto_socket(mosq) >= 0;
        if (!socketOpen) ScheduleRetry();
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

    void TellFailure(int rc, int err) {
        std::string text;
        if (refusal == 4 || refusal == 5) {
            text = "the broker " + Where() + " refused " +
                   (config.settings.user.empty() ? std::string("to connect without a user")
                                                 : "user " + Quoted(config.settings.user)) +
                   ": " + (refusal == 4 ? "wrong user name or password" : "not authorised") +
                   " (User and PasswordFile in [MQTT]); Pemla tries again";
        } else if (refusal != 0) {
            text = "the broker " + Where() +
                   " refused the connection: " + mosquitto_connack_string(refusal) +
                   "; Pemla tries again";
        } else {
            std::string reason;
            if (rc == MOSQ_ERR_ERRNO)
                reason = std::generic_category().message(err);
            else if (rc == MOSQ_ERR_TLS)
                reason = "the TLS handshake failed: the broker's certificate must be signed by "
                         "CAFile (or a system CA) and name " +
                         config.settings.host;
            else if (rc == MOSQ_ERR_EAI)
                reason = "the host name was not found";
            else
                reason = mosquitto_strerror(rc);
            if (!libraryError.empty()) reason += " (" + libraryError + ")";
            text = "cannot connect to the broker " + Where() + ": " + reason +
                   "; Pemla tries again, at longer intervals up to a minute";
        }
        Tell(text);
    }

    /// After a read, write or keep-alive call: a connection that ended is retried.
    void AfterCall(int rc, int err) {
        if (mosquitto_socket(mosq) >= 0) return; // still open: nothing ended
        socketOpen = false;
        connected = false;
        if (accepted) {
            // Lost after it worked: try again soon, and say nothing unless that fails.
            accepted = false;
            failures = 0;
            ScheduleRetry();
            return;
        }
        TellFailure(rc, err);
        ScheduleRetry();
    }

    static void OnConnect(mosquitto*, void* self, int rc) {
        auto* impl = static_cast<TImpl*>(self);
        if (rc == 0) {
            impl->accepted = true;
            impl->justAccepted = true;
        } else {
            impl->refusal = rc;
        }
    }

    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* impl = static_cast<TImpl*>(self);
        if (mid == impl->offlineMid) impl->offlineAcked = true;
    }

    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text) static_cast<TImpl*>(self)->libraryError = text;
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
        failures = 0;
        connected = true;
        Tell({});
        outbox.Reset();
        Send(names.StatusTopic(), "online");
        Sync();
    }

    // ------------------------------------------------------------ the thread

    /// Reads, writes and keeps the connection alive as poll found the socket.
    void Service(short revents) {
        int rc = MOSQ_ERR_SUCCESS;
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            rc = mosquitto_loop_read(mosq, 1);
            const int err = errno;
            if (justAccepted) Accepted();
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
        }
        if ((revents & POLLOUT) || mosquitto_want_write(mosq)) {
            rc = mosquitto_loop_write(mosq, 1);
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
        }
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
            fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)),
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

    void Run() {
        for (;;) {
            bool fresh = false;
            {
                std::lock_guard lock(mutex);
                if (stop) break;
                if (hasPending) {
                    current = pending;
                    hasPending = false;
                    haveSnapshot = fresh = true;
                }
            }
            if (fresh) Sync();
            if (!socketOpen && Clock::now() >= nextAttempt) Attempt();
            std::chrono::milliseconds limit(5000);
            if (!socketOpen) {
                limit = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt -
                                                                              Clock::now()) +
                        std::chrono::milliseconds(1);
            }
            Wait(limit);
        }
        Finish();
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
    mosquitto_int_option(m.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m.mosq, &TImpl::OnConnect);
    mosquitto_publish_callback_set(m.mosq, &TImpl::OnPublish);
    mosquitto_log_callback_set(m.mosq, &TImpl::OnLog);
    mosquitto_will_set(m.mosq, m.names.StatusTopic().c_str(), 7, "offline", 1, true);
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
