// Section [MQTT], the payloads and discovery documents, and the publisher's thread around
// libmosquitto.
#include "Mqtt.h"

#include "History.h"
#include "Profile.h"
#include "UniqueFd.h"

#include <nlohmann/json.hpp>
#include <systemd/sd-id128.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef PEMLA_VERSION
// Used when the build defines no version; it appears as sw_version in each device block.
#define PEMLA_VERSION "0"
#endif

namespace Mqtt {

namespace {

// Section name passed to every ini read in this file.
constexpr std::string_view Section = "MQTT";

// A publisher's topic may not contain the MQTT wildcards + and #. A NUL byte is refused as well,
// since topics reach libmosquitto as C strings.
bool HasWildcard(std::string_view topic) {
    return topic.find_first_of("+#") != std::string_view::npos ||
           topic.find('\0') != std::string_view::npos;
}

/// A 0/1 key; empty where the value is neither.
std::optional<bool> Flag(const JoyInit::detail::TIniText& ini, std::string_view key,
                         bool fallback) {
    // A missing key or empty value gives the fallback: TLS defaults to 0 and Discovery to 1.
    const std::string text = ini.Read(Section, key, "");
    if (text.empty()) return fallback;
    const std::optional<std::int32_t> n = JoyInit::ParseInt(text, false);
    // Values such as "2" or "yes" give nullopt, which the caller turns into a refusal that quotes
    // the value.
    if (!n || (*n != 0 && *n != 1)) return std::nullopt;
    return *n == 1;
}

std::string Quoted(std::string_view text) {
    std::string q = "\"";
    q.append(text).append("\"");
    return q;
}

// Every refusal carries no settings and reads "[MQTT] <what> ; MQTT stays off".
TSettingsRead Refuse(std::string error) {
    return {std::nullopt, "[MQTT] " + error + "; MQTT stays off"};
}

} // namespace

// Checks the keys in order and stops at the first bad one. An empty Host returns neither settings
// nor error, meaning MQTT was not asked for.
TSettingsRead ParseSettings(std::string_view iniText, std::string_view hostName) {
    const JoyInit::detail::TIniText ini{std::string(iniText)};
    TSettings s;
    s.host = ini.Read(Section, "Host", "");
    if (s.host.empty()) return {};

    const std::optional<bool> tls = Flag(ini, "TLS", false);
    if (!tls) return Refuse("TLS " + Quoted(ini.Read(Section, "TLS", "")) + " must be 0 or 1");
    s.tls = *tls;
    const std::optional<bool> discovery = Flag(ini, "Discovery", true);
    if (!discovery)
        return Refuse("Discovery " + Quoted(ini.Read(Section, "Discovery", "")) +
                      " must be 0 or 1");
    s.discovery = *discovery;

    const std::string port = ini.Read(Section, "Port", "");
    // The default port depends on TLS, so TLS must be read before Port.
    s.port = s.tls ? DefaultTlsPort : DefaultPort;
    if (!port.empty()) {
        const std::optional<std::int32_t> n = JoyInit::ParseInt(port, false);
        if (!n || *n < 1 || *n > 65535)
            return Refuse("Port " + Quoted(port) + " is not a port number (1 to 65535)");
        s.port = *n;
    }

    s.user = ini.Read(Section, "User", "");
    s.passwordFile = ini.Read(Section, "PasswordFile", "");
    if (!s.passwordFile.empty() && s.passwordFile.front() != '/')
        return Refuse("PasswordFile " + Quoted(s.passwordFile) + " must be an absolute path");
    // A password without a user name is refused rather than ignored.
    if (!s.passwordFile.empty() && s.user.empty()) return Refuse("PasswordFile needs a User");

    s.topic = ini.Read(Section, "Topic", "");
    if (s.topic.empty()) s.topic = "pemla/" + std::string(hostName);
    // Trailing slashes are trimmed, but a lone "/" is kept so that it can be refused: "pemla/"
    // becomes "pemla" and "///" becomes "/".
    while (s.topic.size() > 1 && s.topic.back() == '/')
        s.topic.pop_back();
    if (s.topic.empty() || s.topic == "/" || HasWildcard(s.topic))
        return Refuse("Topic " + Quoted(s.topic) + " must be a topic name without + or #");

    s.discoveryPrefix = ini.Read(Section, "DiscoveryPrefix", "homeassistant");
    while (s.discoveryPrefix.size() > 1 && s.discoveryPrefix.back() == '/')
        s.discoveryPrefix.pop_back();
    if (s.discoveryPrefix.empty() || s.discoveryPrefix == "/" || HasWildcard(s.discoveryPrefix))
        return Refuse("DiscoveryPrefix " + Quoted(s.discoveryPrefix) +
                      " must be a topic name without + or #");

    s.caFile = ini.Read(Section, "CAFile", "");
    if (!s.caFile.empty() && s.caFile.front() != '/')
        return Refuse("CAFile " + Quoted(s.caFile) + " must be an absolute path");
    // A CA file only makes sense with TLS, so setting it with TLS 0 is refused.
    if (!s.caFile.empty() && !s.tls) return Refuse("CAFile is set but TLS is 0");
    return {s, {}};
}

TSettingsRead ReadSettings(const std::string& path, std::string_view hostName) {
    try {
        return ParseSettings(JoyInit::detail::ReadWholeFile(path), hostName);
    } catch (const std::system_error& e) {
        return {std::nullopt, std::string(e.what()) + "; MQTT stays off"};
    }
}

std::string HostName() {
    char name[256] = {};
    // The zeroed buffer and the size minus one keep a terminating NUL even if gethostname
    // truncates. A failure or an empty name gives "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string MachineId(std::string_view hostName) {
    // The machine's id keyed with the program's own, as machine-id(5) asks of an
    // identifier made from it; the host name where the machine has no id.
    constexpr sd_id128_t Application = SD_ID128_MAKE(5f, 37, 41, b1, 0a, 19, 41, 67, 94, 68, b5, 96,
                                                     f1, 04, 9a, 28);
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(Application, &id) == 0) {
        char text[SD_ID128_STRING_MAX];
        // Keeps the first 12 hex digits of the app-specific id, which go into topics, object ids
        // and the client id.
        return std::string(sd_id128_to_string(id, text), 12);
    }
    std::string name;
    // Every character other than a letter or digit becomes '_': "my-host.lan" gives "my_host_lan".
    for (char c : hostName)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.empty() ? "localhost" : name;
}

