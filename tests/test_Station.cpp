// Tests of the station: its ticks and readouts, the report it hands over, the settings it
// takes back, and its own thread.
#include "FakePort.h"
#include "Station.h"
#include "SysfsTree.h"
#include "TempDir.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Alarms::TState;
using Clock = std::chrono::steady_clock;
using K = Measure::TReading::TKind;

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Measure::Valid = {};
        Measure::Samples = {};
        Measure::Primed = {};
        Measure::TickCount = 0;
        Measure::PrepareSampling();
        Measure::SetJoystickService(&port);
    }
    void TearDown() override { Measure::SetJoystickService(nullptr); }

    /// A station with settings, whose reports the test keeps.
    std::unique_ptr<Station::TStation> Make(Station::TSettings settings) {
        return std::make_unique<Station::TStation>(Station::TStation::TConfig{
            {dir.File("log"), {}, {}},
            {},
            std::move(settings),
            [this](const Station::TReport& report) { reports.push_back(report); }});
    }
    static Station::TSettings AllChannels() {
        Station::TSettings settings;
        for (auto& k : settings.channels)
            k = JoyInit::DefaultChannel(true);
        settings.log = false;
        return settings;
    }

    TempDir dir;
    TSettablePort port;
    std::vector<Station::TReport> reports;
};

TEST_F(StationTest, ReportsEverySixteenthTickWhatTheReadoutFoundAndJudged) {
    // Channel 1 reads 25 °C at its high limit, 2 has a calibration that gives no
    // temperature, 3 is off, and 4 is on joystick 2, which fails.
    Station::TSettings settings = AllChannels();
    settings.channels[1].Count1 = 0;
    settings.channels[2].Use = false;
    settings.limits[0].High = 25;
    port.failing[1] = true;
    const auto station = Make(settings);
    for (int tick = 1; tick <= 32; ++tick)
        EXPECT_EQ(station->Tick(), tick % 16 == 0) << tick;
    ASSERT_EQ(reports.size(), 2u);
    const Station::TReport& report = reports.back();
    EXPECT_EQ(report.readout.tick, 32);
    EXPECT_EQ(report.readout.title, "   25  ---  ??? \u00B0C");
    // A failed channel keeps its state (none yet) until its fifth failure in a row.
    EXPECT_EQ(report.states, (std::array{TState::High, TState::Unknown, TState::Off, TState::Off}));
    EXPECT_EQ(report.alarmLimits[0], 25);
    EXPECT_EQ(reports.front().changes.count, 1) << "high at the first readout";
    EXPECT_EQ(report.changes.count, 0) << "and no change at the second";
    EXPECT_EQ(station->LastReport().readout.title, report.readout.title);

    // The exports take it as plain data.
    const Export::TReadout out = Station::ExportOf(report, settings.limits);
    const auto& c = out.channels;
    EXPECT_TRUE(c[0].inUse);
    EXPECT_EQ(c[0].raw, 400000);
    ASSERT_TRUE(c[0].celsius);
    EXPECT_NEAR(*c[0].celsius, 25.0, 1e-9);
    EXPECT_EQ(c[0].alarm, TState::High);
    EXPECT_TRUE(c[0].hasLimits);
    EXPECT_TRUE(c[1].inUse);
    EXPECT_TRUE(c[1].raw); // the row shows its sum though there is no temperature
    EXPECT_FALSE(c[1].celsius);
    EXPECT_FALSE(c[1].hasLimits);
    EXPECT_EQ(c[2], Export::TChannel{});
    EXPECT_TRUE(c[3].inUse);
    EXPECT_FALSE(c[3].raw);
    EXPECT_FALSE(c[3].celsius);
    EXPECT_EQ(out.joystickUp, (std::array<bool, 2>{true, false}));
}

