// Alarm states, their texts, the limits the user types and the alarm command's arguments.
#include "Alarms.h"

#include "Text.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Alarms {

namespace {

using TKind = Measure::TReading::TKind;

// Joins the number and the degree unit with an ordinary space; a negative number keeps the ASCII
// minus that std::to_string writes, as in "-5 °C".
std::string Degrees(std::int64_t value) {
    return std::to_string(value) + " \u00B0C";
}

// Rounds half away from zero, as std::lround does, and writes plain digits: 30.5 gives "31" and
// -5.5 gives "-6". CommandFor puts this into %t.
std::string WholeDegrees(double celsius) {
    return std::to_string(std::lround(celsius));
}

/// The next state of one channel; failures counts failed readouts in a row.
TState Next(TState current, const Measure::TReading& reading, const JoyInit::TAlarmLimits& limits,
            int& failures) {
    // Any readout that is not a failure breaks the run, so only failures in a row count towards
    // Lost.
    if (reading.kind != TKind::Failed) failures = 0;
    switch (reading.kind) {
    case TKind::Off:
        return TState::Off;
    case TKind::Failed:
        // The count stops at LostAfter, so a long outage cannot overflow it. Until that failure
        // the channel keeps whatever state it had, even Off or an alarm.
        if (failures < LostAfter) ++failures;
        return failures >= LostAfter ? TState::Lost : current;
    case TKind::Unknown:
        return TState::Unknown;
    case TKind::Value:
        break;
    }
    // Holding is tested before entering, on the unrounded celsius. With a high limit of 30 and the
    // state High, 29.5 stays High because 29.5 > 29, while 29.0 falls through, is below 30 and
    // becomes Normal. A limit removed while its alarm holds skips its test, so the alarm ends.
    const double t = reading.celsius;
    if (current == TState::High && limits.High && t > *limits.High - Hysteresis)
        return TState::High;
    if (current == TState::Low && limits.Low && t < *limits.Low + Hysteresis) return TState::Low;
    // High is tested before Low, so it wins if both limits match.
    if (limits.High && t >= *limits.High) return TState::High;
    if (limits.Low && t <= *limits.Low) return TState::Low;
    return TState::Normal;
}

// Lost and every state that is no alarm carry no limit; Update keeps this as the limit of the
// state now held.
std::optional<std::int32_t> LimitOf(TState state, const JoyInit::TAlarmLimits& limits) {
    if (state == TState::High) return limits.High;
    if (state == TState::Low) return limits.Low;
    return std::nullopt;
}

// std::from_chars takes a leading '-' but no '+', so one '+' is stripped first; "+-5" is refused
// rather than read as -5.
std::optional<std::int32_t> WholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses values outside std::int32_t (result_out_of_range), trailing characters ("12abc"
    // stops at 'a') and a lone "+" that left nothing.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// SplitCommand tests this only outside quotes, where any of these characters makes it throw.
bool Reserved(char c) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    return reserved.find(c) != std::string_view::npos;
}

} // namespace

