// Tests of the sampling tick, the window sums, the readout and the joystick services.
#include "FakePort.h"
#include "JoyInit.h"
#include "Measure.h"
#include "TempDir.h"
#include "UniqueFd.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Measure {
// Failure messages name a trouble by its number.
void PrintTo(TPortTrouble situation, std::ostream* os) {
    *os << "trouble " << static_cast<int>(situation);
}
} // namespace Measure

using namespace Measure;
using JoyInit::Kanavat;

namespace {

/// Records what the readout's rows and title show.
class TFakeView : public TRowView {
public:
    // The readout writes rows only while this is true; a test clears live to check that the title
    // is still built while the rows stay untouched.
    bool RowsLive() const override { return live; }
    // A test sets typing[i] to stand for a user editing row i; the readout then keeps that edit's
    // value unless the channel fails.
    bool EditBeingTyped(int i) const override { return typing[i]; }
    void SetPanelCaption(int i, std::string_view t) override { panel[i] = t; }
    void SetEditText(int i, std::string_view t) override { edit[i] = t; }
    // Starts true, so rows are written unless a test says otherwise.
    bool live = true;
    std::array<bool, 4> typing{};
    std::array<std::string, 4> panel, edit;
    // Starts as "Pemla" so a test can tell whether any readout has set the title yet: it still
    // reads so after 15 ticks.
    std::string title = "Pemla";
};

// Fixture that drives the shared sampling state (Valid, Samples, Primed, TickCount, Kanavat)
// through the settable fake port, the same way the program does.
class Sampling : public ::testing::Test {
protected:
    // The sampling state is global and outlives a test, so each test starts by zeroing it. Each
    // channel is then reset to DefaultChannel(false) and UpdateJoyUse is run, PrepareSampling
    // binds the axes, and only then is the port installed as the service.
    void SetUp() override {
        Valid = {};
        Samples = {};
        Primed = {};
        TickCount = 0;
        for (auto& k : Kanavat)
            k = JoyInit::DefaultChannel(false);
        JoyInit::UpdateJoyUse();
        PrepareSampling();
        SetJoystickService(&port);
    }
    // The port is a member and dies with the fixture, so the service pointer is cleared before a
    // later test could poll it.
    void TearDown() override { SetJoystickService(nullptr); }
    // Channels are numbered from 0. UpdateJoyUse has to run after any change of Use, as every test
    // here does, so that the set of polled joysticks follows it.
    void Use(std::initializer_list<int> channels) {
        for (int i : channels)
            Kanavat[i].Use = true;
        JoyInit::UpdateJoyUse();
    }
    /// Runs n ticks, doing the readout where it falls due; returns how many.
    int Ticks(int n) {
        // The helper stands in for the program's timer: every tick samples, and a due readout is
        // also shown on the fake view.
        int readouts = 0;
        for (int t = 0; t < n; ++t)
            if (SampleTick(Kanavat)) {
                last = Readout(Kanavat);
                ShowRows(last, view);
                // ShowRows fills only the rows, so the title is copied over by hand.
                view.title = last.title;
                ++readouts;
            }
        return readouts;
    }
    // The fake port is installed as the joystick service in SetUp.
    TSettablePort port;
    TFakeView view;
    TReadout last; ///< the last readout
};

// Axes are bound joystick by joystick, X before Y. So channels 0 and 1 come from joystick 1 and
// channels 2 and 3 from joystick 2.
TEST_F(Sampling, PrepareBindsTheAxesInPollOrder) {
    using namespace detail;
    EXPECT_EQ(AxisPtr[0], &JoyInfo1.dwXpos);
    EXPECT_EQ(AxisPtr[1], &JoyInfo1.dwYpos);
    EXPECT_EQ(AxisPtr[2], &JoyInfo2.dwXpos);
    EXPECT_EQ(AxisPtr[3], &JoyInfo2.dwYpos);
}

TEST_F(Sampling, EachAxisFeedsItsChannelInPollOrder) {
    Use({0, 1, 2, 3});
    // 0xFFFFFFFF lands in the ring as -1.
    port.raw = {11, 22, 33, 0xFFFFFFFFu}; // a raw position is read as signed
    SampleTick(Kanavat);
    // One tick polls each joystick that has a channel in use once, joystick 1 (id 0) first.
    EXPECT_EQ(port.calls, (std::vector<unsigned>{0, 1}));
    // TickCount was 0 before this tick, so the reading goes to slot 0.
    EXPECT_EQ(Samples[0][0], 11);
    EXPECT_EQ(Samples[1][0], 22);
    EXPECT_EQ(Samples[2][0], 33);
    EXPECT_EQ(Samples[3][0], -1);
    EXPECT_EQ(TickCount, 1);
}

// A channel's first good reading is copied into all 32 slots. That makes the first readout at tick
// 16 a full-window sum rather than 1/32 of one.
TEST_F(Sampling, FirstReadingFillsTheRingSoTheFirstReadoutIsAWholeWindow) {
    Use({0, 2});
    // Ids 0 and 1 stand for joystick 1 and joystick 2, so channel 2 misses ticks 1 and 2.
    port.failing[1] = true;          // joystick 2 answers from tick 3 on
    port.raw = {12500, 0, 11000, 0}; // 32 of these: 400000 (25 °C) and 352000
    EXPECT_EQ(Ticks(2), 0);
    EXPECT_EQ(SumSamples(Samples[0], RingSize), 400000) << "after one reading";
    // Joystick 2 has not answered yet, so its ring is still all zero.
    EXPECT_EQ(SumSamples(Samples[2], RingSize), 0) << "a failed poll is no reading";
    port.failing[1] = false;
    // 2 + 13 = 15 ticks, one short of the first readout.
    EXPECT_EQ(Ticks(13), 0);
    EXPECT_EQ(view.title, "Pemla");
    EXPECT_EQ(Ticks(1), 1);
    EXPECT_EQ(view.panel[0], " 400000");
    // Joystick 2 first answered at tick 3, and that reading filled its ring too: 32 × 11000 =
    // 352000.
    EXPECT_EQ(view.panel[2], " 352000");
    // The title opens with channel 0's whole degrees, padded to width 3 and preceded by two
    // spaces.
    EXPECT_EQ(view.title.substr(0, 5), "   25");
    // Later readings take one slot each, as before.
    port.raw[0] = 25000;
    // Ticks 17 to 32 replace 16 slots: 16 × 12500 + 16 × 25000 = 200000 + 400000 = 600000.
    Ticks(16);
    EXPECT_EQ(view.panel[0], " 600000");
}

// A channel switched off and on again keeps its ring and is not filled again from its next
// reading.
TEST_F(Sampling, ChannelSwitchedOnAgainReusesItsRing) {
    Use({0});
    port.raw[0] = 12500;
    // 32 ticks put 12500 in every slot.
    Ticks(32);
    Kanavat[0].Use = false;
    JoyInit::UpdateJoyUse();
    port.raw[0] = 25000;
    // While channel 0 is off, these 16 ticks store nothing in its ring, even though the raw value
    // changed.
    Ticks(16);
    Kanavat[0].Use = true;
    JoyInit::UpdateJoyUse();
    // The one tick after switching back on adds a single reading: 31 × 12500 + 25000 = 412500.
    Ticks(1);
    // One new reading beside 31 old ones, not a ring refilled.
    EXPECT_EQ(SumSamples(Samples[0], RingSize), 31 * 12500 + 25000);
}

// Only channel 2 is used, so only joystick id 1 is polled. One answer makes both of its axes
// valid.
TEST_F(Sampling, UnusedJoystickIsNotPolledAndKeepsItsValidity) {
    Use({2});
    Ticks(3);
    EXPECT_EQ(port.calls, (std::vector<unsigned>{1, 1, 1}));
    // These flags were cleared in SetUp, and joystick 1 is never polled here.
    EXPECT_FALSE(Valid[0]);
    EXPECT_FALSE(Valid[1]);
    EXPECT_TRUE(Valid[2]);
    EXPECT_TRUE(Valid[3]);
    // Switching joystick 2 off freezes its flags at their last value.
    port.failing[1] = true;
    // The port would fail now, but with no channel in use the joystick is not polled, so Valid[2]
    // keeps its true value.
    Kanavat[2].Use = false;
    JoyInit::UpdateJoyUse();
    Ticks(1);
    EXPECT_TRUE(Valid[2]);
}

// At t = 5 joystick 1 fails. Both of its axes go invalid for that tick only, and slot 5 keeps what
// the first reading put there, while joystick 2 goes on as before.
TEST_F(Sampling, FailedPollLeavesThatSlotStale) {
    Use({0, 2});
    // TickCount starts at 0, so tick t writes slot t.
    for (int t = 0; t < 32; ++t) {
        port.raw[0] = 100u + t;
        port.raw[2] = 200u + t;
        port.failing[0] = (t == 5);
        SampleTick(Kanavat);
        EXPECT_EQ(Valid[0], t != 5);
        EXPECT_EQ(Valid[1], t != 5);
        EXPECT_TRUE(Valid[2]);
    }
    EXPECT_EQ(Samples[0][4], 104);
    EXPECT_EQ(Samples[0][5], 100); // left from the first reading, which filled the ring
    EXPECT_EQ(Samples[0][6], 106);
    EXPECT_EQ(Samples[2][5], 205);
}

// TickCount starts 40 below the largest int32, so 100 ticks cross the wrap. Counted as unsigned,
// 2^31 is a multiple of both 16 and 32. So the slot goes on from 31 to 0, and readouts stay on
// multiples of 16 across the wrap.
TEST_F(Sampling, TickCounterWrapsWithoutLosingTheRhythmOrTheRing) {
    Use({0});
    TickCount = std::numeric_limits<std::int32_t>::max() - 40;
    std::vector<std::uint32_t> readoutTicks;
    for (int t = 0; t < 100; ++t) {
        port.raw[0] = static_cast<std::uint32_t>(t);
        // The count before the tick picks the slot, and the count after it is the tick a readout
        // is reported for.
        const std::uint32_t before = static_cast<std::uint32_t>(TickCount);
        if (SampleTick(Kanavat)) readoutTicks.push_back(before + 1);
        // Every slot a tick writes must be in 0..31, even with TickCount negative as an int32.
        EXPECT_EQ(Samples[0][before % 32], t); // slot within 0..31 every tick
    }
    ASSERT_FALSE(readoutTicks.empty());
    // Each readout falls on a multiple of 16, and consecutive readouts are exactly 16 ticks apart.
    for (std::size_t i = 0; i < readoutTicks.size(); ++i) {
        EXPECT_EQ(readoutTicks[i] % 16, 0u);
        if (i > 0) {
            EXPECT_EQ(readoutTicks[i] - readoutTicks[i - 1], 16u);
        }
    }
}

// Only the first n elements are added. The sum wraps modulo 2^32 as an int32 rather than
// saturating: 32 × (2^31 − 1) = 2^36 − 32, which leaves −32.
TEST(SumSamples, AddsTheFirstNAndWrapsAt32Bits) {
    TRing ring{};
    ring.fill(1);
    EXPECT_EQ(SumSamples(ring, 32), 32);
    // With n = 5, only the first five slots count.
    EXPECT_EQ(SumSamples(ring, 5), 5);
    ring.fill(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SumSamples(ring, 32), -32); // 32 * (2^31 - 1) modulo 2^32
}

// Halves round away from zero, so 22.5 gives 23 and −22.5 gives −23. Results are right-aligned to
// width 3, and longer numbers are kept whole. A negative value that rounds to zero keeps its sign,
// so −0.3 gives " -0".
TEST(FormatTemp, RoundsHalfAwayFromZeroAndPadsToThree) {
    struct Case {
        long double celsius;
        const char* text;
    };
    const Case cases[] = {
        {25.4L, " 25"},
        {7, "  7"},
        {-5, " -5"},
        {104.6L, "105"},
        {1000, "1000"},
        {22.5L, " 23"},
        {-22.5L, "-23"},
        {-0.3L, " -0"},
        {-0.5L, " -1"},
        {0, "  0"},
        {0.49L, "  0"},
        {-99.5L, "-100"},
        {419.4L, "419"},
        {-273, "-273"},
        {1e12L, "1000000000000"},
        {-1e12L, "-1000000000000"},
        {999999999999999999.4L, "999999999999999999"},
        {-999999999999999999.0L, "-999999999999999999"},
        {1e18L, "1000000000000000000"},
        {-12345678901234567890.0L, "-12345678901234567890"},
        {29.5L - 1e-17L, " 29"}, // the nearest double is 29.5
    };
    // Each case checks the text and, separately, the whole number that WholeDegrees gives for the
    // same input.
    for (const Case& c : cases) {
        EXPECT_EQ(FormatTemp(c.celsius), c.text) << (double)c.celsius;
        // The number the alarms judge is the one the row shows, within int64's range.
        const std::int64_t shown = WholeDegrees(c.celsius);
        // From 9e18 up, the text keeps every digit while WholeDegrees saturates at the int64 limit
        // of that sign. The −12345678901234567890 case gives int64 min.
        if (std::fabs(c.celsius) < 9e18L)
            EXPECT_EQ(shown, std::stoll(c.text)) << (double)c.celsius;
        else
            EXPECT_EQ(shown, c.celsius < 0 ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int64_t>::max());
    }
    // NaN gives 0 whole degrees.
    EXPECT_EQ(WholeDegrees(NAN), 0);
    // The largest finite value still gives digits, not garbage.
    const std::string huge = FormatTemp(std::numeric_limits<long double>::max());
    // The largest long double has 4933 digits. It must come out as the unknown text or as digits
    // only, with no sign or exponent.
    EXPECT_TRUE(huge == UnknownText || huge.find_first_not_of("0123456789") == std::string::npos)
        << huge;
}

// Channel 0 shows the 32-slot sum and 25 °C. Channel 2, on the failing joystick 2, shows question
// marks in its title field, its panel and its edit.
TEST_F(Sampling, ReadoutShowsEachChannelInUse) {
    Use({0, 2});
    port.raw = {12500, 0, 0, 0}; // 400000: 25 °C
    port.failing[1] = true;
    Ticks(32);
    EXPECT_EQ(view.title, "   25  ??? \u00B0C");
    EXPECT_EQ(view.panel[0], " 400000");
    EXPECT_EQ(view.edit[0], " 25");
    EXPECT_EQ(view.panel[2], " ?????");
    EXPECT_EQ(view.edit[2], "???");
    // Channel 1 is out of use, so its row is never written.
    EXPECT_EQ(view.panel[1], ""); // out of use: untouched
}

// Channel 0 is a Value. Channel 1 is Unknown: its calibration gives no temperature, yet its raw
// sum is kept. Channel 2 is Failed and has no raw sum. Channel 3 is Off.
TEST_F(Sampling, ReadoutRecordsWhatItFoundOnEachChannel) {
    using K = TReading::TKind;
    Use({0, 1, 2});
    port.raw = {12500, 12500, 12500, 12500};
    // With Count1 at 0, ComputeTemp gives no temperature, so the channel shows "---".
    Kanavat[1].Count1 = 0;  // no temperature
    port.failing[1] = true; // joystick 2: channels 3 and 4
    Ticks(32);
    EXPECT_EQ(last.channels[0].kind, K::Value);
    EXPECT_DOUBLE_EQ(last.channels[0].celsius, 25.0);
    EXPECT_EQ(last.channels[0].degrees, 25);
    EXPECT_EQ(last.channels[1].kind, K::Unknown);
    EXPECT_EQ(last.channels[2].kind, K::Failed);
    EXPECT_EQ(last.channels[3].kind, K::Off);
    // Each with the texts it is shown by and the raw figure beside them.
    EXPECT_EQ(last.channels[0].text, " 25");
    EXPECT_EQ(last.channels[0].raw, 400000);
    EXPECT_EQ(last.channels[0].rawText, " 400000");
    EXPECT_EQ(last.channels[1].text, "---");
    EXPECT_EQ(last.channels[1].raw, 400000);
    EXPECT_EQ(last.channels[2].text, "???");
    // A failed channel has no raw figure at all, not a zero.
    EXPECT_FALSE(last.channels[2].raw);
    EXPECT_EQ(last.channels[2].rawText, " ?????");
    EXPECT_TRUE(last.channels[3].text.empty());
    EXPECT_EQ(last.title, "   25  ---  ??? \u00B0C");
    // joystickUp holds one flag per joystick: joystick 1 answered and joystick 2 failed.
    EXPECT_EQ(last.joystickUp, (std::array<bool, 2>{true, false}));
    // tick is the TickCount at the readout, here the 32nd tick.
    EXPECT_EQ(last.tick, 32);
    // A channel switched off is off at the next readout, not its old value.
    Kanavat[0].Use = false;
    JoyInit::UpdateJoyUse();
    Ticks(16);
    EXPECT_EQ(last.channels[0].kind, K::Off);
}

// Channels with a sensor reading of a kind drop out of the sampling table. A default
// Sensors::TReading leaves its channel on the game port, and a channel out of use stays off
// whatever its sensor says.
TEST_F(Sampling, SensorChannelsReadTheirSensorAndTheJoystickOnlyTheyNameIsNotPolled) {
    using K = TReading::TKind;
    using S = Sensors::TReading::TKind;
    // Channels 1 and 2 (joystick 1) read sensors, 3 the game port, 4 a sensor while off.
    Use({0, 1, 2});
    // Entry 0 is a value in millidegrees and entry 1 a failed sensor. Entry 2 is a default
    // reading, so channel 3 reads the game port. Entry 3 has a value, but channel 4 is off.
    const TSensorReadings sensors = {Sensors::TReading{S::Value, 23456},
                                     Sensors::TReading{S::Failed}, Sensors::TReading{},
                                     Sensors::TReading{S::Value, 99000}};
    const TChannelTable sampled = SamplingTable(Kanavat, sensors);
    EXPECT_EQ((std::array{sampled[0].Use, sampled[1].Use, sampled[2].Use, sampled[3].Use}),
              (std::array{false, false, true, false}));
    // Joystick 1 answered before the channels turned to sensors: it is not polled now, and a
    // readout does not call it up on the strength of that old answer.
    SampleTick(Kanavat);
    ASSERT_TRUE(Valid[0]);
    port.calls.clear();
    // With the sampled table, only joystick id 1 is polled, once per tick.
    for (int t = 0; t < 15; ++t)
        SampleTick(sampled);
    EXPECT_EQ(port.calls, std::vector<unsigned>(15, 1u));
    // joystickUp for joystick 1 is false even though Valid[0] is still true from the earlier tick.
    last = Readout(Kanavat, sensors);
    EXPECT_EQ(last.joystickUp, (std::array<bool, 2>{false, true}));

    EXPECT_EQ(last.channels[0].kind, K::Value);
    // 23456 millidegrees gives 23.456 °C, shown as 23, while the raw figure is the millidegrees.
    EXPECT_DOUBLE_EQ(last.channels[0].celsius, 23.456);
    EXPECT_EQ(last.channels[0].degrees, 23);
    EXPECT_EQ(last.channels[0].raw, 23456);
    EXPECT_EQ(last.channels[0].text, " 23");
    EXPECT_EQ(last.channels[0].rawText, " 23456");
    EXPECT_EQ(last.channels[1].kind, K::Failed);
    EXPECT_EQ(last.channels[1].text, "???");
    EXPECT_EQ(last.channels[1].rawText, " ?????");
    EXPECT_FALSE(last.channels[1].raw);
    EXPECT_EQ(last.channels[2].kind, K::Value) << "the game port's";
    // Channel 2's ring was filled by the first poll: 32 × 12500 = 400000.
    EXPECT_EQ(last.channels[2].raw, 400000);
    EXPECT_EQ(last.channels[3].kind, K::Off);
    EXPECT_EQ(last.title, "   23  ???   25 \u00B0C");

    // Below zero and beyond what a game port gives, the figures as read.
    struct TCase {
        std::int32_t millidegrees;
        const char* text;
        const char* rawText;
        std::int64_t degrees;
    };
    // −1500 gives −1.5, which rounds away to −2. −499 gives −0.499: the text " -0" and 0 degrees.
    // int32 min gives −2147483.648, which rounds to −2147484.
    for (const TCase& c :
         {TCase{-1500, " -2", " -1500", -2}, TCase{-499, " -0", " -499", 0},
          TCase{125000, "125", " 125000", 125},
          TCase{std::numeric_limits<std::int32_t>::min(), "-2147484", " -2147483648", -2147484}}) {
        // Only the first sensor entry is given, and channel 0 is the one checked.
        const TReadout r = Readout(Kanavat, {Sensors::TReading{S::Value, c.millidegrees}});
        EXPECT_EQ(r.channels[0].text, c.text) << c.millidegrees;
        EXPECT_EQ(r.channels[0].rawText, c.rawText) << c.millidegrees;
        EXPECT_EQ(r.channels[0].degrees, c.degrees) << c.millidegrees;
        EXPECT_EQ(r.channels[0].raw, c.millidegrees);
    }
}

// With no channel in use, the title is just the unit and no joystick is polled.
TEST_F(Sampling, ReadoutWithNoChannelGivesJustTheUnit) {
    Ticks(16);
    EXPECT_EQ(view.title, " \u00B0C");
    EXPECT_TRUE(port.calls.empty());
}

// Rows stay untouched while the window is not live, but the title is still built.
TEST_F(Sampling, ReadoutLeavesRowsAloneUntilTheWindowIsLive) {
    Use({0});
    port.raw[0] = 12500;
    view.live = false;
    Ticks(32);
    EXPECT_EQ(view.title, "   25 \u00B0C");
    EXPECT_EQ(view.panel[0], "");
    EXPECT_EQ(view.edit[0], "");
}

// An edit being typed keeps its text while the channel reads a value, but the panel sum is still
// refreshed.
TEST_F(Sampling, ReadoutLeavesAnEditBeingTypedButNotAFailure) {
    Use({0, 1});
    port.raw[0] = 12500;
    port.raw[1] = 12500;
    view.typing[0] = true;
    view.edit[0] = "31";
    Ticks(32);
    EXPECT_EQ(view.edit[0], "31");
    EXPECT_EQ(view.panel[0], " 400000"); // the live sum goes on
    port.failing[0] = true;
    Ticks(16);
    EXPECT_EQ(view.edit[0], "???");
}

// A calibration that gives no temperature shows "---" in the title and the edit, but the panel
// still shows the raw sum.
TEST_F(Sampling, ReadoutSaysSoWhereTheCalibrationGivesNoTemperature) {
    Use({0});
    Kanavat[0].Count1 = 0;
    port.raw[0] = 12500;
    Ticks(32);
    EXPECT_EQ(view.title, "  --- \u00B0C");
    EXPECT_EQ(view.edit[0], "---");
    EXPECT_EQ(view.panel[0], " 400000");
    EXPECT_EQ(last.channels[0].kind, TReading::TKind::Unknown);
    EXPECT_EQ(last.channels[0].raw, 400000);
}

// A channel switched off drops out of the title. Its ring is not written while off, even though
// its raw value changes.
TEST_F(Sampling, SwitchedOffChannelDropsOutButKeepsItsRing) {
    Use({0, 1});
    port.raw[0] = 12500;
    port.raw[1] = 12500;
    Ticks(32);
    EXPECT_EQ(view.title, "   25   25 \u00B0C");
    // This is a copy of the ring, compared after the channel has been off for a readout.
    const TRing kept = Samples[1];
    Kanavat[1].Use = false;
    JoyInit::UpdateJoyUse();
    port.raw[1] = 1;
    Ticks(16);
    EXPECT_EQ(view.title, "   25 \u00B0C");
    EXPECT_EQ(Samples[1], kept);
}

TEST_F(Sampling, SimulatedPortReadsBackItsTemperatures) {
    TSimulation sim;
    sim.fixed = true;
    sim.celsius = {25, 40, -5, 80};
    auto service = MakeSimulatedService(sim);
    SetJoystickService(service.get());
    Use({0, 1, 2, 3});
    Ticks(48);
    EXPECT_EQ(view.title, "   25   40   -5   80 \u00B0C");
    for (int i = 0; i < 4; ++i) {
        // Summing the whole ring gives the same window the readout judges.
        const auto t = JoyInit::ComputeTemp(Kanavat[i], SumSamples(Samples[i], RingSize));
        ASSERT_TRUE(t.Celsius);
        EXPECT_NEAR(*t.Celsius, sim.celsius[i], 0.01) << i;
    }
    // Decimals too, over any 32 polls in a row.
    sim.celsius = {21.7, -12.3, 0.4, 55.5};
    // The 45 ticks that follow are more than 32, so every slot now holds a poll of the new
    // service.
    auto decimals = MakeSimulatedService(sim);
    SetJoystickService(decimals.get());
    Ticks(45);
    for (int i = 0; i < 4; ++i) {
        const auto t = JoyInit::ComputeTemp(Kanavat[i], SumSamples(Samples[i], RingSize));
        EXPECT_NEAR(*t.Celsius, sim.celsius[i], 0.01) << i;
    }
}

// sim.failing goes by joystick: joystick 2 fails, so channel 3 on it is invalid while channel 0 on
// joystick 1 is valid.
TEST_F(Sampling, SimulatedJoystickCanFail) {
    TSimulation sim;
    sim.failing = {false, true};
    auto service = MakeSimulatedService(sim);
    SetJoystickService(service.get());
    Use({0, 3});
    Ticks(32);
    EXPECT_TRUE(Valid[0]);
    EXPECT_FALSE(Valid[3]);
    // The default drift stays near room temperature.
    const auto t = JoyInit::ComputeTemp(Kanavat[0], SumSamples(Samples[0], RingSize));
    ASSERT_TRUE(t.Celsius);
    EXPECT_GT(*t.Celsius, 15);
    EXPECT_LT(*t.Celsius, 32);
}

// Runs 6000 / 32 + 1 = 188 windows of 32 ticks, 6016 ticks in all, which the test comment counts
// as a full cycle. It records each channel's lowest and highest window temperature and the largest
// change between consecutive windows.
TEST_F(Sampling, SimulatedDriftSwingsSmoothlyNearRoomTemperature) {
    auto service = MakeSimulatedService(TSimulation{});
    SetJoystickService(service.get());
    Use({0, 1, 2, 3});
    std::array<long double, 4> low, high, step{};
    low.fill(1000);
    high.fill(-1000);
    std::array<long double, 4> last{};
    for (int window = 0; window < 6000 / 32 + 1; ++window) {
        Ticks(32);
        for (int i = 0; i < 4; ++i) {
            const auto t = JoyInit::ComputeTemp(Kanavat[i], SumSamples(Samples[i], RingSize));
            ASSERT_TRUE(t.Celsius);
            low[i] = std::min(low[i], *t.Celsius);
            high[i] = std::max(high[i], *t.Celsius);
            // The first window has no window before it to compare with.
            if (window > 0) step[i] = std::max(step[i], std::fabs(*t.Celsius - last[i]));
            last[i] = *t.Celsius;
        }
    }
    for (int i = 0; i < 4; ++i) {
        // A full cycle: 22 °C plus the axis number, give or take 2 °C and the noise.
        EXPECT_NEAR(low[i], 20 + i, 0.2) << i;
        EXPECT_NEAR(high[i], 24 + i, 0.2) << i;
        EXPECT_LT(step[i], 0.35) << i; // no jumps from one window to the next
    }
}

// With no sysfs or dev folders every poll fails, id 2 included. The explicit paths also fail:
// /dev/null is not an event device, and the second path does not exist.
TEST(EvdevService, MissingGamePortFails) {
    TEvdevConfig config;
    config.sysfsRoot = "/nonexistent-sysfs";
    config.devRoot = "/nonexistent-dev";
    auto service = MakeEvdevService(config);
    TJoyInfo info;
    EXPECT_NE(service->GetPosEx(0, info), JOYERR_NOERROR);
    EXPECT_NE(service->GetPosEx(1, info), JOYERR_NOERROR);
    EXPECT_NE(service->GetPosEx(2, info), JOYERR_NOERROR);
    config.paths = {"/dev/null", "/nonexistent"}; // not an event device; missing
    auto explicitPaths = MakeEvdevService(config);
    EXPECT_NE(explicitPaths->GetPosEx(0, info), JOYERR_NOERROR);
    EXPECT_NE(explicitPaths->GetPosEx(1, info), JOYERR_NOERROR);
}

// ---------------------------------------------------------------- the evdev service's troubles

/// One trouble as the evdev service told it to its sink.
struct TTold {
    // situation, joystick and text are what the service passes to the sink.
    TPortTrouble situation;
    unsigned joystick;
    std::string text;
    // The defaulted equality lets whole vectors of troubles be compared in one check.
    friend bool operator==(const TTold&, const TTold&) = default;
};

// Prints a TTold for gtest's failure messages, using the PrintTo for troubles above.
void PrintTo(const TTold& t, std::ostream* os) {
    *os << "{";
    PrintTo(t.situation, os);
    *os << ", joystick " << t.joystick << ", \"" << t.text << "\"}";
}

/// What a run of polls came to: the troubles told, and how many polls did not try to open.
struct TPolls {
    // told is every trouble the sink received, in order.
    std::vector<TTold> told;
    // untried counts polls that answered anything other than JOYERR_UNPLUGGED.
    int untried = 0;
};

/// Sysfs and dev folders in a scratch folder, laid out as the evdev service looks for
/// joysticks in them.
class TDeviceTree {
public:
    // Creates sys/class/input and dev/input under the scratch folder.
    TDeviceTree() {
        std::filesystem::create_directories(dir.Path() / "sys/class/input");
        std::filesystem::create_directories(dir.Path() / "dev/input");
    }
    /// Says in sysfs that /dev/input/jsN is the device with the event node name.
    void Joystick(unsigned n, const std::string& name) const {
        std::filesystem::create_directories(dir.Path() / "sys/class/input" /
                                            ("js" + std::to_string(n)) / "device" / name);
    }
    /// Makes a plain file at path (inside the tree) with that mode.
    void PlainFile(const std::string& path, mode_t mode) const {
        // The file is made empty first; a failed chmod throws so that a broken setup stops the
        // test.
        WriteText(dir.File(path), "");
        if (::chmod(dir.File(path).c_str(), mode) != 0)
            throw std::runtime_error("cannot chmod " + dir.File(path));
    }
    /// text with each "@" replaced by the tree's folder.
    std::string At(const std::string& text) const {
        // For example, "@/wrong" becomes the scratch folder's path followed by "/wrong".
        std::string out;
        for (const char c : text)
            out += c == '@' ? dir.Path().string() : std::string(1, c);
        return out;
    }
    /// A service's settings for this tree and the given paths ("@": the tree's folder); the
    /// troubles it tells are kept in told.
    TEvdevConfig Config(const std::array<std::string, 2>& paths) {
        TEvdevConfig config;
        config.sysfsRoot = dir.File("sys");
        config.devRoot = dir.File("dev");
        for (std::size_t i = 0; i < paths.size(); ++i)
            config.paths[i] = At(paths[i]);
        config.troubleSink = [this](TPortTrouble situation, unsigned joystick,
                                    const std::string& text) {
            told.push_back({situation, joystick, text});
        };
        return config;
    }
    /// Polls joystick id just after a node came in the device folder, so that a closed port
    /// tries to open again at once rather than a second later.
    std::uint32_t Poll(TJoystickService& service, unsigned id) {
        // Each poke gets a new name, poke0, poke1 and so on, so every poll follows the arrival of
        // a new node in the device folder.
        WriteText(dir.File("dev/input/poke" + std::to_string(pokes_++)), "");
        TJoyInfo info;
        return service.GetPosEx(id, info);
    }
    /// Polls both joysticks round after round, each poll a new attempt to open.
    TPolls PollRounds(const std::array<std::string, 2>& paths, int rounds = 5) {
        // A new service per call, with the tree's sink; troubles from earlier calls stay in told.
        auto service = MakeEvdevService(Config(paths));
        TPolls result;
        for (int round = 0; round < rounds; ++round)
            for (unsigned id = 0; id < 2; ++id)
                if (Poll(*service, id) != JOYERR_UNPLUGGED) ++result.untried;
        result.told = told;
        return result;
    }

