// Tests of the command line.
#include "Options.h"

#include <gtest/gtest.h>
#include <vector>

using Pemla::ParseOptions;

namespace {

Pemla::TParsedOptions Parse(std::vector<std::string_view> args) {
    return ParseOptions(args);
}

TEST(Options, NoneReadsTheRealGamePort) {
    const auto p = Parse({});
    ASSERT_TRUE(p.options);
    EXPECT_FALSE(p.options->simulate);
    EXPECT_EQ(p.options->evdev.paths[0], "");
}

TEST(Options, SimulationAndDevicesAreRead) {
    auto p = Parse({"--simulate"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->simulate);
    EXPECT_FALSE(p.options->simulation.fixed);

    p = Parse({"--simulate=25,40,-5,80.5"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_TRUE(p.options->simulation.fixed);
    EXPECT_EQ(p.options->simulation.celsius, (std::array<double, 4>{25, 40, -5, 80.5}));

    p = Parse({"--simulate-fail=2"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->simulate);
    EXPECT_EQ(p.options->simulation.failing, (std::array<bool, 2>{false, true}));

    p = Parse({"--joystick1=/dev/input/by-id/x-event-joystick", "--joystick2=/dev/input/event7"});
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.options->evdev.paths[0], "/dev/input/by-id/x-event-joystick");
    EXPECT_EQ(p.options->evdev.paths[1], "/dev/input/event7");

    p = Parse({"--settings=../my settings.INI", "--simulate"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->settings, "../my settings.INI");
    EXPECT_TRUE(p.options->simulate);
    EXPECT_EQ(Parse({}).options->settings, "");

    p = Parse({"--headless", "--settings=/etc/pemla/pemla.INI"});
    ASSERT_TRUE(p.options);
    EXPECT_TRUE(p.options->headless);
    EXPECT_EQ(p.options->settings, "/etc/pemla/pemla.INI");

    EXPECT_TRUE(Parse({"--help"}).options->help);
    EXPECT_TRUE(Parse({"--version"}).options->version);
}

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
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_FALSE(p.error.empty()) << args[0];
    }
}

} // namespace