std::string ValueText(std::optional<double> celsius) {
    if (!celsius) return std::string(UnknownPayload);
    // The log's own field: the line's first value, between its first two commas.
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    const std::string line = History::FormatLine(History::TLine{0, {*celsius, NaN, NaN, NaN}});
    const std::size_t first = line.find(',');
    const std::size_t second = line.find(',', first + 1);
    std::string field = line.substr(first + 1, second - first - 1);
    if (field.empty()) return std::string(UnknownPayload);
    return field;
}

// ---------------------------------------------------------------- the publisher

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive interval in seconds passed to mosquitto_connect_async. loop_misc sends the pings that
// keep the broker from dropping the connection.
constexpr int KeepAlive = 60; // seconds
// Upper bound of the retry backoff in ScheduleRetry.
constexpr auto LongestWait = std::chrono::seconds(60);
// How long Finish waits for the broker to acknowledge "offline" before disconnecting anyway.
constexpr auto OfflineWait = std::chrono::seconds(2);

// Makes mosquitto_lib_init run once per process, however many publishers are made.
std::once_flag libraryInit;

std::string_view AlarmText(Alarms::TState state) {
    // Off gives an empty view, which Sync does not publish, so the retained alarm stays as it was
    // until the channel is judged.
    return state == Alarms::TState::Off ? std::string_view{} : Alarms::StateName(state);
}


/// What has been published of one channel on this connection; empty optionals are unknown
/// (not yet published since the connection was made).
struct TSent {
    // Unknown until the first Sync on a connection, so that Sync always sends each document once.
    std::optional<bool> sensor;
    std::optional<bool> binary;
    std::optional<bool> states;
    std::string value;
    Clock::time_point valueAt{};
    std::string alarm;
};

} // namespace

struct TPublisher::TImpl {
    // Fields from here to trouble are guarded by mutex and shared with the caller. connected is
    // atomic. The rest belongs to the thread, or to the constructor before the thread starts.
    TConfig config;
    std::string clientId;
    std::string statusTopic;
    sys::UniqueFd wake;
    mosquitto* mosq = nullptr;
    std::thread thread;

    // Shared with the caller.
    mutable std::mutex mutex;
    // Only the latest snapshot waits here; a newer Publish overwrites one the thread has not taken
    // yet.
    TSnapshot pending{};
    bool hasPending = false;
    bool stop = false;
    std::string trouble;
    // Read by Connected() without the mutex.
    std::atomic<bool> connected{false};