    TempDir dir;
    std::vector<TTold> told;

private:
    // Counts pokes so that every poke file has a new name.
    int pokes_ = 0;
};

// Over five rounds, each trouble must be told once only. When both joysticks come to the same
// device, one text names both joysticks and is told under joystick 0.
TEST(EvdevService, EachTroubleIsToldOnceWithItsSituationAndText) {
    const std::string notFound = "No such device; load the game-port drivers (ns558 and analog) "
                                 "or give the device with --joystick";
    const std::string connect = "check that the game port is connected and its drivers are loaded";
    const std::string eventDevice =
        ": Inappropriate ioctl for device; check that the path names an event device "
        "(/dev/input/eventN)";
    struct Case {
        const char* name;
        std::function<void(const TDeviceTree&)> make;
        std::array<std::string, 2> paths; ///< "@": the tree's folder
        std::vector<TTold> want;          ///< "@" in the texts: the tree's folder
    };
    // One text per device, naming the joysticks that read it.
    const Case cases[] = {
        {"no joystick at all",
         [](const TDeviceTree&) {},
         {},
         {{TPortTrouble::NotFound, 0,
           "joystick 1: cannot find the game port /dev/input/js0: " + notFound + "1=PATH"},
          {TPortTrouble::NotFound, 1,
           "joystick 2: cannot find the game port /dev/input/js1: " + notFound + "2=PATH"}}},
        {"sysfs names a node the dev folder lacks; joystick 2 shares it",
         [](const TDeviceTree& t) { t.Joystick(0, "event3"); },
         {},
         {{TPortTrouble::OpenFailed, 0,
           "joysticks 1 and 2: cannot open @/dev/input/event3: No such file or directory; " +
               connect}}},
        {"js0's node is a plain file; joystick 2 shares it",
         [](const TDeviceTree& t) {
             t.Joystick(0, "event3");
             t.PlainFile("dev/input/event3", 0644);
         },
         {},
         {{TPortTrouble::NotEventDevice, 0,
           "joysticks 1 and 2: cannot query the axes of @/dev/input/event3" + eventDevice}}},
        {"a wrong --joystick1 and no second joystick: joystick 2 falls back to it",
         [](const TDeviceTree&) {},
         {"@/wrong", ""},
         {{TPortTrouble::OpenFailed, 0,
           "joysticks 1 and 2: cannot open @/wrong: No such file or directory; " + connect}}},
        {"paths given: a plain file, and one that is not there",
         [](const TDeviceTree& t) {
             t.Joystick(0, "event3");
             t.Joystick(1, "event4");
             t.PlainFile("given", 0644);
         },
         {"@/given", "@/missing"},
         {{TPortTrouble::NotEventDevice, 0,
           "joystick 1: cannot query the axes of @/given" + eventDevice},
          {TPortTrouble::OpenFailed, 1,
           "joystick 2: cannot open @/missing: No such file or directory; " + connect}}},
    };
    // Each case gets a fresh tree, and "@" in the expected texts is replaced by that tree's
    // folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDeviceTree tree;
        c.make(tree);
        const TPolls polls = tree.PollRounds(c.paths);
        EXPECT_EQ(polls.untried, 0) << "a poll that does not try cannot say its trouble again";
        std::vector<TTold> want;
        for (const TTold& t : c.want)
            want.push_back({t.situation, t.joystick, tree.At(t.text)});
        EXPECT_EQ(polls.told, want);
    }
}

