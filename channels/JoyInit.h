// The face of channels/: the channel table and flags, thermistor formulas and the settings file.
//
// Here: the four measuring channels (Kanavat) and the joystick flags they set,
// the B-parameter formulas, integer reading as the settings file writes it,
// and loading and saving that file. Profile.h beside it is the private-profile
// ("INI") layer the saving rests on: it keeps whatever else the file holds and
// replaces the file in one step. That layer is internal, in JoyInit::detail;
// only channels/ and its tests include it.
#pragma once

#include "UniqueFd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace JoyInit {

/// Whole kelvin inside the table, degrees Celsius on screen and in the file.
inline constexpr std::int32_t KelvinOffset = 273;

/// One measuring channel. Counts are window sums (sums of 32 readings);
/// Count1 and Count2 are relative to Count0; temperatures are kelvin.
struct TKanava {
    bool Use = false;
    std::int32_t Count0 = 0;
    std::int32_t Count1 = 0;
    std::int32_t Count2 = 0; ///< 0 or less: no second point, BVakio stands as stored
    std::int32_t Temp1 = 0;
    std::int32_t Temp2 = 0;
    std::int32_t BVakio = 0;

    friend bool operator==(const TKanava&, const TKanava&) = default;
};

/// The calibration of a channel never calibrated, as the settings file holds
/// it: zero offset 200000, 400000 at 25 °C, B constant 3977.
struct TFileCalibration {
    std::int32_t Count0;
    std::int32_t Count1;
    std::int32_t Temp1;
    std::int32_t BVakio;
};
inline constexpr TFileCalibration DefaultCalibration{200000, 400000, 25, 3977};

/// A channel as loading a file without its section fills it (relative counts,
/// kelvin): with no second point, so the default B constant stands.
constexpr TKanava DefaultChannel(bool use = false) {
    const TFileCalibration& d = DefaultCalibration;
    return {
        .Use = use,
        .Count0 = d.Count0,
        .Count1 = d.Count1 - d.Count0,
        .Count2 = -d.Count0,
        .Temp1 = d.Temp1 + KelvinOffset,
        .Temp2 = KelvinOffset,
        .BVakio = d.BVakio,
    };
}

/// A channel's alarm limits in whole °C; empty is no limit.
struct TAlarmLimits {
    std::optional<std::int32_t> Low;
    std::optional<std::int32_t> High;

    friend bool operator==(const TAlarmLimits&, const TAlarmLimits&) = default;
};

/// The program's own settings, in the file's section [PEMLA].
struct TProgramSettings {
    /// Keep the history log (key Log, on unless it reads 0).
    bool Log = true;
    /// Run on each alarm change (key AlarmCommand; never written by the program).
    std::string AlarmCommand;

    friend bool operator==(const TProgramSettings&, const TProgramSettings&) = default;
};

/// Channels 1 to 4 at indexes 0 to 3. Zeros until LoadSettings fills them.
extern std::array<TKanava, 4> Kanavat;
/// Joystick 1 must be polled: Kanavat[0].Use or Kanavat[1].Use.
extern bool Joy1Use;
/// Joystick 2 must be polled: Kanavat[2].Use or Kanavat[3].Use.
extern bool Joy2Use;
/// Alarm limits of channels 1 to 4 (keys AlarmLow and AlarmHigh of each
/// channel's section, written only where set).
extern std::array<TAlarmLimits, 4> Limits;
/// Where channels 1 to 4 take their temperature from: key Source of each
/// channel's section as it stands, written only where not empty. Empty or
/// "gameport" is the game port's axis; "hwmon:<device>/temp<K>" a kernel sensor
/// (sensors/ reads and checks the value).
extern std::array<std::string, 4> Sources;
/// Section [PEMLA].
extern TProgramSettings Program;
/// A check box changed a channel's Use (or a menu item Program.Log) since
/// the last save.
extern bool Changed;

/// Recomputes Joy1Use and Joy2Use from the four Use fields; a channel whose
/// Sources entry names a sensor (or is not valid) does not count.
void UpdateJoyUse();

/// The B constant through the points (Count1, Temp1) and (Count2, Temp2),
/// rounded half to even. Where it is undefined (a count or temperature not
/// above zero, equal temperatures) or does not fit 32 bits, the channel's
/// stored BVakio is returned unchanged.
std::int32_t ComputeB(const TKanava& channel);

/// Result of ComputeTemp: the floored sum and the temperature in °C.
struct TTemperature {
    std::int32_t Sum = 0;
    /// Empty where the calibration gives no temperature (Count1 not above 0,
    /// a zero denominator, a result that is not finite).
    std::optional<long double> Celsius;
};

/// Applies the B-parameter equation to a window sum. A sum at or below
/// Count0 is floored to Count0 + 100 first.
TTemperature ComputeTemp(const TKanava& channel, std::int32_t sum);

/// Adds as a 32-bit two's-complement machine does (no undefined behaviour).
constexpr std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
/// Subtracts as a 32-bit two's-complement machine does.
constexpr std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

/// Converts text to a signed 32-bit integer: leading spaces, then either "$"
/// and up to eight significant hex digits (a 32-bit pattern) or an optional
/// sign and decimal digits that fit 32 bits; nothing may follow. With
/// allowCPrefix, a text longer than two characters that starts "0x" or "0X"
/// is read as "$" and the rest. Empty where the text does not convert.
std::optional<std::int32_t> ParseInt(std::string_view text, bool allowCPrefix);