TEST_F(StationTest, TakesNewSettingsAtItsNextTickAndRunsTheAlarmCommand) {
    const auto station = Make(AllChannels());
    for (int i = 0; i < 16; ++i)
        station->Tick();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(station->WindowSum(0), 400000);
    EXPECT_EQ(reports.back().readout.title, "   25   25   25   25 \u00B0C");

    // Given from elsewhere: channel 2 off, a low limit above the temperature on 4, a command.
    Station::TSettings next = AllChannels();
    next.channels[1].Use = false;
    next.limits[3].Low = 30;
    next.alarmCommand = "/usr/bin/touch " + dir.File("ran-%c-%s");
    station->Apply(next);
    EXPECT_EQ(reports.size(), 1u) << "nothing happens before the tick";
    for (int i = 0; i < 16; ++i)
        station->Tick();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().readout.title, "   25   25   25 \u00B0C");
    EXPECT_EQ(reports.back().readout.channels[1].kind, K::Off);
    EXPECT_EQ(reports.back().states[3], TState::Low);
    ASSERT_EQ(reports.back().changes.count, 1);
    const std::string ran = dir.File("ran-4-low");
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(ran) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(ran)) << "the alarm command did not run";

    // A joystick that stops answering has no window sum to calibrate with.
    port.failing[0] = true;
    station->Tick();
    EXPECT_FALSE(station->WindowSum(0));
    EXPECT_FALSE(station->WindowSum(1));
    EXPECT_EQ(station->WindowSum(2), 400000);
}

/// A station whose sensors are those of a sysfs tree of the test's own.
class SensorStationTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        ::setenv("PEMLA_SYSFS", sysfs.Root().c_str(), 1);
        lm75 = sysfs.AddHwmon(3, Lm75, "lm75");
        TSysfs::SetInput(lm75, 1, "23456\n");
    }
    void TearDown() override {
        ::unsetenv("PEMLA_SYSFS");
        StationTest::TearDown();
    }
    /// One readout, after the sensor round the last one started has come back.
    const Station::TReport& Readout(Station::TStation& station) {
        EXPECT_TRUE(station.WaitSensorRound(std::chrono::seconds(5)));
        for (int i = 0; i < 16; ++i)
            station.Tick();
        return reports.back();
    }
    static constexpr const char* Lm75 = "platform/i2c-0/0-0048";
    TSysfs sysfs;
    std::filesystem::path lm75;
};