/// Runs poll in a child process as uid and gid 65534 when this one is root, else here, and
/// returns what it came to. Nothing when that user cannot be had, cannot reach the tree, or
/// may read the file unreadable after all.
std::optional<TPolls> PollUnprivileged(const TDeviceTree& tree, const std::string& unreadable,
                                       const std::function<TPolls()>& poll) {
    // Not root: the poll runs here, unless this user can read the node anyway and so could not see
    // permission denied.
    if (::getuid() != 0) {
        if (::access(unreadable.c_str(), R_OK) == 0) return std::nullopt;
        return poll();
    }
    // The other user reaches the tree and may add nodes to its device folder.
    if (::chmod(tree.dir.Path().c_str(), 0755) != 0 ||
        ::chmod(tree.dir.File("dev/input").c_str(), 0777) != 0)
        throw std::runtime_error("cannot open the tree to another user");
    int fds[2];
    // The pipe carries the child's results; UniqueFd closes both ends on every way out.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    sys::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // Flushes stdio so that output still in the buffers is not written a second time by the child.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot fork");
    if (child == 0) {
        constexpr uid_t Nobody = 65534;
        // Groups and gid are dropped before uid, since after setuid the process may no longer
        // change them. Exit code 77 means skip.
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(77);
        // The child skips if it cannot poke the device folder, or if it can still read the node
        // despite its mode.
        if (::access(tree.dir.File("dev/input").c_str(), W_OK | X_OK) != 0 ||
            ::access(unreadable.c_str(), R_OK) == 0)
            ::_exit(77);
        const TPolls polls = poll();
        // One line for the untried polls, then one a trouble: situation, joystick, text.
        std::ostringstream out;
        out << polls.untried << '\n';
        for (const TTold& t : polls.told)
            out << static_cast<int>(t.situation) << ' ' << t.joystick << ' ' << t.text << '\n';
        const std::string text = out.str();
        // Loops until the whole text is written, so partial writes are handled; a failed write
        // exits with 70.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = sys::RetryEintr(
                [&] { return ::write(writeEnd.get(), text.data() + done, text.size() - done); });
            if (n <= 0) ::_exit(70);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    // The parent's write end is closed so that read sees end of file once the child exits.
    writeEnd.reset();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            sys::RetryEintr([&] { return ::read(readEnd.get(), buffer, sizeof buffer); });
        if (n < 0) throw std::runtime_error("cannot read from the child");
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (sys::RetryEintr([&] { return ::waitpid(child, &status, 0); }) != child)
        throw std::runtime_error("cannot wait for the child");
    // 77 means the child could not become the other user or could read the node after all; any
    // other failure throws.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child ended with status " + std::to_string(status));
    TPolls polls;
    std::istringstream in(text);
    in >> polls.untried;
    int situation = 0;
    unsigned joystick = 0;
    while (in >> situation >> joystick) {
        std::string rest;
        // std::ws skips the space before the text.
        std::getline(in >> std::ws, rest);
        polls.told.push_back({static_cast<TPortTrouble>(situation), joystick, rest});
    }
    return polls;
}

