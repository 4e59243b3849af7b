// Internal to mqtt/: the password file, the topics and discovery documents, and what a connection
// still owes.
#pragma once

#include "Mqtt.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Mqtt::detail {

using Clock = std::chrono::steady_clock;

/// text in quotes for a message, each byte outside printable ASCII and well-formed UTF-8 as
/// \xHH, so that the message itself stays readable text.
std::string Quoted(std::string_view text);

/// The first line of the password file, or why it may not be used.
struct TPassword {
    std::optional<std::string> text;
    std::string error; ///< names the file, the reason and the fix; empty with a text
};

/// Reads the password file: a regular file that neither group nor others may access. The
/// password never appears in the error.
TPassword ReadPasswordFile(const std::string& path);

/// The topics and discovery documents of one device.
class TDiscovery {
public:
    TDiscovery(const TSettings& settings, std::string hostName, std::string machineId);

    const std::string& StatusTopic() const { return statusTopic_; }
    /// <topic>/kanava<N>, channel 0 to 3.
    std::string ChannelTopic(int channel) const;
    /// <prefix>/<component>/pemla_<id>_kanava<N>/config.
    std::string ConfigTopic(std::string_view component, int channel) const;
    /// The temperature sensor's config document.
    std::string SensorConfig(int channel) const;
    /// The alarm's problem binary sensor's config document.
    std::string AlarmConfig(int channel) const;

private:
    std::string ObjectId(int channel) const;
    std::string Device() const;

    TSettings settings_;
    std::string hostName_;
    std::string machineId_;
    std::string statusTopic_;
};

/// Sends one message; false where the library did not take it (it is tried again later).
using TSend = std::function<bool(const std::string& topic, std::string_view payload)>;

/// What one connection has been sent, and what a snapshot still needs sent on it.
class TOutbox {
public:
    TOutbox(const TDiscovery& names, bool discovery, std::chrono::milliseconds refresh);

    /// A new connection: everything is owed again.
    void Reset() { sent_ = {}; }
    /// Right after the connection is accepted: without discovery, empties the retained configs
    /// that an earlier run with discovery may have left, so that Home Assistant drops them.
    void Connected(const TSend& send);
    /// Sends what the snapshot changes, and a value again whose last send is refresh old. A
    /// channel in use always has an alarm state: "unknown" until the monitor judges it.
    void Sync(const TSnapshot& snapshot, Clock::time_point now, const TSend& send);

private:
    /// What has been published of one channel on this connection; empty optionals are
    /// unknown (not yet published since the connection was made).
    struct TSent {
        std::optional<bool> sensor;
        std::optional<bool> binary;
        std::optional<bool> states;
        std::string value;
        Clock::time_point valueAt{};
        std::string alarm;
    };

    const TDiscovery& names_;
    bool discovery_;
    std::chrono::milliseconds refresh_;
    std::array<TSent, 4> sent_{};
};

} // namespace Mqtt::detail
