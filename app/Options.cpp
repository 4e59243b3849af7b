// The command line: --simulate, --joystick1/2, --settings, --headless, --help and --version.
#include "Options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace Pemla {
namespace {

// substr clamps at the end of s, so an s shorter than prefix compares shorter and is false.
bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

/// "T1,T2,T3,T4" in °C, decimals allowed.
std::optional<std::array<double, 4>> ParseTemperatures(std::string_view list) {
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        // An empty item, as in "25,,40" or a trailing comma, rejects the whole list.
        if (item.empty()) return std::nullopt;
        const char* end = item.data() + item.size();
        // from_chars must use up the whole item, so "25x" or "25 " fails through ptr != end.
        const auto [ptr, ec] = std::from_chars(item.data(), end, values[i]);
        if (ec != std::errc() || ptr != end || !std::isfinite(values[i]) || values[i] <= -273 ||
            values[i] > 1000)
            return std::nullopt;
        // Only the fourth item may lack a comma: "25,40,-5" fails at i = 2 for having no comma
        // there, and "1,2,3,4,5" fails at i = 3 for having one.
        if ((comma == std::string_view::npos) != (i + 1 == values.size())) return std::nullopt;
        if (comma != std::string_view::npos) list.remove_prefix(comma + 1);
    }
    return values;
}

TParsedOptions Error(std::string message) {
    return {std::nullopt, std::move(message)};
}

} // namespace

std::string Usage(const std::string& settingsFile) {
    return "Usage: pemla [OPTION]...\n"
           "Shows the temperatures of up to four NTC thermistors on the game port.\n"
           "\n"
           "  --simulate              a simulated game port near room temperature\n"
           "  --simulate=T1,T2,T3,T4  a simulated game port fixed at these temperatures (°C)\n"
           "  --simulate-fail=N       joystick N (1 or 2) of the simulated port fails\n"
           "  --joystick1=PATH        event device of joystick 1 (channels 1 and 2)\n"
           "  --joystick2=PATH        event device of joystick 2 (channels 3 and 4)\n"
           "  --settings=FILE         read and save the settings in FILE\n"
           "  --headless              run without a window or tray, as a service; end it with\n"
           "                          SIGTERM or Ctrl+C\n"
           "  --help                  show this help and exit\n"
           "  --version               show the version and exit\n"
           "\n"
           "Without options Pemla reads the game port found as /dev/input/js0 and js1.\n"
           "The settings file lies beside the program, with the extension .INI, where\n"
           "you may write it; elsewhere it is $XDG_CONFIG_HOME/pemla/pemla.INI\n"
           "(~/.config/pemla/pemla.INI). One Pemla runs per settings file: started\n"
           "again, it shows the running one's window.\n" +
           (settingsFile.empty() ? std::string() : "Settings file in use: " + settingsFile + "\n");
}

// A relative FILE is made absolute against the current folder and normalized, so "a/../p.INI"
// becomes that folder's p.INI.
void LoadSettings(const TOptions& options, std::string_view programName) {
    if (options.settings.empty())
        JoyInit::LoadSettingsOf(programName);
    else
        JoyInit::LoadSettings(JoyInit::TSettingsPlace{
            std::filesystem::absolute(options.settings).lexically_normal().string(), {}, false});
}

// --help wins when both are given. The settings are loaded before this, so the usage can name
// JoyInit::IniName. The version goes through %.*s because a string_view need not end in a null.
int AnswerHelpOrVersion(const TOptions& options, std::string_view version) {
    if (options.help)
        std::fputs(Usage(JoyInit::IniName).c_str(), stdout);
    else
        std::printf("pemla %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
}

// Options may come in any order, and a later --settings= replaces an earlier one. The first wrong
// option ends the parse with its message.
TParsedOptions ParseOptions(std::span<const std::string_view> args) {
    TOptions o;
    bool devicesGiven = false, failGiven = false;
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--headless") {
            o.headless = true;
        } else if (arg == "--simulate") {
            o.simulate = true;
        } else if (StartsWith(arg, "--simulate=")) {
            // 11 is the length of "--simulate=".
            const auto t = ParseTemperatures(arg.substr(11));
            if (!t)
                return Error("--simulate= needs four temperatures in °C above -273, such as "
                             "--simulate=25,40,-5,80.5");
            o.simulate = true;
            o.simulation.fixed = true;
            o.simulation.celsius = *t;
        } else if (arg == "--simulate-fail=1" || arg == "--simulate-fail=2") {
            // arg.back() is '1' or '2' here, which gives index 0 or 1.
            o.simulation.failing[arg.back() - '1'] = true;
            failGiven = true;
        } else if (StartsWith(arg, "--simulate-fail")) {
            return Error("--simulate-fail= takes the joystick that fails: 1 or 2");
        } else if (StartsWith(arg, "--joystick1=") || StartsWith(arg, "--joystick2=")) {
            // 12 is the length of "--joystick1="; arg[10] is its digit, which gives index 0 or 1.
            const std::string_view path = arg.substr(12);
            if (path.empty()) return Error(std::string(arg) + " needs a device path");
            o.evdev.paths[arg[10] - '1'] = std::string(path);
            devicesGiven = true;
        } else if (StartsWith(arg, "--settings=")) {
            // A size of 11 means nothing follows "--settings=".
            if (arg.size() == 11) return Error("--settings= needs the settings file's path");
            o.settings = std::string(arg.substr(11));
        } else {
            return Error("unknown option '" + std::string(arg) + "'");
        }
    }
    // A failing joystick only exists on the simulated port, so --simulate-fail alone turns
    // simulation on and, with --joystick1/2, meets the conflict below.
    if (failGiven) o.simulate = true;
    if (o.simulate && devicesGiven)
        return Error("--simulate and --joystick1/--joystick2 cannot be used together");
    return {o, {}};
}

std::unique_ptr<Measure::TJoystickService> MakeJoystickService(const TOptions& options) {
    return options.simulate ? Measure::MakeSimulatedService(options.simulation)
                            : Measure::MakeEvdevService(options.evdev);
}

} // namespace Pemla