// The node has mode 0, so only a user who may override permissions opens it. The unprivileged poll
// must tell PermissionDenied once, with the full advice text.
TEST(EvdevService, NodeTheUserMayNotOpenIsToldOnceAsPermissionDenied) {
    TDeviceTree tree;
    tree.Joystick(0, "event3");
    tree.PlainFile("dev/input/event3", 0); // only a user who may override permissions opens it
    const std::optional<TPolls> polls = PollUnprivileged(tree, tree.dir.File("dev/input/event3"),
                                                         [&] { return tree.PollRounds({}); });
    if (!polls) GTEST_SKIP() << "cannot poll as a user who may not read the node";
    EXPECT_EQ(polls->untried, 0) << "a poll that does not try cannot say its trouble again";
    const std::string text = tree.At(
        "joysticks 1 and 2: cannot open @/dev/input/event3: Permission denied; the user logged in "
        "at the seat may "
        "read a game port once Pemla's udev rule is in place: install the package, or copy "
        "packaging/70-pemla-gameport.rules to /etc/udev/rules.d, then run sudo udevadm trigger "
        "(the input group gives access too, but to every keyboard as well)");
    const std::vector<TTold> want = {{TPortTrouble::PermissionDenied, 0, text}};
    EXPECT_EQ(polls->told, want);
}