std::string_view StateName(TState state) {
    switch (state) {
    case TState::Off:
        return "off";
    case TState::Normal:
        return "normal";
    case TState::Low:
        return "low";
    case TState::High:
        return "high";
    case TState::Lost:
        return "lost";
    case TState::Unknown:
        return "unknown";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

TChanges TMonitor::Update(const std::array<Measure::TReading, 4>& readings,
                          const std::array<JoyInit::TAlarmLimits, 4>& limits) {
    TChanges changes;
    // Each channel is judged alone with its own failure count; at most one change per channel, so
    // four items always suffice.
    for (int i = 0; i < 4; ++i) {
        const TState from = states_[i];
        const TState to = Next(from, readings[i], limits[i], failures_[i]);
        // Taken before limits_ is overwritten, so a change that leaves High or Low reports the
        // limit of the alarm that ended, not the new state's (none).
        const std::optional<std::int32_t> endedLimit = limits_[i];
        states_[i] = to;
        limits_[i] = LimitOf(to, limits[i]);
        // Skips unchanged states and moves between two states that are no alarm, such as Normal to
        // Unknown. Low to High or High to Lost is still reported. An edited limit during a held
        // alarm updates limits_ without any change.
        if (to == from || (!IsAlarm(from) && !IsAlarm(to))) continue;
        changes.items[changes.count++] = {
            .channel = i,
            .from = from,
            .to = to,
            .reading = readings[i],
            .limit = IsAlarm(to) ? limits_[i] : endedLimit,
        };
    }
    return changes;
}

std::string ShownTemperature(const Measure::TReading& reading) {
    switch (reading.kind) {
    case TKind::Off:
        return "pois käytöstä";
    case TKind::Failed:
        return std::string(Measure::FailedText);
    case TKind::Unknown:
        return std::string(Measure::UnknownText);
    case TKind::Value:
        break;
    }
    return Degrees(std::lround(reading.celsius));
}

std::string AlarmName(TState state, std::optional<std::int32_t> limit) {
    switch (state) {
    case TState::High:
        // With no limit known, only the word is given, without degrees.
        return limit ? "yläraja " + Degrees(*limit) : "yläraja";
    case TState::Low:
        return limit ? "alaraja " + Degrees(*limit) : "alaraja";
    case TState::Lost:
        return "anturi kadonnut";
    default:
        return {};
    }
}

// Channels are numbered from 1 for people. Any change whose new state is no alarm reads "hälytys
// ohi", whatever state it left for.
std::string ChangeText(const TChange& change) {
    std::string text = "Kanava " + std::to_string(change.channel + 1) + ": " +
                       ShownTemperature(change.reading) + ", ";
    return text + (change.Entered() ? AlarmName(change.to, change.limit) : "hälytys ohi");
}

// A missing limit stays an empty string, which ParseLimitFields reads back as no limit.
TLimitFields FieldsOf(const std::array<JoyInit::TAlarmLimits, 4>& limits) {
    TLimitFields fields;
    for (int i = 0; i < 4; ++i) {
        if (limits[i].Low) fields[i][0] = std::to_string(*limits[i].Low);
        if (limits[i].High) fields[i][1] = std::to_string(*limits[i].High);
    }
    return fields;
}

// Index 0 of each pair is the low limit and 1 the high, matching names. Channels are checked in
// order, and the first bad field throws before later ones are read.
std::array<JoyInit::TAlarmLimits, 4> ParseLimitFields(const TLimitFields& fields) {
    static constexpr const char* names[2] = {"alaraja", "yläraja"};
    std::array<JoyInit::TAlarmLimits, 4> limits;
    for (int i = 0; i < 4; ++i) {
        const std::string channel = "Kanava " + std::to_string(i + 1);
        std::optional<std::int32_t> values[2];
        for (int k = 0; k < 2; ++k) {
            const std::string_view text = sys::Trim(fields[i][k]);
            // A blank field leaves that value empty; two blank fields leave the channel without
            // limits.
            if (text.empty()) continue;
            values[k] = WholeNumber(text);
            if (!values[k])
                throw std::invalid_argument(
                    channel + ", " + names[k] + ": \"" + std::string(text) +
                    "\" ei ole kokonaisluku. Kirjoita raja kokonaisina celsiusasteina (esimerkiksi "
                    "30 tai -5) tai jätä kenttä tyhjäksi.");
        }
        // Checked only when both are set, and equal limits are refused too: low 30 with high 30
        // throws.
        if (values[0] && values[1] && *values[0] >= *values[1])
            throw std::invalid_argument(channel + ": alaraja " + Degrees(*values[0]) +
                                        " ei ole ylärajaa " + Degrees(*values[1]) +
                                        " pienempi. Korjaa rajat tai jätä toinen tyhjäksi.");
        limits[i] = {values[0], values[1]};
    }
    return limits;
}

// For example, notify-send "a \"b\"" x gives notify-send, a "b" and x. A line that is empty or
// only blanks gives no arguments.
std::vector<std::string> SplitCommand(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto where = [&](std::size_t at) { return " at character " + std::to_string(at + 1); };
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string arg;
        // A quote opens an argument only at its start; inside an unquoted word it is reserved and
        // throws.
        if (line[i] == '"') {
            const std::size_t open = i++;
            for (;;) {
                if (i >= line.size())
                    throw std::invalid_argument("the quote" + where(open) + " is not closed");
                const char c = line[i++];
                if (c == '"') break;
                // Only these four characters are taken literally after a backslash. A backslash
                // before anything else, or a bare ` or $, throws.
                if (c == '\\' && i < line.size() &&
                    std::string_view("\"`$\\").find(line[i]) != std::string_view::npos)
                    arg += line[i++];
                else if (c == '\\' || c == '"' || c == '`' || c == '$')
                    throw std::invalid_argument(std::string("the ") + c + where(i - 1) +
                                                " must have a backslash before it");
                else
                    arg += c;
            }
            // The closing quote must end the argument, so "a"b throws instead of joining into ab,
            // while "" gives an empty argument.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t')
                throw std::invalid_argument("the quoted argument" + where(open) +
                                            " must be followed by a space");
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
                if (Reserved(line[i]))
                    throw std::invalid_argument(std::string("the ") + line[i] + where(i) +
                                                " must be inside a quoted argument (\"...\")");
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<std::string> CommandFor(std::string_view line, const TChange& change) {
    std::vector<std::string> args = SplitCommand(line);
    if (args.empty()) throw std::invalid_argument("it is empty");
    // Computed once for all arguments; a channel out of use leaves it empty, so %t then gives
    // nothing.
    std::string temperature;
    switch (change.reading.kind) {
    case TKind::Off:
        break;
    case TKind::Failed:
        temperature = Measure::FailedText;
        break;
    case TKind::Unknown:
        temperature = Measure::UnknownText;
        break;
    case TKind::Value:
        temperature = WholeDegrees(change.reading.celsius);
        break;
    }
    for (std::string& arg : args) {
        std::string out;
        // Substituted text goes into out and is not scanned again, so a value holding % stays as
        // it is. With channel index 1 and 31.4 °C, "ch%c=%t" becomes "ch2=31".
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] != '%') {
                out += arg[i];
                continue;
            }
            // A % at the very end of an argument gets code '\0' and throws with its own message.
            const char code = i + 1 < arg.size() ? arg[++i] : '\0';
            switch (code) {
            case '%':
                out += '%';
                break;
            case 'c':
                out += std::to_string(change.channel + 1);
                break;
            case 's':
                out += StateName(change.to);
                break;
            case 't':
                out += temperature;
                break;
            default:
                throw std::invalid_argument(code ? std::string("%") + code +
                                                       " is no field code (%c, %s, %t or %%)"
                                                 : std::string("a % ends it; write %% for a %"));
            }
        }
        arg = std::move(out);
    }
    return args;
}

} // namespace Alarms
