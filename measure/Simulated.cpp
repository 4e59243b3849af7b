// A simulated game port: each axis behaves as a thermistor at a chosen or drifting temperature.
#include "Measure.h"

#include <cmath>
#include <limits>

namespace Measure {
namespace {

/// The window sum that the default calibration turns into celsius.
std::int64_t DefaultCalibrationSum(long double celsius) {
    // The inverse of the B-parameter equation with the default calibration.
    constexpr JoyInit::TKanava k = JoyInit::DefaultChannel();
    constexpr long double count0 = k.Count0, count1 = k.Count1, temp1 = k.Temp1, b = k.BVakio;
    const long double kelvin = celsius + JoyInit::KelvinOffset;
    if (!(kelvin > 0)) return std::numeric_limits<std::int32_t>::max();
    const long double sum = count0 + count1 * std::exp(b / kelvin - b / temp1);
    if (!(sum < std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::llround(sum);
}

class TSimulatedPort final : public TJoystickService {
public:
    explicit TSimulatedPort(const TSimulation& simulation) : sim_(simulation) {}

    [[gnu::hot]] std::uint32_t GetPosEx(unsigned id, TJoyInfo& info) noexcept override {
        if (id > 1 || sim_.failing[id]) return JOYERR_UNPLUGGED;
        const std::uint32_t poll = polls_[id]++;
        // A window's worth of polls shares one temperature: the sums stay
        // exact, and the tick stays cheap.
        if (poll % RingSize == 0 && (!sim_.fixed || poll == 0))
            for (unsigned axis = 2 * id; axis < 2 * id + 2; ++axis)
                totals_[axis] = DefaultCalibrationSum(Celsius(axis, poll));
        info.dwXpos = Reading(2 * id, poll);
        info.dwYpos = Reading(2 * id + 1, poll);
        return JOYERR_NOERROR;
    }

private:
    // A window sum split over 32 polls so that any 32 in a row add up to it.
    std::uint32_t Reading(unsigned axis, std::uint32_t poll) const noexcept {
        const std::int64_t total = totals_[axis];
        const std::int64_t k = poll % RingSize;
        return static_cast<std::uint32_t>(total * (k + 1) / RingSize - total * k / RingSize);
    }

    long double Celsius(unsigned axis, std::uint32_t poll) noexcept {
        if (sim_.fixed) return sim_.celsius[axis];
        // About 20 to 27 °C over ten minutes per cycle, axes apart, with a
        // little noise.
        constexpr std::uint32_t cycle = 6000; // polls
        const std::uint32_t position = (poll % cycle + axis * (cycle / 6)) % cycle;
        return 22.0L + axis + 2.0L * Wave(position, cycle) + Noise() * 0.1L;
    }

    /// A sine's shape over one cycle, within 0.2 % of full scale (Bhaskara's
    /// rational form), in plain arithmetic: the library's long double sine
    /// pulls 0.2 MB of its tables into memory.
    static long double Wave(std::uint32_t position, std::uint32_t cycle) noexcept {
        const std::uint32_t half = cycle / 2;
        const long double u = static_cast<long double>(position % half) / cycle; // [0, 0.5)
        const long double p = u * (1 - 2 * u);
        const long double value = 32 * p / (5 - 8 * p);
        return position < half ? value : -value;
    }

    long double Noise() noexcept { // xorshift32, uniform in [-1, 1)
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        return static_cast<long double>(seed_) / 2147483648.0L - 1;
    }

    TSimulation sim_;
    std::array<std::uint32_t, 2> polls_{};
    std::array<std::int64_t, 4> totals_{};
    std::uint32_t seed_ = 2463534242u;
};

} // namespace

std::unique_ptr<TJoystickService> MakeSimulatedService(const TSimulation& simulation) {
    return std::make_unique<TSimulatedPort>(simulation);
}

} // namespace Measure
