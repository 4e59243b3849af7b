// A game port for the tests: raw positions and failures set by the test, polls recorded.
#pragma once

#include "Measure.h"

#include <array>
#include <cstdint>
#include <vector>

/// A game port whose raw positions the test sets; records its polls.
class TSettablePort : public Measure::TJoystickService {
public:
    std::uint32_t GetPosEx(unsigned id, Measure::TJoyInfo& info) noexcept override {
        calls.push_back(id);
        ++polls[id];
        if (failing[id]) return Measure::JOYERR_UNPLUGGED;
        info.dwXpos = raw[2 * id];
        info.dwYpos = raw[2 * id + 1];
        return Measure::JOYERR_NOERROR;
    }
    /// Sets axis (X1, Y1, X2, Y2) so that a full window sums to windowSum.
    void SetWindowSum(int axis, std::int32_t windowSum) {
        raw[axis] = static_cast<std::uint32_t>(windowSum / Measure::RingSize);
    }
    /// Raw positions of X1, Y1, X2 and Y2; 12500 a poll is 400000 a window, 25 °C.
    std::array<std::uint32_t, 4> raw{12500, 12500, 12500, 12500};
    std::array<bool, 2> failing{}; ///< joystick 1 and 2 fail every poll
    std::array<int, 2> polls{};    ///< polls of joystick 1 and 2
    std::vector<unsigned> calls;   ///< the ids polled, in order
};