    // The thread's own.
    TSnapshot current{};
    bool haveSnapshot = false;
    std::array<TSent, 4> sent{};
    bool socketOpen = false;
    bool accepted = false; // CONNACK accepted on this connection
    // Set in OnConnect so that Service can run Accepted after mosquitto_loop_read returns.
    bool justAccepted = false;
    int refusal = 0;  // CONNACK code of this attempt, 0 for none
    int failures = 0; // attempts in a row that failed
    Clock::time_point nextAttempt{};
    std::string told;         // trouble last told
    std::string libraryError; // last error libmosquitto logged in this attempt
    // Message id of the "offline" publish. OnPublish matches it to set offlineAcked.
    int offlineMid = -1;
    bool offlineAcked = false;

    explicit TImpl(TConfig c) : config(std::move(c)) {
        // Missing host name and machine id are filled in here, before the thread exists.
        if (config.hostName.empty()) config.hostName = HostName();
        if (config.machineId.empty()) config.machineId = MachineId(config.hostName);
        statusTopic = config.settings.topic + "/status";
        // The pid in the client id keeps two instances on one machine from sharing an id, which
        // would make the broker drop one of them.
        clientId = "pemla-" + config.machineId.substr(0, 8) + "-" + std::to_string(::getpid());
    }

    std::string Where() const {
        return config.settings.host + ":" + std::to_string(config.settings.port);
    }

    std::string ChannelTopic(int i) const {
        return config.settings.topic + "/kanava" + std::to_string(i + 1);
    }
    std::string ObjectId(int i) const {
        return "pemla_" + config.machineId + "_kanava" + std::to_string(i + 1);
    }
    std::string ConfigTopic(std::string_view component, int i) const {
        return config.settings.discoveryPrefix + "/" + std::string(component) + "/" + ObjectId(i) +
               "/config";
    }

    nlohmann::json Device() const {
        return {
            {"identifiers", {"pemla_" + config.machineId}},
            {"name", "Pemla " + config.hostName},
            {"model", "Pemla game-port thermometer"},
            {"sw_version", PEMLA_VERSION},
        };
    }

    std::string SensorConfig(int i) const {
        const nlohmann::json o{
            {"name", "Kanava " + std::to_string(i + 1)},
            {"unique_id", ObjectId(i)},
            {"state_topic", ChannelTopic(i)},
            {"device_class", "temperature"},
            {"state_class", "measurement"},
            {"unit_of_measurement", "\u00B0C"},
            {"suggested_display_precision", 1},
            {"availability_topic", statusTopic},
            {"device", Device()},
        };
        // Compact dump, the same output as Discovery.cpp's Dump but with the library's default
        // error handling.
        return o.dump();
    }

