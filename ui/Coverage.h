// Anti-aliased coverage of filled outlines and of the same outlines thickened, for icons drawn
// without a paint engine.
#pragma once

#include <vector>

namespace Tray::detail {

/// The coverage of closed outlines on a size × size grid, filled by the
/// non-zero rule: pixel (x, y) spans [x, x + 1) × [y, y + 1), y down. Give
/// every edge of every outline; parts outside the grid are cut off.
class TCoverage {
public:
    explicit TCoverage(int size);
    void AddEdge(double x0, double y0, double x1, double y1);
    /// Row by row, size × size values from 0 (empty) to 1 (covered): the
    /// exact area of each pixel inside the outlines.
    std::vector<float> Finish() const;

private:
    void AddInside(double x0, double y0, double x1, double y1);

    int size_;
    /// Per row, size + 2 changes of covered height along the row; summed
    /// from the left, they give each pixel's coverage.
    std::vector<float> steps_;
};

/// coverage (size × size, as TCoverage gives it) grown outward by radius
/// pixels, the way a round pen of width 2 × radius along the outlines grows
/// them: a pixel whose centre lies d outside the covered shape gets
/// radius + 0.5 - d, within 0 and 1. Radius 0 or less gives coverage.
std::vector<float> Grown(const std::vector<float>& coverage, int size, double radius);

} // namespace Tray::detail
