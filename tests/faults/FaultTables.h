// The two whole channel tables that fault_saver saves in turn and test_CrashDuringSave expects.
#pragma once

#include "JoyInit.h"

#include <array>

namespace Faults {

using TTable = std::array<JoyInit::TKanava, 4>;

/// Table A and table B differ in every channel's Use, Count0, Count1, Temp1
/// and BVakio. Count2 is 0 and Temp2 is 0 °C, so a load gives each back
/// exactly (no B constant is recomputed from a second point).
inline TTable Table(bool a) {
    TTable t{};
    for (int i = 0; i < 4; ++i) {
        JoyInit::TKanava& k = t[static_cast<std::size_t>(i)];
        k.Use = a ? (i % 2 == 0) : (i % 2 != 0);
        k.Count0 = (a ? 200000 : 150000) + 1000 * i;
        k.Count1 = (a ? 200000 : 230000) + 10 * i;
        k.Count2 = 0;
        k.Temp1 = (a ? 298 : 310) + i;
        k.Temp2 = JoyInit::KelvinOffset;
        k.BVakio = (a ? 3977 : 3400) + i;
    }
    return t;
}

inline const TTable TableA = Table(true);
inline const TTable TableB = Table(false);

} // namespace Faults