    std::string AlarmConfig(int i) const {
        const nlohmann::json o{
            {"name", "Kanava " + std::to_string(i + 1) + " h\u00E4lytys"},
            {"unique_id", ObjectId(i) + "_alarm"},
            {"state_topic", ChannelTopic(i) + "/alarm"},
            {"device_class", "problem"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            // "unknown" (and anything else) as Home Assistant's own unknown.
            {"value_template", "{{ 'ON' if value in ('low', 'high', 'lost') else "
                               "('OFF' if value == 'normal' else 'None') }}"},
            {"availability_topic", statusTopic},
            {"device", Device()},
        };
        return o.dump();
    }

    // ------------------------------------------------------------ trouble

    void Tell(const std::string& text) {
        // A text equal to the last one told is dropped, so repeated identical failures are
        // reported once. Because told starts empty, the first connection prints nothing;
        // "connected" is printed only after a trouble.
        if (text == told) return;
        told = text;
        {
            std::lock_guard lock(mutex);
            // Set under the mutex because Trouble() reads it from the caller's thread.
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

    /// The password, or empty with the trouble told. Never puts the password in a text.
    std::optional<std::string> ReadPassword() {
        const std::string& path = config.settings.passwordFile;
        sys::UniqueFd fd(
            sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
        if (!fd) {
            Tell(sys::Describe("open the password file", path, errno) +
                 "; Pemla does not connect without it");
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            Tell(sys::Describe("read the password file", path, errno));
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            Tell("refusing the password file " + path + ": it is not a regular file");
            return std::nullopt;
        }
        // Any group or other permission bit causes a refusal: mode 0644 is refused and shown as
        // "0644".
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            Tell("refusing the password file " + path + ": group or others have access to it " +
                 "(mode " + mode + "); make it private with: chmod 600 " + path);
            return std::nullopt;
        }
        std::string password;
        char buffer[512];
        for (;;) {
            const ssize_t n =
                sys::RetryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (n < 0) {
                Tell(sys::Describe("read the password file", path, errno));
                return std::nullopt;
            }
            // Stops at end of file, or once more than 65535 bytes have been collected.
            if (n == 0 || password.size() > 65535) break;
            password.append(buffer, static_cast<std::size_t>(n));
        }
        // The stack buffer is wiped so the password does not linger there.
        std::memset(buffer, 0, sizeof buffer);
        // Only the first line counts: "secret\n" gives "secret".
        const std::size_t end = password.find_first_of("\r\n");
        if (end != std::string::npos) password.resize(end);
        return password;
    }

    // ------------------------------------------------------------ connecting

    void ScheduleRetry() {
        // failures 0 waits 1 s, 3 waits 8 s, and 6 or more would wait 64 s, capped to 60 s. The
        // count rises after each call.
        const int shift = failures < 6 ? failures : 6;
        auto delay = std::chrono::seconds(1) * (1 << shift);
        if (delay > LongestWait) delay = LongestWait;
        nextAttempt = Clock::now() + delay;
        ++failures;
    }

    void Attempt() {
        // Per-attempt state is reset so that a refusal or log line from an earlier attempt is not
        // reported again.
        refusal = 0;
        accepted = false;
        libraryError.clear();
        const TSettings& s = config.settings;
        if (!s.passwordFile.empty()) {
            std::optional<std::string> password = ReadPassword();
            if (!password) return ScheduleRetry();
            const int rc = mosquitto_username_pw_set(mosq, s.user.c_str(), password->c_str());
            // The local copy of the password is overwritten as soon as it has been handed to
            // libmosquitto.
            std::fill(password->begin(), password->end(), '\0');
            if (rc != MOSQ_ERR_SUCCESS) {
                Tell(std::string("the user name or password was not taken: ") +
                     mosquitto_strerror(rc));
                return ScheduleRetry();
            }
        } else if (!s.user.empty()) {
            // A user without a password file connects with a user name and no password.
            mosquitto_username_pw_set(mosq, s.user.c_str(), nullptr);
        }
        // TLS is set up on every attempt; if it fails, no connection is tried, so there is never a
        // fallback to plain TCP.
        if (s.tls && !SetUpTls()) return ScheduleRetry();
        const int rc = mosquitto_connect_async(mosq, s.host.c_str(), s.port, KeepAlive);
        // errno is saved at once, because the later calls may change it before TellFailure reads
        // it.
        const int err = errno;
        // The attempt counts as failed only when no socket exists. With a socket, the outcome
        // arrives later through Service and AfterCall.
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
        // With no CAFile, the system's CA store is trusted; otherwise only CAFile is.
        const int rc = s.caFile.empty() ? mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                        : mosquitto_tls_set(mosq, s.caFile.c_str(), nullptr,
                                                            nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Tell("cannot use the CA file " + s.caFile + ": " + mosquitto_strerror(rc) +
                 (rc == MOSQ_ERR_INVAL ? " (it must be a readable PEM file)" : ""));
            return false;
        }
        // Checking that the certificate names the broker host stays on.
        mosquitto_tls_insecure_set(mosq, false);
        return true;
    }

    void TellFailure(int rc, int err) {
        std::string text;
        // CONNACK codes 4 and 5 in MQTT 3.1.1 are a bad user name or password and not authorised,
        // so the text points at User and PasswordFile.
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
            // The last error line libmosquitto logged during this attempt is added in parentheses.
            if (!libraryError.empty()) reason += " (" + libraryError + ")";
            text = "cannot connect to the broker " + Where() + ": " + reason +
                   "; Pemla tries again, at longer intervals up to a minute";
        }
        Tell(text);
    }

    /// After a read, write or keep-alive call: a connection that ended is retried.
    void AfterCall(int rc, int err) {
        // Only a closed socket means the connection ended; any other error code leaves it in use.
        if (mosquitto_socket(mosq) >= 0) return; // still open: nothing ended
        socketOpen = false;
        connected = false;
        // Once a connection had worked, failures is reset, so the next attempt comes after 1 s.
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

    // libmosquitto runs these callbacks inside the loop calls made on the publisher's thread, so
    // they touch the thread's own fields without the mutex.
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
        // Only error-level lines are kept, and the last one wins. Attempt clears it before each
        // try.
        if (level == MOSQ_LOG_ERR && text) static_cast<TImpl*>(self)->libraryError = text;
    }

    // ------------------------------------------------------------ publishing

    bool Send(const std::string& topic, std::string_view payload) {
        // QoS 1 and retained: each state and document stays on the broker for subscribers that
        // come later.
        return mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, true) == MOSQ_ERR_SUCCESS;
    }

    void Sync() {
        // Nothing is sent before the broker has accepted the connection and a snapshot has
        // arrived. Accepted calls Sync again, so nothing waiting is lost.
        if (!accepted || !haveSnapshot) return;
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < 4; ++i) {
            const TChannel& c = current[static_cast<std::size_t>(i)];
            TSent& s = sent[static_cast<std::size_t>(i)];
            if (config.settings.discovery) {
                const bool sensor = c.use;
                if (s.sensor != sensor &&
                    Send(ConfigTopic("sensor", i), sensor ? SensorConfig(i) : std::string()))
                    s.sensor = sensor;
                const bool binary = c.use && c.hasLimits;
                if (s.binary != binary &&
                    Send(ConfigTopic("binary_sensor", i), binary ? AlarmConfig(i) : std::string()))
                    s.binary = binary;
            }
            const std::string topic = ChannelTopic(i);
            if (c.use) {
                s.states = true;
                const std::string value = ValueText(c.celsius);
                if ((value != s.value || now - s.valueAt >= config.refresh) && Send(topic, value)) {
                    s.value = value;
                    s.valueAt = now;
                }
                const std::string_view alarm = AlarmText(c.alarm);
                // An empty alarm, meaning Off, is never sent, so the retained one stands until the
                // channel is judged.
                if (!alarm.empty() && alarm != s.alarm && Send(topic + "/alarm", alarm))
                    s.alarm = alarm;
            } else if (s.states != false) {
                // The value and alarm topics are both cleared with empty retained payloads; states
                // becomes false only when both sends succeed.
                if (Send(topic, "") && Send(topic + "/alarm", "")) s.states = false;
                s.value.clear();
                s.alarm.clear();
            }
        }
    }

