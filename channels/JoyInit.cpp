// The channel table of the running program and its settings file: loading and saving it.
#include "JoyInit.h"

#include "Sensors.h"

#include "Profile.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace JoyInit {

std::array<TKanava, 4> Kanavat{};
bool Joy1Use = false;
bool Joy2Use = false;
std::array<TAlarmLimits, 4> Limits{};
std::array<std::string, 4> Sources;
TProgramSettings Program;
bool Changed = false;
std::string IniName;

void UpdateJoyUse() {
    // A channel that reads a sensor needs no game port.
    const auto port = [](int i) {
        return Kanavat[i].Use &&
               Sensors::ParseSource(Sources[i]).kind == Sensors::TSource::TKind::GamePort;
    };
    Joy1Use = port(0) || port(1);
    Joy2Use = port(2) || port(3);
}

namespace {

constexpr std::string_view ProgramSection = "PEMLA";

std::string SectionName(std::size_t index) {
    return "KANAVA" + std::to_string(index + 1);
}

std::int32_t ReadInteger(const detail::TIniText& ini, std::string_view section, const char* key,
                         std::int32_t fallback) {
    return ParseInt(ini.Read(section, key, ""), true).value_or(fallback);
}

} // namespace

namespace {

bool MayAccess(const std::string& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

} // namespace

TSettingsPlace SettingsPlace;

TSettingsPlace ChooseSettingsPlace(const std::string& besideExe, const char* xdgConfigHome,
                                   const char* home) {
    if (besideExe.empty()) return {};
    const bool exists = MayAccess(besideExe, F_OK);
    if (exists ? MayAccess(besideExe, W_OK) : MayAccess(sys::FolderOf(besideExe), W_OK | X_OK))
        return {besideExe, {}, false};
    const std::string config = sys::XdgFolder(xdgConfigHome, home, ".config");
    if (config.empty()) return {besideExe, {}, false}; // nowhere better: saves say why they fail
    const bool seed = exists && MayAccess(besideExe, R_OK);
    return {config + "/pemla/pemla.INI", seed ? besideExe : std::string(), true};
}

void LoadSettings() {
    LoadSettingsOf({});
}

void LoadSettingsOf(std::string_view programName) {
    std::string exe = sys::ExecutablePath();
    if (!exe.empty() && !programName.empty())
        exe = sys::FolderOf(exe) + '/' + std::string(programName);
    // Without the executable's path there is no file to use: defaults, and
    // every save fails with its message rather than writing somewhere else.
    if (exe.empty()) {
        LoadSettings(TSettingsPlace{});
        return;
    }
    LoadSettings(
        ChooseSettingsPlace(IniNameFor(exe), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

void LoadSettings(const TSettingsPlace& place) {
    SettingsPlace = place;
    if (!place.seed.empty() && !MayAccess(place.file, F_OK)) {
        // A first start here begins from the administrator's defaults; the
        // saves still go to the user's own file.
        LoadSettings(place.seed);
        IniName = place.file;
        return;
    }
    LoadSettings(place.file);
}

namespace {

/// The settings file's text; empty where it is missing or cannot be read. A file that is no
/// settings file at all (a pipe, a device, a folder, too large) is said on standard error,
/// since every save refuses it too.
std::string SettingsText(const std::string& iniName) {
    if (iniName.empty()) return {};
    try {
        return detail::ReadWholeFile(iniName);
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err == EINVAL || err == EISDIR || err == EFBIG)
            std::fprintf(stderr,
                         "pemla: %s; the defaults are used and nothing is saved there: put a "
                         "settings file in its place, or name one with --settings=FILE\n",
                         e.what());
        return {};
    }
}

} // namespace

void LoadSettings(const std::string& iniName) {
    IniName = iniName;
    const detail::TIniText ini(SettingsText(iniName));
    for (std::size_t i = 0; i < Kanavat.size(); ++i) {
        const std::string section = SectionName(i);
        TKanava& k = Kanavat[i];
        k.Use = ReadInteger(ini, section, "Use", 0) != 0;
        k.Count0 = ReadInteger(ini, section, "Count0", DefaultCalibration.Count0);
        k.Count1 =
            WrapSub(ReadInteger(ini, section, "Count1", DefaultCalibration.Count1), k.Count0);
        k.Count2 = WrapSub(ReadInteger(ini, section, "Count2", 0), k.Count0);
        k.Temp1 =
            WrapAdd(ReadInteger(ini, section, "Temp1", DefaultCalibration.Temp1), KelvinOffset);
        k.Temp2 = WrapAdd(ReadInteger(ini, section, "Temp2", 0), KelvinOffset);
        k.BVakio = ReadInteger(ini, section, "BVakio", DefaultCalibration.BVakio);
        if (k.Count2 > 0) k.BVakio = ComputeB(k);
        Limits[i].Low = ParseInt(ini.Read(section, "AlarmLow", ""), true);
        Limits[i].High = ParseInt(ini.Read(section, "AlarmHigh", ""), true);
        // Refused as the alarm dialog refuses it: both left unset.
        if (Limits[i].Low && Limits[i].High && *Limits[i].Low >= *Limits[i].High) {
            std::fprintf(stderr,
                         "pemla: [%s] AlarmLow=%d is not below AlarmHigh=%d in %s; both are "
                         "ignored: set them again in \"Hälytykset\"\n",
                         section.c_str(), static_cast<int>(*Limits[i].Low),
                         static_cast<int>(*Limits[i].High), iniName.c_str());
            Limits[i] = {};
        }
        Sources[i] = ini.Read(section, "Source", "");
    }
    Program.Log = ReadInteger(ini, ProgramSection, "Log", 1) != 0;
    Program.AlarmCommand = ini.Read(ProgramSection, "AlarmCommand", "");
    UpdateJoyUse();
}

void SaveSettings() {
    SaveSettings(Kanavat);
}

void RemoveLeftoverSaves() {
    if (!IniName.empty()) detail::RemoveLeftoverTemporaries(IniName);
}

void SaveSettings(const std::array<TKanava, 4>& table) {
    SaveSettings(table, Limits);
}

namespace {

void WriteText(detail::TIniText& ini, const std::string& section, std::string_view key,
               const std::string& value) {
    if (!value.empty())
        ini.Write(section, key, value);
    else
        while (ini.Has(section, key)) // a duplicate would be read next time
            ini.Erase(section, key);
}

void WriteLimit(detail::TIniText& ini, const std::string& section, std::string_view key,
                const std::optional<std::int32_t>& limit) {
    if (limit)
        ini.Write(section, key, std::to_string(*limit));
    else
        while (ini.Has(section, key)) // a duplicate would be read next time
            ini.Erase(section, key);
}

} // namespace

namespace {

/// The settings file's text with the table and limits written into what it holds now.
std::string TextWith(const std::string& current, const std::array<TKanava, 4>& table,
                     const std::array<TAlarmLimits, 4>& limits,
                     const std::array<std::string, 4>& sources) {
    // The file may hold more than our keys; keep all of it.
    detail::TIniText ini(current);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string section = SectionName(i);
        const TKanava& k = table[i];
        ini.Write(section, "Use", k.Use ? "1" : "0");
        ini.Write(section, "Count0", std::to_string(k.Count0));
        ini.Write(section, "Count1", std::to_string(WrapAdd(k.Count1, k.Count0)));
        ini.Write(section, "Count2", std::to_string(WrapAdd(k.Count2, k.Count0)));
        ini.Write(section, "Temp1", std::to_string(WrapSub(k.Temp1, KelvinOffset)));
        ini.Write(section, "Temp2", std::to_string(WrapSub(k.Temp2, KelvinOffset)));
        ini.Write(section, "BVakio", std::to_string(k.BVakio));
        WriteLimit(ini, section, "AlarmLow", limits[i].Low);
        WriteLimit(ini, section, "AlarmHigh", limits[i].High);
        WriteText(ini, section, "Source", sources[i]);
    }
    if (!Program.Log || ini.Has(ProgramSection, "Log"))
        ini.Write(ProgramSection, "Log", Program.Log ? "1" : "0");
    return ini.Text();
}

void Save(const std::array<TKanava, 4>& table, const std::array<TAlarmLimits, 4>& limits,
          const std::array<std::string, 4>& sources) {
    // Cleared first, as a change made while saving is for the next save; a save that fails
    // puts it back, so that nothing waiting to be saved is forgotten.
    const bool wasChanged = std::exchange(Changed, false);
    // No path is no file, as the system says of an empty path.
    if (IniName.empty()) {
        Changed = wasChanged;
        throw EIniFileException(IniName, std::make_error_code(std::errc::no_such_file_or_directory),
                                "the program's own path is unknown");
    }
    try {
        const std::string current = detail::ReadWholeFile(IniName);
        const std::string text = TextWith(current, table, limits, sources);
        if (SettingsPlace.perUser && IniName == SettingsPlace.file) sys::MakeFoldersFor(IniName);
        detail::ReplaceFile(IniName, text);
    } catch (const std::system_error& e) {
        Changed = Changed || wasChanged;
        throw EIniFileException(IniName, e.code(), e.what());
    }
    UpdateJoyUse();
}

} // namespace

void SaveSettings(const std::array<TKanava, 4>& table, const std::array<TAlarmLimits, 4>& limits) {
    Save(table, limits, Sources);
}

void SaveSettings(const std::array<TKanava, 4>& table, const std::array<TAlarmLimits, 4>& limits,
                  const std::array<std::string, 4>& sources) {
    Save(table, limits, sources);
}

} // namespace JoyInit
