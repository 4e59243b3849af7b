// The plot's painting: the series its window holds over local time, the limits dashed.
#include "PlotArea.h"

#include "Tray.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace Plot {

namespace {

const QColor Background(0x1E, 0x22, 0x27);
const QColor GridColour(0x3A, 0x41, 0x48);
const QColor TextColour(0xC8, 0xCD, 0xD2);

} // namespace

// shown must outlive the widget. With WA_OpaquePaintEvent Qt does not erase the background, so
// paintEvent has to fill the whole rect itself.
TPlotArea::TPlotArea(QWidget* parent, const TPlotShown& shown) : QWidget(parent), shown_(shown) {
    setObjectName(QStringLiteral("PlotArea"));
    setMinimumSize(360, 200);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPlotArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Background);
    // Out of memory while drawing: the plot stays blank until the next readout, and
    // no exception reaches the event loop (nor a message box into a paint).
    try {
        Paint(painter);
    } catch (...) {
    }
}

void TPlotArea::Paint(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());

    // Only channels in use are copied into shown, and only their limits into limits, so the value
    // range covers those lines and their dashed limits. The other channels keep their default
    // series.
    const std::array<bool, 4>& inUse = shown_.channels.inUse;
    const std::array<JoyInit::TAlarmLimits, 4>& channelLimits = shown_.channels.limits;
    std::vector<double> limits;
    History::TSeries shown;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!inUse[i]) continue;
        shown[i] = shown_.series[i];
        for (const auto& limit : {channelLimits[i].Low, channelLimits[i].High})
            if (limit) limits.push_back(*limit);
    }
    const History::TValueRange range = History::ValueRange(shown, limits);
    const std::vector<History::TTick> valueTicks = History::ValueTicks(range.low, range.high);
    // Starts from the unit's width and widens to the longest tick label, so every label fits left
    // of the plot.
    int labelWidth = fm.horizontalAdvance(QStringLiteral("°C"));
    for (const History::TTick& t : valueTicks)
        labelWidth = std::max(labelWidth, fm.horizontalAdvance(QString::fromStdString(t.label)));

    const int legendHeight = fm.height() + 10;
    // For example, a 400×300 widget with labels 30 wide and a 15-pixel font gives a 25 legend, a
    // plot at (44, 29) and a plot 340×244. That leaves 16 on the right and room for the time
    // labels below.
    const QRectF plot(labelWidth + 14, legendHeight + 4, width() - labelWidth - 14 - 16,
                      height() - legendHeight - 4 - fm.height() - 12);
    // A widget too small for a plot keeps just its background.
    if (plot.width() < 10 || plot.height() < 10) return;
    const double from = static_cast<double>(shown_.from);
    // to is kept at least a second past from, so x never divides by zero.
    const double to = std::max(static_cast<double>(shown_.to), from + 1);
    const auto x = [&](double t) { return plot.left() + (t - from) / (to - from) * plot.width(); };
    const auto y = [&](double c) {
        return plot.bottom() - (c - range.low) / (range.high - range.low) * plot.height();
    };

    // Grid and marks.
    painter.setPen(QPen(GridColour, 1));
    painter.drawRect(plot);
    for (const History::TTick& t : valueTicks) {
        const double at = y(t.at);
        painter.setPen(QPen(GridColour, 1));
        painter.drawLine(QPointF(plot.left(), at), QPointF(plot.right(), at));
        painter.setPen(TextColour);
        painter.drawText(QRectF(0, at - fm.height() / 2.0, plot.left() - 6, fm.height()),
                         Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(t.label));
    }
    painter.setPen(TextColour);
    painter.drawText(QRectF(0, 4, plot.left() - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("°C"));
    // Each time label needs 6 pixels clear of the one before it. Labels are clamped inside the
    // widget, so those at the edges shift inward rather than being cut.
    double lastLabelEnd = -1e9;
    for (const History::TTick& t :
         History::TimeTicks(History::SpanFor(shown_.to - shown_.from), shown_.from, shown_.to)) {
        const double at = x(t.at);
        painter.setPen(QPen(GridColour, 1));
        painter.drawLine(QPointF(at, plot.top()), QPointF(at, plot.bottom() + 4));
        const QString label = QString::fromStdString(t.label);
        const double w = fm.horizontalAdvance(label);
        const double left = std::clamp(at - w / 2, 0.0, width() - w);
        if (left < lastLabelEnd + 6) continue; // no room: the mark without its label
        painter.setPen(TextColour);
        painter.drawText(QPointF(left, plot.bottom() + 6 + fm.ascent()), label);
        lastLabelEnd = left + w;
    }

    // Legend: the channels in use, and what a dashed line means.
    double legendX = plot.left();
    const double legendY = 4 + fm.ascent();
    bool anyLimit = false;
    for (int i = 0; i < 4; ++i) {
        if (!inUse[i]) continue;
        const QColor colour = Tray::ChannelColour(i);
        painter.fillRect(QRectF(legendX, legendY - fm.ascent() / 2.0 - 2, 14, 4), colour);
        painter.setPen(TextColour);
        const QString name = QStringLiteral("Kanava %1").arg(i + 1);
        painter.drawText(QPointF(legendX + 18, legendY), name);
        legendX += 18 + fm.horizontalAdvance(name) + 16;
        // The dashed-line key is shown only when some channel in use has a low or high limit.
        anyLimit = anyLimit || channelLimits[i].Low || channelLimits[i].High;
    }
    if (anyLimit) {
        painter.setPen(QPen(TextColour, 1, Qt::DashLine));
        painter.drawLine(QPointF(legendX, legendY - fm.ascent() / 2.0),
                         QPointF(legendX + 18, legendY - fm.ascent() / 2.0));
        painter.setPen(TextColour);
        painter.drawText(QPointF(legendX + 24, legendY), QStringLiteral("hälytysraja"));
    }

    // The clip is one pixel inside the frame, so lines and limits never draw over its border.
    painter.setClipRect(plot.adjusted(1, 1, -1, -1));
    // Limits under the lines, dashed in the channel's colour.
    for (int i = 0; i < 4; ++i) {
        if (!inUse[i]) continue;
        for (const auto& limit : {channelLimits[i].Low, channelLimits[i].High}) {
            if (!limit) continue;
            // On a pixel row's middle: crisp dashes.
            const double at = std::round(y(*limit)) + 0.5;
            painter.setPen(QPen(Tray::ChannelColour(i), 1, Qt::DashLine));
            painter.drawLine(QPointF(plot.left(), at), QPointF(plot.right(), at));
        }
    }
    bool anyPoint = false;
    for (int i = 0; i < 4; ++i) {
        if (!inUse[i]) continue;
        painter.setPen(QPen(Tray::ChannelColour(i), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPolygonF segment;
        // A pending segment of one point is drawn as a dot, and longer ones as a polyline. A NaN
        // ends the segment, so a gap in the readings stays a gap: for a, b, NaN, c, this draws a
        // line from a to b and a dot at c.
        const auto flush = [&] {
            if (segment.size() == 1) painter.drawPoint(segment.front());
            if (segment.size() > 1) painter.drawPolyline(segment);
            segment.clear();
        };
        // Thin cuts the series to about one point per pixel column of the plot.
        const int columns = static_cast<int>(plot.width());
        for (const History::TPoint& p : History::Thin(shown[i], shown_.from, shown_.to, columns)) {
            if (std::isnan(p.celsius)) {
                flush();
                continue;
            }
            segment.append(QPointF(x(static_cast<double>(p.time)), y(p.celsius)));
            anyPoint = true;
        }
        flush();
    }
    painter.setClipping(false);
    // When no channel had a single point in the span, the message takes the plot's place.
    if (!anyPoint) {
        painter.setPen(TextColour);
        painter.drawText(plot, Qt::AlignCenter, QStringLiteral("Ei lukemia tältä ajalta"));
    }
}

} // namespace Plot