    void Accepted() {
        justAccepted = false;
        failures = 0;
        connected = true;
        Tell({});
        // Clearing sent makes the new connection republish every document and state.
        sent = {};
        // "online" replaces the retained "offline" that the will or Finish may have left.
        Send(statusTopic, "online");
        Sync();
    }

    // ------------------------------------------------------------ the thread

    /// Reads, writes and keeps the connection alive as poll found the socket.
    void Service(short revents) {
        int rc = MOSQ_ERR_SUCCESS;
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            rc = mosquitto_loop_read(mosq, 1);
            const int err = errno;
            // OnConnect fires inside mosquitto_loop_read, so the accepted connection is completed
            // only after the read returns.
            if (justAccepted) Accepted();
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
        }
        // Writes when poll reports the socket writable, or when libmosquitto has queued output of
        // its own.
        if ((revents & POLLOUT) || mosquitto_want_write(mosq)) {
            rc = mosquitto_loop_write(mosq, 1);
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return AfterCall(rc, err);
        }
        // loop_misc sends keep-alive pings and handles timeouts. It runs on every wake-up,
        // including a plain timeout.
        rc = mosquitto_loop_misc(mosq);
        const int err = errno;
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) AfterCall(rc, err);
    }

    /// Waits on the socket (or until the next attempt) and the wake-up descriptor.
    /// Returns true when woken.
    bool Wait(std::chrono::milliseconds limit) {
        // The eventfd is always polled; the socket only while a connection is open.
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        const int sock = mosquitto_socket(mosq);
        if (socketOpen && sock >= 0) {
            fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)),
                      0};
            n = 2;
        }
        // A negative limit, when the next attempt is already due, becomes 0, so poll returns at
        // once.
        const int ms = static_cast<int>(limit.count() < 0 ? 0 : limit.count());
        const int ready = ::poll(fds, n, ms);
        if (ready < 0) return false; // EINTR: go round again
        // Service runs even when revents is 0, so a timeout still reaches loop_misc.
        if (n == 2) Service(fds[1].revents);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading the eventfd resets its counter to zero, so several Publish calls in a row
            // wake the thread once.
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
                    // Only the newest snapshot is taken; any overwritten while the thread was busy
                    // are skipped.
                    current = pending;
                    hasPending = false;
                    haveSnapshot = fresh = true;
                }
            }
            if (fresh) Sync();
            if (!socketOpen && Clock::now() >= nextAttempt) Attempt();
            // While connected, the thread wakes at least every 5 s so that keep-alive handling in
            // loop_misc keeps running.
            std::chrono::milliseconds limit(5000);
            if (!socketOpen) {
                // The extra 1 ms makes up for duration_cast truncating, for example 999.6 ms down
                // to 999, so the thread does not wake just before nextAttempt and go round without
                // attempting.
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
        // Only a connection the broker accepted gets "offline"; otherwise there is nothing to
        // undo.
        if (!accepted || mosquitto_socket(mosq) < 0) return;
        connected = false;
        // 7 is the length of "offline". The message id lands in offlineMid so that OnPublish can
        // report its acknowledgement.
        if (mosquitto_publish(mosq, &offlineMid, statusTopic.c_str(), 7, "offline", 1, true) ==
            MOSQ_ERR_SUCCESS) {
            const Clock::time_point deadline = Clock::now() + OfflineWait;
            // Waits until "offline" is acknowledged, the connection ends or 2 s pass, whichever
            // comes first.
            while (!offlineAcked && socketOpen && Clock::now() < deadline)
                Wait(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        if (mosquitto_socket(mosq) >= 0) {
            mosquitto_disconnect(mosq);
            // The DISCONNECT may still wait in the queue behind a full socket.
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
            // Keeps writing for up to 500 ms while libmosquitto still has output queued.
            while (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq) &&
                   Clock::now() < deadline)
                mosquitto_loop_write(mosq, 1);
        }
    }
};