TEST_F(SensorStationTest, ASensorChannelsReadingFlowsThroughTheReadoutAndIsLostAsAJoystick) {
    // Channels 1 and 2 (all of joystick 1) read the LM75, 3 the game port, 4 a sensor that
    // is not there.
    Station::TSettings settings = AllChannels();
    settings.sources = {"hwmon:0-0048/temp1", " hwmon:0-0048/temp1 ", "gameport",
                        "hwmon:28-0316a2795aff/temp1"};
    settings.limits[0] = {20, 30};
    ::testing::internal::CaptureStderr();
    const auto station = Make(settings);
    const Station::TReport first = Readout(*station);
    EXPECT_EQ(first.readout.title, "   23   23   25  ??? \u00B0C");
    const Measure::TReading& c = first.readout.channels[0];
    EXPECT_EQ(c.kind, K::Value);
    EXPECT_DOUBLE_EQ(c.celsius, 23.456);
    EXPECT_EQ(c.raw, 23456);
    EXPECT_EQ(c.rawText, " 23456");
    EXPECT_EQ(first.readout.channels[3].kind, K::Failed);
    EXPECT_EQ(first.readout.channels[3].rawText, " ?????");
    EXPECT_EQ(first.readout.joystickUp, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(port.polls[0], 0) << "only sensor channels name joystick 1";
    EXPECT_EQ(port.polls[1], 16);
    EXPECT_FALSE(station->WindowSum(0)) << "nothing to calibrate";
    EXPECT_EQ(station->WindowSum(2), 400000);
    EXPECT_EQ(first.states[0], TState::Normal);
    EXPECT_EQ(first.sensorsTrouble,
              "cannot find hwmon:28-0316a2795aff/temp1 under " + sysfs.Root() +
                  "/class/hwmon: no such sensor now; check that it is connected and its driver "
                  "loaded, or choose another in \"Anturit\"");
    const Export::TReadout out = Station::ExportOf(first, settings.limits);
    EXPECT_EQ(out.channels[0].raw, 23456);
    ASSERT_TRUE(out.channels[0].celsius);
    EXPECT_DOUBLE_EQ(*out.channels[0].celsius, 23.456);

    // The LM75 gone after the next round has read it: that value at the next readout, then
    // "???" at each, and lost at the fifth in a row.
    ASSERT_TRUE(station->WaitSensorRound(std::chrono::seconds(5)));
    sysfs.RemoveHwmon(3, Lm75);
    EXPECT_EQ(Readout(*station).readout.channels[0].raw, 23456);
    std::vector<TState> states;
    for (int i = 0; i < 5; ++i) {
        const Station::TReport& report = Readout(*station);
        EXPECT_EQ(report.readout.channels[0].text, "???");
        states.push_back(report.states[0]);
    }
    EXPECT_EQ(states, (std::vector{TState::Normal, TState::Normal, TState::Normal, TState::Normal,
                                   TState::Lost}));
    EXPECT_NE(reports.back().sensorsTrouble.find("cannot find hwmon:0-0048/temp1"),
              std::string::npos)
        << reports.back().sensorsTrouble;

    // Back, under another hwmon number: its value at the next readout, and its trouble gone.
    TSysfs::SetInput(sysfs.AddHwmon(7, Lm75, "lm75"), 1, "-5000\n");
    Readout(*station); // the round under way when it came may have missed it
    const Station::TReport& back = Readout(*station);
    EXPECT_EQ(back.readout.channels[0].raw, -5000);
    EXPECT_EQ(back.states[0], TState::Low);
    EXPECT_EQ(back.sensorsTrouble.find("0-0048"), std::string::npos) << back.sensorsTrouble;
    EXPECT_NE(back.sensorsTrouble.find("28-0316a2795aff"), std::string::npos);

    // Each trouble was said once on standard error, though it stood for many readouts and
    // two channels.
    const std::string said = ::testing::internal::GetCapturedStderr();
    for (const char* sensor :
         {"cannot find hwmon:0-0048/temp1", "cannot find hwmon:28-0316a2795aff"}) {
        const std::size_t at = said.find(sensor);
        EXPECT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(sensor, at + 1), std::string::npos) << said;
    }

    // The game port again for all, handed over from elsewhere: joystick 1 is polled again.
    settings.sources = {};
    station->Apply(settings);
    station->Tick(); // takes them
    const Station::TReport& port1 = Readout(*station);
    EXPECT_EQ(port1.readout.title, "   25   25   25   25 \u00B0C");
    EXPECT_EQ(port1.readout.joystickUp, (std::array<bool, 2>{true, true}));
    EXPECT_EQ(port.polls[0], 17);
    EXPECT_EQ(port1.sensorsTrouble, "") << "no channel reads a sensor now";
}

TEST_F(StationTest, ItsThreadReadsOutOnTimeWhileTheOwnerWaitsForNothingButIt) {
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::pair<std::thread::id, Clock::time_point>> seen;
    Station::TStation station(
        {{dir.File("log"), {}, {}}, {}, AllChannels(), [&](const Station::TReport&) {
             const std::lock_guard lock(mutex);
             seen.emplace_back(std::this_thread::get_id(), Clock::now());
             reported.notify_one();
         }});
    const Clock::time_point start = Clock::now();
    {
        Station::TStationThread thread(station);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }))
            << "no readout in 5 s";
    } // ~TStationThread stops it at once, not at its next readout

    const Clock::time_point stopped = Clock::now();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].first, std::this_thread::get_id());
    const auto first =
        std::chrono::duration_cast<std::chrono::milliseconds>(seen[0].second - start);
    EXPECT_GE(first.count(), 1550) << "16 ticks of 100 ms";
    EXPECT_LE(first.count(), 2500);
    EXPECT_LE(
        std::chrono::duration_cast<std::chrono::milliseconds>(stopped - seen[0].second).count(),
        500);
}

} // namespace