// The same path goes from missing to a plain file and back to missing, with three polls at each
// step. Each change of situation is told once, and OpenFailed is told a second time after
// NotEventDevice came between.
TEST(EvdevService, TroubleIsToldAgainWhenItChanges) {
    TDeviceTree tree;
    auto service = MakeEvdevService(tree.Config({"@/node", ""}));
    const std::string node = tree.dir.File("node");
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<TPortTrouble> told; ///< everything told so far, all of it about id 0
    };
    using enum TPortTrouble;
    const Step steps[] = {
        {"no node", [] {}, {OpenFailed}},
        {"a plain file", [&] { WriteText(node, ""); }, {OpenFailed, NotEventDevice}},
        {"no node again",
         [&] { std::filesystem::remove(node); },
         {OpenFailed, NotEventDevice, OpenFailed}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Polls within a step repeat the same situation and add nothing to told.
        for (int poll = 0; poll < 3; ++poll)
            EXPECT_EQ(tree.Poll(*service, 0), JOYERR_UNPLUGGED);
        std::vector<TPortTrouble> told;
        for (const TTold& t : tree.told) {
            EXPECT_EQ(t.joystick, 0u) << t.text;
            told.push_back(t.situation);
        }
        EXPECT_EQ(told, step.told);
    }
}

