// The face of alarms/: each channel's alarm state at every readout, and what a change sets off.
//
// Here: the states (TMonitor) and the changes it reports, their Finnish texts, the limits as
// the user types them, and the alarm command (split as a desktop entry's Exec line, run without a
// shell, ended after a time limit). All of it plain C++, without Qt. What a change's desktop
// notification says, and which notification it replaces, is Notices.h's; the window sends it
// through Qt (desktop/Notifier.h), the headless service through sd-bus.
#pragma once

#include "CommandRunner.h"
#include "JoyInit.h"
#include "Measure.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Alarms {

/// A channel's state at a readout. Off: the channel is not in use (or no
/// readout has judged it yet).
enum class TState : std::uint8_t { Off, Normal, Low, High, Lost, Unknown };

/// Low, High and Lost are alarms.
constexpr bool IsAlarm(TState s) {
    return s == TState::Low || s == TState::High || s == TState::Lost;
}

/// "off", "normal", "low", "high", "lost", "unknown": the state as the alarm
/// command's %s gives it.
std::string_view StateName(TState state);

/// Failed readouts in a row after which a channel is lost (8 s).
inline constexpr int LostAfter = 5;
/// How far inside its limit the whole degrees shown may come while a low or
/// high alarm holds, °C: with a high limit of 30 the alarm holds at 29 and ends at 28.
inline constexpr std::int64_t Hysteresis = 1;

/// A channel entered an alarm (to is Low, High or Lost) or left one (from is
/// an alarm, to is not).
struct TChange {
    int channel = 0; ///< 0 to 3
    TState from = TState::Off;
    TState to = TState::Off;
    Measure::TReading reading;         ///< what the readout found on the channel
    std::optional<std::int32_t> limit; ///< the limit of the alarm entered, or of the one ended

    bool Entered() const { return IsAlarm(to); }
};

/// The changes of one readout, in channel order; at most one per channel.
struct TChanges {
    std::array<TChange, 4> items{};
    int count = 0;
    const TChange* begin() const { return items.data(); }
    const TChange* end() const { return items.data() + count; }
};

/// The alarm states of the four channels, judged at each readout:
///  - a channel out of use is Off and has no alarm;
///  - a failed readout keeps the state, and the fifth in a row makes it Lost;
///  - no temperature from the calibration is Unknown;
///  - the limits are judged on the whole degrees shown (TReading::degrees,
///    rounded as the row rounds them): at or above the high limit is High, at
///    or below the low limit Low; High ends only more than Hysteresis below the
///    high limit, Low only more than Hysteresis above the low one (or when that
///    limit is removed);
///  - anything else is Normal.
/// Only alarms are reported: entering Low, High or Lost (also from another
/// alarm), and leaving an alarm for Normal, Unknown or Off. A channel switched
/// off during an alarm ends it with a change to Off, so that every alarm
/// reported has an end. Allocates nothing.
class TMonitor {
public:
    TChanges Update(const std::array<Measure::TReading, 4>& readings,
                    const std::array<JoyInit::TAlarmLimits, 4>& limits);
    TState State(int channel) const { return states_[channel & 3]; }
    /// The limit of the channel's Low or High state at the last readout.
    std::optional<std::int32_t> Limit(int channel) const { return limits_[channel & 3]; }

private:
    std::array<TState, 4> states_{};
    std::array<int, 4> failures_{};
    std::array<std::optional<std::int32_t>, 4> limits_{};
};

// ---------------------------------------------------------------- texts

/// What follows a temperature in the texts people read: a no-break space
/// (U+00A0), so that no line ends before it, and "°C".
inline constexpr std::string_view DegreesUnit = "\u00A0\u00B0C";
/// A whole number as people read it: a minus sign (U+2212) before a negative
/// one ("−5"), which no font draws as a dash and no line breaks after.
std::string ReadableNumber(std::int64_t value);
/// ReadableNumber(value) and DegreesUnit: "25 °C", "−5 °C".
std::string ReadableDegrees(std::int64_t value);

/// The temperature as the user sees it in texts: "31 °C", "−5 °C" (the whole
/// degrees the row shows, as ReadableDegrees), "???" (joystick failed), "---" (no
/// temperature), "pois käytöstä" (channel out of use).
std::string ShownTemperature(const Measure::TReading& reading);
/// The alarm with its limit: "yläraja 30 °C", "alaraja 5 °C", "anturi
/// kadonnut"; empty for a state that is no alarm.
std::string AlarmName(TState state, std::optional<std::int32_t> limit);
/// The change in one line: "Kanava 2: 31 °C, yläraja 30 °C", "Kanava 2: ???,
/// anturi kadonnut", "Kanava 2: 28 °C, hälytys ohi" (a desktop notification
/// splits it, see Notices.h).
std::string ChangeText(const TChange& change);

// ---------------------------------------------------------------- limits typed by the user

/// The dialog's fields: per channel the low and the high limit as typed.
using TLimitFields = std::array<std::array<std::string, 2>, 4>;
/// The fields as they show limits: a whole number or empty.
TLimitFields FieldsOf(const std::array<JoyInit::TAlarmLimits, 4>& limits);
/// Reads the fields: an empty (or blank) field is no limit, a whole number
/// of °C with an optional sign and surrounding spaces is one. Throws
/// std::invalid_argument with a Finnish message naming the field
/// ("Kanava 2, alaraja: ...") for a field that is not a whole number, and the
/// channel for a low limit not below its high limit.
std::array<JoyInit::TAlarmLimits, 4> ParseLimitFields(const TLimitFields& fields);

// ---------------------------------------------------------------- the alarm command

/// Splits a command line as a desktop entry's Exec key is split: arguments
/// apart at spaces and tabs; an argument may be quoted in whole with double
/// quotes, inside which a backslash makes the next `"`, `` ` ``, `$` or `\`
/// literal; the characters a desktop entry reserves (space, tab, newline,
/// `"` `'` `\` `>` `<` `~` `|` `&` `;` `$` `*` `?` `#` `(` `)` `` ` ``) must be
/// quoted. Field codes stay as they are. Throws std::invalid_argument saying
/// what is wrong and where.
std::vector<std::string> SplitCommand(std::string_view line);
/// The arguments of the command for a change: line split by SplitCommand,
/// then in each argument %c the channel number (1 to 4), %s StateName(to),
/// %t the temperature in whole degrees ("31", "-5"), "???" or "---" (empty
/// for a channel switched off), and %% a %. A value is never split or read
/// again. Throws std::invalid_argument for another field code, an empty
/// command, or what SplitCommand throws.
std::vector<std::string> CommandFor(std::string_view line, const TChange& change);

} // namespace Alarms
