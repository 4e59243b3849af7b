// The thermistor formulas, integer reading and the settings file's name: functions without state,
// apart from the program's table, so that a module may use them without linking a copy of it.
#include "JoyInit.h"

#include <cmath>
#include <limits>
#include <utility>

namespace JoyInit {

namespace {

/// Rounds to the nearest integer, ties to the even neighbour, whatever the
/// floating-point environment's rounding mode is.
long double RoundHalfEven(long double x) {
    const long double lower = std::floor(x);
    const long double diff = x - lower;
    if (diff < 0.5L) return lower;
    if (diff > 0.5L) return lower + 1;
    return std::fmod(lower, 2.0L) == 0 ? lower : lower + 1;
}

} // namespace

std::int32_t ComputeB(const TKanava& channel) {
    if (channel.Count1 <= 0 || channel.Count2 <= 0 || channel.Temp1 == 0 || channel.Temp2 == 0 ||
        channel.Temp1 == channel.Temp2)
        return channel.BVakio;
    const long double r =
        static_cast<long double>(channel.Count1) / static_cast<long double>(channel.Count2);
    const long double d = 1.0L / channel.Temp1 - 1.0L / channel.Temp2;
    const long double b = RoundHalfEven(std::log(r) / d);
    if (!std::isfinite(b) || b < std::numeric_limits<std::int32_t>::min() ||
        b > std::numeric_limits<std::int32_t>::max())
        return channel.BVakio;
    return static_cast<std::int32_t>(b);
}

namespace {

/// The temperatures a thermistor can read, °C: a calibration from a hand-edited file can
/// give any number, and outside these it is no temperature at all.
constexpr long double MinCelsius = -KelvinOffset;
constexpr long double MaxCelsius = 1000;

} // namespace

TTemperature ComputeTemp(const TKanava& channel, std::int32_t sum) {
    TTemperature result;
    // e is computed wide: the floored sum may wrap where Count0 is near the
    // top of the 32-bit range, but e itself is then exactly 100.
    std::int64_t e = static_cast<std::int64_t>(sum) - channel.Count0;
    if (sum <= channel.Count0) {
        sum = WrapAdd(channel.Count0, 100);
        e = 100;
    }
    result.Sum = sum;
    if (channel.Count1 <= 0 || channel.Temp1 == 0) return result;
    const long double b = channel.BVakio;
    const long double denominator =
        std::log(static_cast<long double>(e) / channel.Count1) + b / channel.Temp1;
    if (denominator == 0) return result;
    const long double celsius = b / denominator - KelvinOffset;
    if (std::isfinite(celsius) && celsius >= MinCelsius && celsius <= MaxCelsius)
        result.Celsius = celsius;
    return result;
}

std::optional<std::int32_t> ParseInt(std::string_view text, bool allowCPrefix) {
    std::string hexText;
    if (allowCPrefix && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hexText = "$";
        hexText.append(text.substr(2));
        text = hexText;
    }
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i == text.size()) return std::nullopt;

    if (text[i] == '$') {
        ++i;
        if (i == text.size()) return std::nullopt;
        std::uint32_t value = 0;
        int significant = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::nullopt;
            if (value != 0 || digit != 0) ++significant;
            if (significant > 8) return std::nullopt;
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return static_cast<std::int32_t>(value);
    }

    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

EIniFileException::EIniFileException(const std::string& path, std::error_code code,
                                     std::string reason)
    : std::runtime_error("Unable to write to " + path), code_(code), reason_(std::move(reason)) {}

std::string IniNameFor(std::string_view executablePath) {
    std::string name(executablePath);
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
    return name + ".INI";
}

} // namespace JoyInit