// Without a sink, the trouble goes to standard error once, prefixed "pemla: ", over six polls that
// alternate between the two ids sharing the device.
TEST(EvdevService, WithoutASinkTroubleGoesOnceToStandardError) {
    TDeviceTree tree;
    // A wrong --joystick1 and no second joystick: the second falls back to the same device.
    TEvdevConfig config = tree.Config({"@/wrong", ""});
    config.troubleSink = nullptr;
    auto service = MakeEvdevService(config);
    const std::string captured = tree.dir.File("stderr");
    sys::UniqueFd file(sys::RetryEintr(
        [&] { return ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
    ASSERT_TRUE(file) << captured;
    // stderr is flushed before the redirect and again before the restore, so each buffered byte
    // ends up in the right file.
    std::fflush(stderr);
    // Keeps a copy of the real stderr to put back after the polls.
    sys::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(saved);
    ASSERT_EQ(sys::RetryEintr([&] { return ::dup2(file.get(), STDERR_FILENO); }), STDERR_FILENO);
    std::array<std::uint32_t, 6> answers{};
    for (std::size_t i = 0; i < answers.size(); ++i)
        answers[i] = tree.Poll(*service, static_cast<unsigned>(i % 2));
    std::fflush(stderr);
    ASSERT_EQ(sys::RetryEintr([&] { return ::dup2(saved.get(), STDERR_FILENO); }), STDERR_FILENO);
    for (const std::uint32_t answer : answers)
        EXPECT_EQ(answer, JOYERR_UNPLUGGED);
    EXPECT_EQ(ReadText(captured),
              tree.At("pemla: joysticks 1 and 2: cannot open @/wrong: No such file or directory; "
                      "check that the game port is connected and its drivers are loaded\n"));
}

// A sink that throws does not stop the polls answering JOYERR_UNPLUGGED, and it is not called
// again for the same trouble.
TEST(EvdevService, SinkThatThrowsLeavesThePollsAnswering) {
    TDeviceTree tree;
    TEvdevConfig config = tree.Config({});
    int calls = 0;
    config.troubleSink = [&](TPortTrouble, unsigned, const std::string&) {
        ++calls;
        throw std::runtime_error("the log is full");
    };
    auto service = MakeEvdevService(config);
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(tree.Poll(*service, 0), JOYERR_UNPLUGGED);
    EXPECT_EQ(calls, 1);
}

} // namespace
