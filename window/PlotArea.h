// The plot inside the "Käyrä" window: axes, grid, limits and the channels' lines, painted.
#pragma once

#include "History.h"
#include "JoyInit.h"

#include <array>

#include <QWidget>

class QPainter;

namespace Plot {

/// What the plot shows of the channel table: the channels in use and their alarm limits.
struct TPlotChannels {
    std::array<bool, 4> inUse{};
    std::array<JoyInit::TAlarmLimits, 4> limits{};

    friend bool operator==(const TPlotChannels&, const TPlotChannels&) = default;
};

/// What a plot draws: each channel's points over [from, to], and which channels with what limits.
struct TPlotShown {
    History::TSeries series;
    History::TTime from = 0;
    History::TTime to = 0;
    TPlotChannels channels;
};

/// The plot itself: axes, grid, limits and lines of what shown holds, which outlives it.
class TPlotArea final : public QWidget {
public:
    TPlotArea(QWidget* parent, const TPlotShown& shown);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void Paint(QPainter& painter);

    const TPlotShown& shown_;
};

} // namespace Plot
