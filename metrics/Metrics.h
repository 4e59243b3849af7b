// The face of metrics/: the readings served to Prometheus over HTTP, and the [METRICS] setting.
//
// Here: the Listen setting and its parsing, the snapshot a readout leaves, its rendering in
// Prometheus' text exposition format 0.0.4, and the exporter that serves the last rendering at
// GET /metrics from a thread of its own (libmicrohttpd), so that no client ever holds up the
// tick. All of it is plain C++; the HTTP library stays inside Metrics.cpp.
#pragma once

#include "Alarms.h"
#include "Export.h"
#include "Text.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Metrics {

// ---------------------------------------------------------------- the setting

/// Where the metrics are served: a numeric address and a port.
struct TListen {
    std::string host; ///< "127.0.0.1", "0.0.0.0", "::1", "::" (IPv6 without brackets)
    std::uint16_t port = 0;

    friend bool operator==(const TListen&, const TListen&) = default;
};

/// Reads the value of [METRICS] Listen: "HOST:PORT" or a bare "PORT" (which
/// binds 127.0.0.1). HOST is a numeric IPv4 address, an IPv6 address in
/// brackets ("[::1]:9100") or "localhost" (127.0.0.1); PORT is 1 to 65535 in
/// decimal. Surrounding blanks are ignored. Empty (or blank): the metrics are
/// off. Throws std::invalid_argument with a message saying what is wrong with
/// the text and what it should be.
std::optional<TListen> ParseListen(std::string_view text);

/// What the settings file says about the metrics.
struct TSettings {
    std::optional<TListen> listen; ///< empty: off
    /// Why a Listen that is there could not be read (listen is then empty):
    /// "Listen=<value> in section [METRICS] of <file>: <what is wrong>".
    std::string error;
};

/// Reads key Listen of section [METRICS] from the settings file at iniPath.
/// A missing or unreadable file, section or key turns the metrics off. The
/// program never writes this section.
TSettings ReadSettings(const std::string& iniPath);

// ---------------------------------------------------------------- the snapshot

/// What one readout left, as the metrics show it.
struct TSnapshot {
    struct TChannel {
        bool inUse = false;
        /// The window sum as the row shows it (floored as the temperature's
        /// formula floors it); empty where the joystick failed.
        std::optional<std::int32_t> sum;
        /// The temperature in °C; empty where there is none ("???", "---").
        std::optional<double> celsius;
        Alarms::TState state = Alarms::TState::Off;

        friend bool operator==(const TChannel&, const TChannel&) = default;
    };
    std::array<TChannel, 4> channels{};
    /// Joystick 1 and 2 answered their last poll (false for one not polled:
    /// no channel of it is in use).
    std::array<bool, 2> joystickUp{};

    friend bool operator==(const TSnapshot&, const TSnapshot&) = default;
};

/// The snapshot of a readout as the station hands it over.
inline TSnapshot SnapshotOf(const Export::TReadout& readout) {
    TSnapshot snapshot;
    for (std::size_t i = 0; i < snapshot.channels.size(); ++i) {
        const Export::TChannel& from = readout.channels[i];
        if (!from.inUse) continue;
        snapshot.channels[i] = {true, from.raw, from.celsius, from.alarm};
    }
    snapshot.joystickUp = readout.joystickUp;
    return snapshot;
}

/// The metrics page in the text exposition format 0.0.4, with # HELP and
/// # TYPE lines:
///  - pemla_temperature_celsius{channel="N"}: each channel in use with a temperature;
///  - pemla_window_sum_counts{channel="N"}: each channel in use with a sum;
///  - pemla_joystick_up{joystick="1"|"2"}: 1 or 0;
///  - pemla_alarm_state{channel="N",state="normal|low|high|lost|unknown"}:
///    each channel in use, 1 for its state and 0 for the others;
///  - pemla_readouts_total: readouts;
///  - pemla_build_info{version="..."}: 1.
/// Every family has its # HELP and # TYPE lines; without a snapshot (no
/// readout yet) only the last two have samples.
std::string Render(const std::optional<TSnapshot>& snapshot, std::uint64_t readouts,
                   std::string_view version);

/// Content-Type of the metrics page.
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4";

// ---------------------------------------------------------------- the server

/// What one client may take of the metrics server.
struct TLimits {
    std::chrono::seconds idle{5}; ///< a connection without progress for this long is closed
    /// A request, from its first byte (or the end of the last answer on the connection) to
    /// the end of its answer, takes at most this long; then the connection is closed, however
    /// steadily its bytes trickle.
    std::chrono::seconds request{10};
    unsigned connections = 128;     ///< clients served at once; more wait in the listen queue
    unsigned perAddress = 8;        ///< connections served at once from one client address
    std::size_t memory = 16 * 1024; ///< per connection, for its request line and headers
};

/// Serves the metrics while it lives. GET /metrics answers the page of the
/// last Publish (HEAD the same headers), any other path 404, any other
/// method 405. The server runs on a thread of its own; each client gets
/// bounded time (TLimits::idle without progress, TLimits::request in all) and memory
/// (TLimits::memory for its request), at most TLimits::connections are served at once, and
/// at most TLimits::perAddress of them from one address, so that one host that holds
/// connections open keeps no other from a scrape.
class TExporter {
public:
    /// Told the exporter's trouble once, when it arises. Empty: "pemla: <text>"
    /// on standard error.
    using TTroubleSink = std::function<void(const std::string& text)>;

    /// Starts serving where settings.listen says; off when it is empty.
    /// Never throws: where the address cannot be had (already in use, not
    /// this machine's) or settings.error is set, the trouble is told to the
    /// sink once, Trouble() holds it, and the program runs on without the
    /// endpoint. iniPath names the settings file in that text. Make it
    /// after blocking the signals the program reads from a signalfd: the
    /// server's thread inherits the signal mask.
    TExporter(const TSettings& settings, std::string version, const std::string& iniPath,
              TTroubleSink sink = {}, TLimits limits = {});
    /// Stops the server and ends every connection.
    ~TExporter();
    TExporter(const TExporter&) = delete;
    TExporter& operator=(const TExporter&) = delete;

    /// Call after each readout, from the thread that made the exporter:
    /// counts the readout, renders the page (about 2 KiB, allocated) and
    /// hands it to the server. Waits on no client (a pointer swap under a
    /// lock the server holds only to copy that pointer). Where memory runs
    /// out the last page stays served.
    void Publish(const TSnapshot& snapshot) noexcept;

    /// Why the metrics are not served though asked for; empty when they are
    /// or when they are off.
    const std::string& Trouble() const noexcept { return trouble_.Told(); }
    /// The port served (the one bound where the setting gave port 0); 0 when
    /// not serving.
    std::uint16_t Port() const noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    sys::TToldOnce trouble_;
};

} // namespace Metrics
