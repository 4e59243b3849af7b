// Tests of the command line, and of the platform chosen from the environment.
#include "Application.h"
#include "Options.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using Pemla::ParseOptions;

namespace {

// Takes the arguments by value so each test can pass a brace list of literals. The result carries
// `options`, which is tested for presence before use, and `error`, the text given when parsing
// fails.
Pemla::TParsedOptions Parse(std::vector<std::string_view> args) {
    return ParseOptions(args);
}

// With no arguments parsing succeeds, simulation stays off and the first joystick path is empty.
TEST(Options, NoneReadsTheRealGamePort) {
    const auto p = Parse({});
    ASSERT_TRUE(p.options);
    EXPECT_FALSE(p.options->simulate);
    EXPECT_EQ(p.options->evdev.paths[0], "");
}

// `p` is reassigned for each argument list, so every group of checks stands on its own.
TEST(Options, SimulationAndDevicesAreRead) {
    auto p = Parse({"--simulate"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->simulate);
    // A bare `--simulate` leaves `fixed` unset. With exactly four comma-separated numbers, `fixed`
    // is set and `celsius` holds them in the order given, negatives and fractions included.
    EXPECT_FALSE(p.options->simulation.fixed);

    p = Parse({"--simulate=25,40,-5,80.5"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_TRUE(p.options->simulation.fixed);
    EXPECT_EQ(p.options->simulation.celsius, (std::array<double, 4>{25, 40, -5, 80.5}));

    // `--simulate-fail=2` turns simulation on by itself and marks index 1 of `failing`: the number
    // counts channels from 1.
    p = Parse({"--simulate-fail=2"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->simulate);
    EXPECT_EQ(p.options->simulation.failing, (std::array<bool, 2>{false, true}));

    // Each `--joystickN` value lands verbatim in `paths[N-1]`.
    p = Parse({"--joystick1=/dev/input/by-id/x-event-joystick", "--joystick2=/dev/input/event7"});
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.options->evdev.paths[0], "/dev/input/by-id/x-event-joystick");
    EXPECT_EQ(p.options->evdev.paths[1], "/dev/input/event7");

    // The settings path is kept exactly as written, with its space, relative part and letter case,
    // and it may come before other options.
    p = Parse({"--settings=../my settings.INI", "--simulate"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->settings, "../my settings.INI");
    EXPECT_TRUE(p.options->simulate);
    EXPECT_EQ(Parse({}).options->settings, "");

    p = Parse({"--headless", "--settings=/etc/pemla/pemla.INI"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->headless);
    EXPECT_EQ(p.options->settings, "/etc/pemla/pemla.INI");

    // `--help` and `--version` each parse to options with their own flag set.
    EXPECT_TRUE(Parse({"--help"}).options->help);
    EXPECT_TRUE(Parse({"--version"}).options->version);
}

// Every list here must yield no options and a non-empty reason. The list covers unknown or
// unprefixed words, empty values, three or five temperatures, an empty, non-numeric, NaN or -300
// reading, a trailing comma, a third channel to fail, joystick 3, a joystick given together with
// simulation, and `--settings` with no value.
TEST(Options, WrongOnesAreRefusedWithAReason) {
    const std::vector<std::vector<std::string_view>> wrong = {
        {"--bogus"},
        {"-x"},
        {"simulate"},
        {"--simulate="},
        {"--simulate=25,40,-5"},
        {"--simulate=25,40,-5,80,1"},
        {"--simulate=25,40,,80"},
        {"--simulate=25,40,x,80"},
        {"--simulate=25,40,-300,80"},
        {"--simulate=25,40,nan,80"},
        {"--simulate=25,40,-5,80,"},
        {"--simulate-fail=3"},
        {"--simulate-fail"},
        {"--joystick1="},
        {"--joystick3=/dev/x"},
        {"--simulate", "--joystick1=/dev/input/event3"},
        {"--settings="},
        {"--settings"},
    };
    for (const auto& args : wrong) {
        const auto p = Parse(args);
        // Only the first argument is printed, which is enough to tell these cases apart.
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_FALSE(p.error.empty()) << args[0];
    }
}

} // namespace

// In a Wayland session with an X server beside it, X11 (Wayland should the X
// server not answer); otherwise, or where the user named a platform, Qt's choice.
TEST(Options, WaylandSessionsRunOnXWaylandUnlessAsked) {
    // `environment` stands in for the process environment, `args` for the command line. `platform`
    // is the string expected back, where an empty one means no preference.
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string_view> args;
        std::string_view platform;
    };
    const std::vector<Case> cases = {
        {"GNOME on Wayland",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
         {},
         "xcb;wayland"},
        {"session type only",
         {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
         {},
         "xcb;wayland"},
        {"no XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, ""},
        {"empty DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, {}, ""},
        {"X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, {}, ""},
        {"asked by variable",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
         {},
         ""},
        {"asked by option",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
         {"--simulate", "-platform", "wayland"},
         ""},
        {"asked with =", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, {"-platform=wayland"}, ""},
        {"nothing at all", {}, {}, ""},
    };
    // The lookup lambda captures nothing, so it reaches the current case's map through this
    // function-local static, reassigned before each call.
    for (const Case& c : cases) {
        static const std::map<std::string, std::string>* environment = nullptr;
        environment = &c.environment;
        const char* platform =
            Pemla::PreferredPlatform(c.args, [](const char* name) -> const char* {
                const auto found = environment->find(name);
                // An unset variable gives nullptr, as getenv does. A variable set to empty gives
                // "", which the "empty DISPLAY" case expects to count as no X server.
                return found == environment->end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(std::string_view(platform), c.platform) << c.name;
    }
}
