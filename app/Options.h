// The command line: where the game port's readings come from, and which settings file is used.
#pragma once

#include "Measure.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Pemla {

struct TOptions {
    bool help = false;
    bool version = false;
    bool headless = false; ///< no window and no tray: the service
    bool simulate = false; ///< the simulated game port instead of the real one
    Measure::TSimulation simulation;
    Measure::TEvdevConfig evdev;
    std::string settings; ///< --settings=FILE: the settings file (empty: the usual place)
};

/// The options, or an error message naming what is wrong.
struct TParsedOptions {
    std::optional<TOptions> options;
    std::string error;
};

/// Reads the arguments after the program's name.
TParsedOptions ParseOptions(std::span<const std::string_view> args);

/// The game port the options choose: the simulated one, or the real one through evdev.
std::unique_ptr<Measure::TJoystickService> MakeJoystickService(const TOptions& options);

/// Loads the settings the options name: the file of --settings=FILE, else the usual
/// place of the program named programName beside this executable (empty: this one).
void LoadSettings(const TOptions& options, std::string_view programName = {});

/// Writes what --help (the usage naming the settings file in use) or --version asks for to
/// standard output; returns the exit status, 0.
int AnswerHelpOrVersion(const TOptions& options, std::string_view version);

/// The usage text for --help and for a wrong option, naming the settings
/// file in use (empty: none could be chosen).
std::string Usage(const std::string& settingsFile = {});

} // namespace Pemla
