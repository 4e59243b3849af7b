// Coverage of outlines by exact area per pixel, and its thickening by distance.
#include "Coverage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace Tray::detail {

TCoverage::TCoverage(int size)
    : size_(std::max(size, 0)),
      steps_(static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_ + 2), 0.0f) {}

void TCoverage::AddEdge(double x0, double y0, double x1, double y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return;
    // Cut where the edge leaves the grid at its left or right side. A piece to
    // the left moves onto the left side, where it still turns on everything to
    // its right; a piece to the right covers nothing inside.
    const double side[2] = {0.0, static_cast<double>(size_)};
    for (const double x : side) {
        if ((x0 < x) != (x1 < x) && x0 != x && x1 != x) {
            const double y = y0 + (y1 - y0) * (x - x0) / (x1 - x0);
            AddEdge(x0, y0, x, y);
            AddEdge(x, y, x1, y1);
            return;
        }
    }
    AddInside(std::clamp(x0, side[0], side[1]), y0, std::clamp(x1, side[0], side[1]), y1);
}

void TCoverage::AddInside(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    // Downward edges add coverage, upward ones take it away.
    float direction = 1.0f;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        direction = -1.0f;
    }
    const double dxdy = (x1 - x0) / (y1 - y0);
    const double rows = size_;
    const int firstRow = static_cast<int>(std::clamp(std::floor(y0), 0.0, rows));
    const int endRow = static_cast<int>(std::clamp(std::ceil(y1), 0.0, rows));
    const int width = size_ + 2;
    for (int row = firstRow; row < endRow; ++row) {
        const double top = std::max<double>(row, y0);
        const double bottom = std::min<double>(row + 1, y1);
        if (bottom <= top) continue;
        const double xTop = x0 + (top - y0) * dxdy;
        const double xBottom = x0 + (bottom - y0) * dxdy;
        // Rounding may carry x a hair outside the grid.
        const double left = std::clamp(std::min(xTop, xBottom), 0.0, rows);
        const double right = std::clamp(std::max(xTop, xBottom), 0.0, rows);
        const double height = (bottom - top) * direction;
        // Covered(c): the part of this row's height that pixel c lies right
        // of the edge, summed over the edge's height in the row; it rises
        // from 0 left of the edge to the whole height right of it.
        const double run = right - left;
        auto covered = [&](int c) {
            if (run < 1e-9) return height * std::clamp(c + 1 - left, 0.0, 1.0);
            const double lo = std::clamp<double>(c, left, right);
            const double hi = std::clamp<double>(c + 1, left, right);
            // Weight 1 where x <= c, c + 1 - x across the pixel, 0 beyond it.
            const double area = (lo - left) + (hi - lo) * ((c + 1) - (hi + lo) / 2);
            return height * area / run;
        };
        float* steps = &steps_[static_cast<std::size_t>(row) * width];
        const int first = static_cast<int>(std::floor(left));
        const int last = std::max(first, static_cast<int>(std::ceil(right)) - 1);
        double before = 0;
        for (int c = first; c <= last; ++c) {
            const double now = covered(c);
            steps[c] += static_cast<float>(now - before);
            before = now;
        }
        steps[last + 1] += static_cast<float>(height - before);
    }
}

std::vector<float> TCoverage::Finish() const {
    std::vector<float> coverage(static_cast<std::size_t>(size_) * size_);
    const int width = size_ + 2;
    for (int row = 0; row < size_; ++row) {
        float sum = 0;
        for (int c = 0; c < size_; ++c) {
            sum += steps_[static_cast<std::size_t>(row) * width + c];
            // Rounding leaves crumbs of the order of 1e-7 where the edges
            // cancel out: those pixels are empty, or wholly covered.
            const float area = std::fabs(sum);
            coverage[static_cast<std::size_t>(row) * size_ + c] = area < 1e-4f       ? 0.0f
                                                                  : area > 1 - 1e-4f ? 1.0f
                                                                                     : area;
        }
    }
    return coverage;
}

std::vector<float> Grown(const std::vector<float>& coverage, int size, double radius) {
    if (!(radius > 0) || size <= 0) return coverage;
    // A pixel q of coverage c(q) reads as a square grown by c(q) - 1: its
    // edge toward p lies |p - q|'s distance to the square plus 1 - c(q) away,
    // so q lends p radius + 0.5 - that. Only pixels nearer than radius + 1.5
    // lend anything.
    const int span = static_cast<int>(std::ceil(radius + 1.5));
    // Worked on a grid with a border of span pixels, so that no lending
    // needs a bounds check.
    const int wide = size + 2 * span;
    struct TOffset {
        int step;    ///< from q to p in the wide grid
        float reach; ///< radius - 0.5 - the distance from p to q's square
    };
    std::vector<TOffset> offsets;
    for (int dy = -span; dy <= span; ++dy)
        for (int dx = -span; dx <= span; ++dx) {
            const double toSquare =
                std::hypot(std::max(std::abs(dx) - 0.5, 0.0), std::max(std::abs(dy) - 0.5, 0.0));
            if ((dx != 0 || dy != 0) && toSquare < radius + 0.5)
                offsets.push_back({dy * wide + dx, static_cast<float>(radius - 0.5 - toSquare)});
        }
    // Nearest first: a faint pixel stops lending at the first offset too far for it.
    std::sort(offsets.begin(), offsets.end(),
              [](const TOffset& a, const TOffset& b) { return a.reach > b.reach; });

    std::vector<float> grid(static_cast<std::size_t>(wide) * wide, 0.0f);
    auto cell = [&](int x, int y) -> float& {
        return grid[static_cast<std::size_t>(y + span) * wide + (x + span)];
    };
    auto at = [&](int x, int y) {
        return x < 0 || y < 0 || x >= size || y >= size ? 0.0f : coverage[y * size + x];
    };
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            cell(x, y) = coverage[y * size + x];
    const auto r = static_cast<float>(radius);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float c = coverage[y * size + x];
            if (c <= 0) continue;
            // Deep inside, a pixel lends nothing that the edge nearer p
            // does not lend more of.
            if (c >= 1 && at(x - 1, y) >= 1 && at(x + 1, y) >= 1 && at(x, y - 1) >= 1 &&
                at(x, y + 1) >= 1)
                continue;
            float* const q = &cell(x, y);
            *q = std::max(*q, std::min(1.0f, r + c));
            for (const TOffset& o : offsets) {
                const float lent = o.reach + c;
                if (lent <= 0) break;
                float& p = q[o.step];
                if (lent > p) p = std::min(1.0f, lent);
            }
        }
    std::vector<float> grown(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            grown[y * size + x] = cell(x, y);
    return grown;
}

} // namespace Tray::detail
