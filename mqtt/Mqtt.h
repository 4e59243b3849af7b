// The face of mqtt/: each readout published to an MQTT broker, with Home Assistant discovery.
//
// Here: the settings of section [MQTT] (read, never written), the snapshot a readout hands over,
// the payloads, and the publisher. The publisher speaks MQTT through libmosquitto on a thread of
// its own; the caller only hands it snapshots. Internals: MqttParts.h, and Settings.cpp,
// Discovery.cpp and Publisher.cpp.
#pragma once

#include "Alarms.h"
#include "Export.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Mqtt {

// ---------------------------------------------------------------- settings

inline constexpr int DefaultPort = 1883;
inline constexpr int DefaultTlsPort = 8883;

/// Section [MQTT] of the settings file.
struct TSettings {
    std::string host;         ///< the broker's host name or address (never empty here)
    int port = DefaultPort;   ///< 1 to 65535; DefaultTlsPort by default with TLS
    std::string user;         ///< empty: no user name
    std::string passwordFile; ///< absolute path; empty: no password
    std::string topic;        ///< prefix of the state topics, no trailing '/'
    bool discovery = true;    ///< Home Assistant discovery
    std::string discoveryPrefix = "homeassistant";
    bool tls = false;
    std::string caFile; ///< absolute path; empty: the system's CAs

    friend bool operator==(const TSettings&, const TSettings&) = default;
};

/// What reading [MQTT] gave.
struct TSettingsRead {
    /// Empty: MQTT is off, because Host is missing or empty, or because of error.
    std::optional<TSettings> settings;
    /// Why the section was refused: names the key and what it must be. Empty when it was not.
    std::string error;
};

/// Reads section [MQTT] from a settings file's text (keys as the private-profile layer
/// reads them: any letter case, values trimmed). Host missing or empty: off, no error.
/// Numbers are decimal, or hexadecimal after "$" or "0x". Port 1 to 65535, default 1883
/// (8883 with TLS=1); TLS and Discovery 0 or 1, default 0 and 1; Topic default
/// "pemla/<hostName>", DiscoveryPrefix default "homeassistant" (also where empty), a
/// trailing '/' dropped; both without '+' or '#'; Topic, DiscoveryPrefix and User UTF-8 without
/// control characters or noncharacters; PasswordFile and CAFile absolute paths; PasswordFile
/// only with User; CAFile only with TLS=1; no value longer than 1023 bytes (refused, never
/// cut). Anything else is an error naming the key, and MQTT stays off.
TSettingsRead ParseSettings(std::string_view iniText, std::string_view hostName);

/// ParseSettings on the file at path; a missing file is off, an unreadable one an error.
TSettingsRead ReadSettings(const std::string& path, std::string_view hostName);

/// This machine's host name (gethostname); "localhost" where it has none.
std::string HostName();

/// A stable identifier of this machine for unique ids: 12 hex digits of Pemla's own id
/// derived from /etc/machine-id (so the machine id itself is not published), or hostName
/// with anything but letters and digits as '_' where the machine has no id.
std::string MachineId(std::string_view hostName);

// ---------------------------------------------------------------- what a readout hands over

/// One channel at a readout.
struct TChannel {
    bool use = false;              ///< in use
    std::optional<double> celsius; ///< empty: no temperature ("???" or "---")
    Alarms::TState alarm = Alarms::TState::Off;
    bool hasLimits = false; ///< a low or a high alarm limit is set
};
using TSnapshot = std::array<TChannel, 4>;

/// The snapshot of a readout as the station hands it over.
inline TSnapshot SnapshotOf(const Export::TReadout& readout) {
    TSnapshot snapshot;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const Export::TChannel& from = readout.channels[i];
        snapshot[i] = {from.inUse, from.celsius, from.alarm, from.hasLimits};
    }
    return snapshot;
}

/// What a channel without a temperature publishes: Home Assistant takes it as unknown for a
/// numeric sensor (an empty payload would be ignored and leave the old value standing).
inline constexpr std::string_view UnknownPayload = "None";

/// The state payload of a temperature: one decimal with a dot, rounded as the history log
/// rounds ("25.0", "-3.5"); UnknownPayload for none, or one the log would leave empty.
std::string ValueText(std::optional<double> celsius);

// ---------------------------------------------------------------- the publisher

/// Publishes snapshots to the broker:
///  - <topic>/status, retained: "online" after each connect, "offline" as the last will
///    and at destruction;
///  - <topic>/kanava<N>, retained: ValueText, sent when it changes and at least every 60 s;
///  - <topic>/kanava<N>/alarm, retained: "normal", "low", "high", "lost" or "unknown" (also
///    for a channel in use the monitor has not judged yet), sent with the first value and
///    when it changes;
///  - with discovery, retained JSON at <prefix>/sensor/pemla_<id>_kanava<N>/config for each
///    channel in use, and at <prefix>/binary_sensor/pemla_<id>_kanava<N>/config for each in use
///    with alarm limits; an empty retained payload removes the configs of the others, and the
///    retained states of a channel out of use.
/// After every (re)connect, discovery and every state are sent again; without discovery, the
/// configs are emptied once per connect. A connection that fails is retried after 1 s, then
/// after half of how long the trouble has lasted, up to 60 s; an attempt without CONNACK
/// ends after 10 s. Networking runs on the publisher's own thread.
class TPublisher {
public:
    struct TConfig {
        TSettings settings;
        std::string hostName;  ///< names the device "Pemla <hostName>"; empty: HostName()
        std::string machineId; ///< the <id> of unique ids; empty: MachineId(hostName)
        /// An unchanged value is sent again when a snapshot comes this long after it was sent.
        std::chrono::milliseconds refresh = std::chrono::seconds(60);
        /// Told on the publisher's thread when the trouble changes: a text saying what keeps
        /// the publisher from the broker and what the user can do, or empty once it is
        /// connected again. A text is told once however often it recurs. Empty: a trouble is
        /// written as "pemla: MQTT: <text>" to standard error, and the recovery as one line.
        std::function<void(const std::string& trouble)> troubleSink;
    };

    /// Starts the thread, which connects at once. Throws std::system_error when the thread
    /// or its wake-up descriptor cannot be made, std::runtime_error when libmosquitto will
    /// not make a client.
    explicit TPublisher(TConfig config);
    /// Publishes "offline", disconnects cleanly and ends the thread: at most about 2 s with a
    /// broker that does not answer.
    ~TPublisher();
    TPublisher(const TPublisher&) = delete;
    TPublisher& operator=(const TPublisher&) = delete;

    /// Hands over the snapshot of a readout. Never blocks on the network and never throws:
    /// copies it and wakes the thread, which publishes what changed.
    void Publish(const TSnapshot& snapshot) noexcept;

    /// The trouble last told; empty while connected (and before the first attempt ends).
    std::string Trouble() const;
    /// Connected to the broker and accepted by it.
    bool Connected() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace Mqtt
