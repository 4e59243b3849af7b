// The [METRICS] setting, the snapshot of a readout and its rendering in the text exposition format.
#include "Metrics.h"

#include "JoyInit.h"
#include "Measure.h"
#include "Profile.h"
#include "Text.h"

#include <arpa/inet.h>
#include <charconv>
#include <stdexcept>

namespace Metrics {

namespace {

// Section name handed to the ini reader in ReadSettings. The error text there spells "[METRICS]"
// out on its own.
constexpr std::string_view Section = "METRICS";
// Refuse appends this to every message, so each refusal ends with a form of the setting that would
// be accepted.
constexpr std::string_view Hint = "give HOST:PORT or a bare PORT, for example 127.0.0.1:9100";

// Throwing carries the message out of ParseListen. ReadSettings catches std::invalid_argument and
// keeps what() in its error text.
[[noreturn]] void Refuse(const std::string& what) {
    throw std::invalid_argument(what + "; " + std::string(Hint));
}

// Accepts decimal digits only, with no sign or blanks. The range is checked after every digit, so
// value never goes past 655359 and cannot wrap. "70000" is refused at its fifth digit, when 70000
// first exceeds 65535.
std::uint16_t ParsePort(std::string_view text) {
    if (text.empty()) Refuse("the port is missing");
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') Refuse("the port \"" + std::string(text) + "\" is not a number");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) Refuse("the port " + std::string(text) + " is above 65535");
    }
    // "0" or "000" gets through the digit loop, so zero is refused here on its own.
    if (value == 0) Refuse("the port must be 1 to 65535, not 0");
    return static_cast<std::uint16_t>(value);
}

// inet_pton returns 1 only for a valid numeric address of the given family. The 16-byte buffer is
// large enough for an IPv6 result, and the parsed bytes are discarded; only the verdict is used.
bool IsAddress(int family, const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(family, host.c_str(), buffer) == 1;
}

// Case-insensitive match: OR-ing 0x20 lowers ASCII capitals, so "LocalHost" matches. The length
// check comes first, so indexing host stays in range.
bool IsLocalhost(std::string_view host) {
    constexpr std::string_view name = "localhost";
    if (host.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((host[i] | 0x20) != name[i]) return false;
    return true;
}

// ---------------------------------------------------------------- rendering

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// std::to_chars without a format writes the shortest text that reads back as the same double, so
// 21.5 becomes "21.5". On failure, end is swapped for buffer and nothing is appended.
void Number(std::string& out, double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

template <typename Integer> void Number(std::string& out, Integer value) {
    char buffer[24];
    // Same approach for sums and counters. 24 characters hold any 64-bit integer including its
    // sign.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void ChannelSample(std::string& out, std::string_view name, int i) {
    // Channels are 0-based in the code and 1-based in labels: i = 0 writes channel="1". The label
    // is a single character, so it is a single digit for the indices 0 to 3 that Render passes.
    out.append(name).append("{channel=\"").append(1, static_cast<char>('1' + i)).append("\"} ");
}

/// A label value with backslash, double quote and line feed escaped.
void LabelValue(std::string& out, std::string_view value) {
    // Escaping these three is what keeps a version string containing a quote or newline from
    // closing the label early or breaking the line.
    for (char c : value) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '"')
            out.append("\\\"");
        else if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
}

} // namespace

std::optional<TListen> ParseListen(std::string_view text) {
    // Trimming first makes blank text count as empty, meaning the metrics are off.
    text = sys::Trim(text);
    if (text.empty()) return std::nullopt;
    TListen listen;
    // The bracket form is handled before any colon search, because an IPv6 address itself contains
    // colons.
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) Refuse("the IPv6 address has no closing ']'");
        // substr(1, close - 1) takes what lies between the brackets: "[::1]:9100" gives host
        // "::1".
        listen.host = std::string(text.substr(1, close - 1));
        if (!IsAddress(AF_INET6, listen.host))
            Refuse("\"" + listen.host + "\" is not an IPv6 address");
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') Refuse("the port is missing after ']'");
        listen.port = ParsePort(rest.substr(1));
        return listen;
    }
    // rfind takes the last colon. An unbracketed "::1:9100" therefore leaves host "::1", which the
    // next check refuses rather than misreading.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        listen.host = "127.0.0.1";
        listen.port = ParsePort(text);
        return listen;
    }
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
        Refuse("an IPv6 address goes in brackets, as [::1]:9100");
    if (host.empty()) Refuse("the address before ':' is missing");
    if (IsLocalhost(host))
        listen.host = "127.0.0.1";
    else if (IsAddress(AF_INET, std::string(host)))
        listen.host = std::string(host);
    else
        Refuse("\"" + std::string(host) +
               "\" is not a numeric address (such as 127.0.0.1, 0.0.0.0 or [::1]) nor localhost");
    listen.port = ParsePort(text.substr(colon + 1));
    return listen;
}

