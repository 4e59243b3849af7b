// Tests of the sampling tick, the window sums, the readout and the simulated game port.
#include "Measure.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace Measure;
using JoyInit::Kanavat;

namespace {

/// A game port whose positions and answers the test sets.
class TFakePort : public TJoystickService {
public:
    std::uint32_t GetPosEx(unsigned id, TJoyInfo& info) noexcept override {
        calls.push_back(id);
        if (failing[id]) return JOYERR_UNPLUGGED;
        info.dwXpos = x[id];
        info.dwYpos = y[id];
        return JOYERR_NOERROR;
    }
    std::array<std::uint32_t, 2> x{}, y{};
    std::array<bool, 2> failing{};
    std::vector<unsigned> calls;
};

/// Records what the readout shows.
class TFakeView : public TReadoutView {
public:
    bool RowsLive() const override { return live; }
    bool EditBeingTyped(int i) const override { return typing[i]; }
    void SetPanelCaption(int i, std::string_view t) override { panel[i] = t; }
    void SetEditText(int i, std::string_view t) override { edit[i] = t; }
    void SetTitle(std::string_view t) override { title = t; }
    bool live = true;
    std::array<bool, 4> typing{};
    std::array<std::string, 4> panel, edit;
    std::string title = "Pemla";
};

JoyInit::TKanava DefaultChannel(bool use) {
    return JoyInit::DefaultChannel(use);
}

class Sampling : public ::testing::Test {
protected:
    void SetUp() override {
        Valid = {};
        Samples = {};
        Primed = {};
        TickCount = 0;
        for (auto& k : Kanavat)
            k = DefaultChannel(false);
        JoyInit::UpdateJoyUse();
        PrepareSampling();
        SetJoystickService(&port);
    }
    void TearDown() override { SetJoystickService(nullptr); }
    void Use(std::initializer_list<int> channels) {
        for (int i : channels)
            Kanavat[i].Use = true;
        JoyInit::UpdateJoyUse();
    }
    /// Runs n ticks, doing the readout where it falls due; returns how many.
    int Ticks(int n) {
        int readouts = 0;
        for (int t = 0; t < n; ++t)
            if (SampleTick()) {
                Readout(view);
                ++readouts;
            }
        return readouts;
    }
    TFakePort port;
    TFakeView view;
};

TEST_F(Sampling, PrepareBindsTheAxesAndAsksForRawPositions) {
    EXPECT_EQ(AxisPtr[0], &JoyInfo1.dwXpos);
    EXPECT_EQ(AxisPtr[1], &JoyInfo1.dwYpos);
    EXPECT_EQ(AxisPtr[2], &JoyInfo2.dwXpos);
    EXPECT_EQ(AxisPtr[3], &JoyInfo2.dwYpos);
    EXPECT_EQ(JoyInfo1.dwFlags, 0x50003u);
    EXPECT_EQ(JoyInfo2.dwFlags, 0x50003u);
    EXPECT_EQ(JoyInfo1.dwSize, sizeof(TJoyInfo));
}

TEST_F(Sampling, EachAxisFeedsItsChannelInPollOrder) {
    Use({0, 1, 2, 3});
    port.x = {11, 33};
    port.y = {22, 0xFFFFFFFFu}; // a raw position is read as signed
    SampleTick();
    EXPECT_EQ(port.calls, (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(Samples[0][0], 11);
    EXPECT_EQ(Samples[1][0], 22);
    EXPECT_EQ(Samples[2][0], 33);
    EXPECT_EQ(Samples[3][0], -1);
    EXPECT_EQ(TickCount, 1);
}

TEST_F(Sampling, FirstReadingFillsTheRingSoTheFirstReadoutIsAWholeWindow) {
    Use({0, 2});
    port.failing[1] = true; // joystick 2 answers from tick 3 on
    port.x = {12500, 11000}; // 32 of these: 400000 (25 °C) and 352000
    EXPECT_EQ(Ticks(2), 0);
    EXPECT_EQ(SumSamples(Samples[0], RingSize), 400000) << "after one reading";
    EXPECT_EQ(SumSamples(Samples[2], RingSize), 0) << "a failed poll is no reading";
    port.failing[1] = false;
    EXPECT_EQ(Ticks(13), 0);
    EXPECT_EQ(view.title, "Pemla");
    EXPECT_EQ(Ticks(1), 1);
    EXPECT_EQ(view.panel[0], " 400000");
    EXPECT_EQ(view.panel[2], " 352000");
    EXPECT_EQ(view.title.substr(0, 5), "   25");
    // Later readings take one slot each, as before.
    port.x[0] = 25000;
    Ticks(16);
    EXPECT_EQ(view.panel[0], " 600000");
}

TEST_F(Sampling, ChannelSwitchedOnAgainReusesItsRing) {
    Use({0});
    port.x[0] = 12500;
    Ticks(32);
    Kanavat[0].Use = false;
    JoyInit::UpdateJoyUse();
    port.x[0] = 25000;
    Ticks(16);
    Kanavat[0].Use = true;
    JoyInit::UpdateJoyUse();
    Ticks(1);
    // One new reading beside 31 old ones, not a ring refilled.
    EXPECT_EQ(SumSamples(Samples[0], RingSize), 31 * 12500 + 25000);
}

TEST_F(Sampling, UnusedJoystickIsNotPolledAndKeepsItsValidity) {
    Use({2});
    Ticks(3);
    EXPECT_EQ(port.calls, (std::vector<unsigned>{1, 1, 1}));
    EXPECT_FALSE(Valid[0]);
    EXPECT_FALSE(Valid[1]);
    EXPECT_TRUE(Valid[2]);
    EXPECT_TRUE(Valid[3]);
    // Switching joystick 2 off freezes its flags at their last value.
    port.failing[1] = true;
    Kanavat[2].Use = false;
    JoyInit::UpdateJoyUse();
    Ticks(1);
    EXPECT_TRUE(Valid[2]);
}

TEST_F(Sampling, FailedPollLeavesThatSlotStale) {
    Use({0, 2});
    for (int t = 0; t < 32; ++t) {
        port.x = {100u + t, 200u + t};
        port.failing[0] = (t == 5);
        SampleTick();
        EXPECT_EQ(Valid[0], t != 5);
        EXPECT_EQ(Valid[1], t != 5);
        EXPECT_TRUE(Valid[2]);
    }
    EXPECT_EQ(Samples[0][4], 104);
    EXPECT_EQ(Samples[0][5], 100); // left from the first reading, which filled the ring
    EXPECT_EQ(Samples[0][6], 106);
    EXPECT_EQ(Samples[2][5], 205);
}

TEST_F(Sampling, TickCounterWrapsWithoutLosingTheRhythmOrTheRing) {
    Use({0});
    TickCount = std::numeric_limits<std::int32_t>::max() - 40;
    std::vector<std::uint32_t> readoutTicks;
    for (int t = 0; t < 100; ++t) {
        port.x[0] = static_cast<std::uint32_t>(t);
        const std::uint32_t before = static_cast<std::uint32_t>(TickCount);
        if (SampleTick()) readoutTicks.push_back(before + 1);
        EXPECT_EQ(Samples[0][before % 32], t); // slot within 0..31 every tick
    }
    ASSERT_FALSE(readoutTicks.empty());
    for (std::size_t i = 0; i < readoutTicks.size(); ++i) {
        EXPECT_EQ(readoutTicks[i] % 16, 0u);
        if (i > 0) {
            EXPECT_EQ(readoutTicks[i] - readoutTicks[i - 1], 16u);
        }
    }
}

TEST(SumSamples, AddsTheFirstNAndWrapsAt32Bits) {
    TRing ring{};
    ring.fill(1);
    EXPECT_EQ(SumSamples(ring, 32), 32);
    EXPECT_EQ(SumSamples(ring, 5), 5);
    ring.fill(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SumSamples(ring, 32), -32); // 32 * (2^31 - 1) modulo 2^32
}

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
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatTemp(c.celsius), c.text) << (double)c.celsius;
    // The largest finite value still gives digits, not garbage.
    const std::string huge = FormatTemp(std::numeric_limits<long double>::max());
    EXPECT_TRUE(huge == UnknownText || huge.find_first_not_of("0123456789") == std::string::npos)
        << huge;
}

TEST_F(Sampling, ReadoutShowsEachChannelInUse) {
    Use({0, 2});
    port.x = {12500, 0}; // 400000: 25 °C
    port.failing[1] = true;
    Ticks(32);
    EXPECT_EQ(view.title, "   25  ??? \u00B0C");
    EXPECT_EQ(view.panel[0], " 400000");
    EXPECT_EQ(view.edit[0], " 25");
    EXPECT_EQ(view.panel[2], " ?????");
    EXPECT_EQ(view.edit[2], "???");
    EXPECT_EQ(view.panel[1], ""); // out of use: untouched
}

TEST_F(Sampling, ReadoutWithNoChannelGivesJustTheUnit) {
    Ticks(16);
    EXPECT_EQ(view.title, " \u00B0C");
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(Sampling, ReadoutLeavesRowsAloneUntilTheWindowIsLive) {
    Use({0});
    port.x[0] = 12500;
    view.live = false;
    Ticks(32);
    EXPECT_EQ(view.title, "   25 \u00B0C");
    EXPECT_EQ(view.panel[0], "");
    EXPECT_EQ(view.edit[0], "");
}

TEST_F(Sampling, ReadoutLeavesAnEditBeingTypedButNotAFailure) {
    Use({0, 1});
    port.x[0] = 12500;
    port.y[0] = 12500;
    view.typing[0] = true;
    view.edit[0] = "31";
    Ticks(32);
    EXPECT_EQ(view.edit[0], "31");
    EXPECT_EQ(view.panel[0], " 400000"); // the live sum goes on
    port.failing[0] = true;
    Ticks(16);
    EXPECT_EQ(view.edit[0], "???");
}

TEST_F(Sampling, ReadoutSaysSoWhereTheCalibrationGivesNoTemperature) {
    Use({0});
    Kanavat[0].Count1 = 0;
    port.x[0] = 12500;
    Ticks(32);
    EXPECT_EQ(view.title, "  --- \u00B0C");
    EXPECT_EQ(view.edit[0], "---");
    EXPECT_EQ(view.panel[0], " 400000");
    EXPECT_TRUE(std::isnan(TempValue));
}

TEST_F(Sampling, SwitchedOffChannelDropsOutButKeepsItsRing) {
    Use({0, 1});
    port.x[0] = 12500;
    port.y[0] = 12500;
    Ticks(32);
    EXPECT_EQ(view.title, "   25   25 \u00B0C");
    const TRing kept = Samples[1];
    Kanavat[1].Use = false;
    JoyInit::UpdateJoyUse();
    port.y[0] = 1;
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
        const auto t = JoyInit::ComputeTemp(Kanavat[i], SumSamples(Samples[i], RingSize));
        ASSERT_TRUE(t.Celsius);
        EXPECT_NEAR(*t.Celsius, sim.celsius[i], 0.01) << i;
    }
    // Decimals too, over any 32 polls in a row.
    sim.celsius = {21.7, -12.3, 0.4, 55.5};
    auto decimals = MakeSimulatedService(sim);
    SetJoystickService(decimals.get());
    Ticks(45);
    for (int i = 0; i < 4; ++i) {
        const auto t = JoyInit::ComputeTemp(Kanavat[i], SumSamples(Samples[i], RingSize));
        EXPECT_NEAR(*t.Celsius, sim.celsius[i], 0.01) << i;
    }
}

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

} // namespace