/// Thrown when the settings file cannot be written. what() is exactly
/// "Unable to write to <path>"; code() is why: the errno of the call that
/// failed (generic category), or a std::errc where no call failed; reason()
/// the system's explanation, as "cannot create <file>.XXXXXX.tmp: Permission denied".
class EIniFileException : public std::runtime_error {
public:
    EIniFileException(const std::string& path, std::error_code code, std::string reason);
    const std::error_code& code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::error_code code_;
    std::string reason_;
};

/// Path of the settings file, set by LoadSettings and used by every save.
extern std::string IniName;

/// The settings path for an executable: its extension replaced by ".INI",
/// or ".INI" appended where its file name has none.
std::string IniNameFor(std::string_view executablePath);

/// Where the settings are kept, and what a first start there begins from.
struct TSettingsPlace {
    std::string file;     ///< read at start and written by every save
    std::string seed;     ///< read instead while file does not exist yet; may be empty
    bool perUser = false; ///< file is the per-user one: its folders are made at the first save
};

/// The settings file beside the executable (besideExe, as IniNameFor gives it)
/// wherever this process may write it, or create it in its folder, by the
/// kernel's own check (root passes; a read-only file system does not).
/// Elsewhere (installed in /usr/bin) the per-user file
/// <xdgConfigHome>/pemla/pemla.INI, with $HOME/.config for an unset or
/// relative xdgConfigHome, seeded from a readable file beside the
/// executable (an administrator's defaults). Without any home: beside it.
TSettingsPlace ChooseSettingsPlace(const std::string& besideExe, const char* xdgConfigHome,
                                   const char* home);

/// Where LoadSettings() found the settings.
extern TSettingsPlace SettingsPlace;

/// Chooses the settings place for /proc/self/exe and the environment, and
/// loads from it.
void LoadSettings();
/// The same for the program programName beside this executable (empty: this one), so
/// that a helper program uses the settings of the program it serves.
void LoadSettingsOf(std::string_view programName);
/// Loads from place.file, or from place.seed while place.file does not exist;
/// later saves go to place.file, its folders made first for a per-user file.
void LoadSettings(const TSettingsPlace& place);
/// Sets IniName to the given path, fills Kanavat, Limits and Program from
/// that file (defaults where the file, a section or a key is missing or does
/// not convert) and updates the joystick flags. Never reports an error;
/// writes nothing.
void LoadSettings(const std::string& iniName);

/// Clears Changed (set again where the save fails), then writes all four channels, their limits and
/// Program.Log to IniName in one step: the file afterwards holds either the
/// old contents or the whole new table, never a mixture. A limit key is
/// written only where that limit is set (and removed where it is not), and
/// Log only where the file has it or it is off, so a file without either is
/// written as before they existed. Sections, keys, comments and lines that
/// are not ours are kept. Throws EIniFileException when the file cannot be
/// written.
void SaveSettings();
/// Removes the temporary files that saves of IniName left beside it when
/// they were killed halfway. Only for the one program that saves IniName:
/// the one that holds its lock.
void RemoveLeftoverSaves();

/// A settings file's absolute path, with symbolic links, "." and ".." resolved as far as
/// the path exists: two names of one file give one path.
std::string CanonicalPath(const std::string& path);
/// The lock file beside a settings file: its path with ".lock" appended.
std::string LockPath(const std::string& settingsFile);
/// A program's claim on a settings file: an exclusive lock on its lock file.
struct TSettingsLock {
    enum class TState {
        Held,        ///< this process holds it: no other Pemla uses the file
        HeldByOther, ///< another Pemla holds it
        Unavailable, ///< the lock file cannot be opened or locked (error says why)
    };
    TState state = TState::Unavailable;
    sys::UniqueFd fd;   ///< held while open
    std::string path;   ///< the lock file tried last
    std::string holder; ///< HeldByOther: the holder's process id, where it wrote one
    std::string error;  ///< Unavailable: "cannot <action> <lock>: <reason>" and the remedy
};
/// Takes the lock on the settings file at canonicalPath without waiting: the file
/// LockPath(canonicalPath) beside it, or, where its folder lets no file be made (read-only),
/// one in runtimeDir ($XDG_RUNTIME_DIR; ignored unless absolute) named by the settings
/// file's device and inode. A lock file is opened without following a symbolic link and
/// must be a regular file; this process's id is written into it only where it holds nothing
/// else, so no other file is ever changed.
TSettingsLock LockSettings(const std::string& canonicalPath, const char* runtimeDir);
/// The same for a table that is not (yet) the program's: a caller saves a
/// new table first and keeps it only when the save succeeded. Updates the
/// joystick flags from Kanavat.
void SaveSettings(const std::array<TKanava, 4>& table);
/// The same for new limits and a table, neither of them (yet) the program's.
void SaveSettings(const std::array<TKanava, 4>& table, const std::array<TAlarmLimits, 4>& limits);
/// The same for new sources, limits and a table, none of them (yet) the program's.
void SaveSettings(const std::array<TKanava, 4>& table, const std::array<TAlarmLimits, 4>& limits,
                  const std::array<std::string, 4>& sources);

} // namespace JoyInit