TSettings ReadSettings(const std::string& iniPath) {
    TSettings settings;
    const std::optional<std::string> text = JoyInit::detail::TryReadWholeFile(iniPath);
    // A missing or unreadable file returns settings with neither listen nor error, so the metrics
    // are off without a message.
    if (!text) return settings;
    // A missing section or key reads as "", which ParseListen turns into off rather than an error.
    const std::string value = JoyInit::detail::TIniText(*text).Read(Section, "Listen", "");
    try {
        settings.listen = ParseListen(value);
    } catch (const std::invalid_argument& e) {
        settings.error =
            "Listen=" + value + " in section [METRICS] of " + iniPath + ": " + e.what();
    }
    return settings;
}

std::string Render(const std::optional<TSnapshot>& snapshot, std::uint64_t readouts,
                   std::string_view version) {
    std::string out;
    // About the size of a full page, so the appends below seldom reallocate.
    out.reserve(2048);

    Family(out, "pemla_temperature_celsius", "gauge",
           "Temperature of the channel at the last readout, in degrees Celsius.");
    // Without a snapshot, the HELP and TYPE lines are still written; only the samples are skipped.
    if (snapshot)
        for (int i = 0; i < 4; ++i) {
            const TSnapshot::TChannel& channel = snapshot->channels[i];
            // A channel in use without a temperature is left out rather than written as NaN.
            if (!channel.inUse || !channel.celsius) continue;
            ChannelSample(out, "pemla_temperature_celsius", i);
            Number(out, *channel.celsius);
            out.push_back('\n');
        }

    Family(out, "pemla_window_sum_counts", "gauge",
           "Sum of the channel's last 32 raw readings at the last readout.");
    if (snapshot)
        for (int i = 0; i < 4; ++i) {
            const TSnapshot::TChannel& channel = snapshot->channels[i];
            if (!channel.inUse || !channel.sum) continue;
            ChannelSample(out, "pemla_window_sum_counts", i);
            Number(out, *channel.sum);
            out.push_back('\n');
        }

    Family(out, "pemla_joystick_up", "gauge",
           "Whether the joystick answered its last poll (0 when none of its channels is in use).");
    // With a snapshot, both joysticks are always listed, with 0 for one not polled.
    if (snapshot)
        for (int j = 0; j < 2; ++j) {
            out.append("pemla_joystick_up{joystick=\"")
                .append(1, static_cast<char>('1' + j))
                .append("\"} ")
                .append(snapshot->joystickUp[j] ? "1" : "0")
                .append("\n");
        }

    Family(out, "pemla_alarm_state", "gauge",
           "Alarm state of the channel at the last readout: 1 for the current state.");
    if (snapshot) {
        using Alarms::TState;
        // Off is not among these five, so a channel in use whose state is Off gets 0 on all five
        // of its samples.
        static constexpr std::array<TState, 5> states = {TState::Normal, TState::Low, TState::High,
                                                         TState::Lost, TState::Unknown};
        for (int i = 0; i < 4; ++i) {
            const TSnapshot::TChannel& channel = snapshot->channels[i];
            if (!channel.inUse) continue;
            for (TState state : states) {
                out.append("pemla_alarm_state{channel=\"")
                    .append(1, static_cast<char>('1' + i))
                    .append("\",state=\"")
                    .append(Alarms::StateName(state))
                    .append("\"} ")
                    .append(channel.state == state ? "1" : "0")
                    .append("\n");
            }
        }
    }

    // Written with or without a snapshot, as is build_info below.
    Family(out, "pemla_readouts_total", "counter", "Readouts since the program started.");
    out.append("pemla_readouts_total ");
    Number(out, readouts);
    out.push_back('\n');

    Family(out, "pemla_build_info", "gauge", "The program's version, in the label; always 1.");
    out.append("pemla_build_info{version=\"");
    LabelValue(out, version);
    out.append("\"} 1\n");
    return out;
}

} // namespace Metrics