TPublisher::TPublisher(TConfig config) : impl_(std::make_unique<TImpl>(std::move(config))) {
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    TImpl& m = *impl_;
    // Non-blocking, so the wake-up read in Wait never blocks.
    m.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m.wake) throw sys::SystemError("create", "the MQTT wake-up descriptor", errno);
    // A clean session, with the TImpl as user data so the static callbacks can reach it.
    m.mosq = mosquitto_new(m.clientId.c_str(), true, &m);
    if (!m.mosq) throw std::runtime_error("libmosquitto could not make an MQTT client");
    mosquitto_int_option(m.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m.mosq, &TImpl::OnConnect);
    mosquitto_publish_callback_set(m.mosq, &TImpl::OnPublish);
    mosquitto_log_callback_set(m.mosq, &TImpl::OnLog);
    // Last will: if the connection drops without a DISCONNECT, the broker publishes a retained
    // "offline" on the status topic.
    mosquitto_will_set(m.mosq, m.statusTopic.c_str(), 7, "offline", 1, true);
    // The thread takes no signal: a program's SIGTERM goes to the thread that waits for it,
    // and a write to a connection the broker closed fails with EPIPE instead of killing Pemla
    // (OpenSSL writes without MSG_NOSIGNAL).
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // All signals are blocked only while the thread is created, since the new thread inherits the
    // mask; the old mask is restored on both paths.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        m.thread = std::thread([&m] { m.Run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // If the thread cannot start, the client is destroyed here and the error passed on.
        mosquitto_destroy(m.mosq);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TPublisher::~TPublisher() {
    {
        std::lock_guard lock(impl_->mutex);
        // stop is set under the mutex, then the eventfd write wakes the thread out of poll so that
        // it sees it.
        impl_->stop = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
    // The join comes before mosquitto_destroy, because the thread uses mosq right up to the end of
    // Finish.
    if (impl_->thread.joinable()) impl_->thread.join();
    mosquitto_destroy(impl_->mosq);
}

void TPublisher::Publish(const TSnapshot& snapshot) noexcept {
    {
        std::lock_guard lock(impl_->mutex);
        // Copies under the mutex; the thread takes the copy at its next turn.
        impl_->pending = snapshot;
        impl_->hasPending = true;
    }
    const std::uint64_t one = 1;
    // Writing to the eventfd adds to its counter and wakes the poll in Wait. A failed write only
    // delays the snapshot until the next wake-up.
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
}

std::string TPublisher::Trouble() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->trouble;
}

bool TPublisher::Connected() const {
    // An atomic read without the mutex. It is true from Accepted until the socket closes or Finish
    // begins.
    return impl_->connected;
}

} // namespace Mqtt
