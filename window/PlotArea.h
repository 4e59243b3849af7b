// The plot inside the "Käyrä" window: axes, grid, limits and the channels' lines, painted.
#pragma once

#include <QWidget>

class QPainter;

namespace Plot {

class TPlotWindow;

/// The plot itself: axes, grid, limits and lines of what its window holds.
class TPlotArea final : public QWidget {
public:
    explicit TPlotArea(TPlotWindow* window);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void Paint(QPainter& painter);

    TPlotWindow* window_;
};

} // namespace Plot
