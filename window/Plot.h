// The "Käyrä" window: the history of the channels in use as lines over local time, drawn with
// QPainter.
#pragma once

#include "History.h"
#include "PlotArea.h"

#include <QWidget>

class QComboBox;

namespace Plot {

/// A window that shows the log of the chosen span (the last hour, 24 hours or 7 days) and
/// the readouts since its last line: one line per channel in use in the channel's colour,
/// its alarm limits dashed. Reads the day files when shown and when the span changes;
/// Readout() adds what each readout brought. Made on first use, and costs nothing before.
class TPlotWindow final : public QWidget {
    Q_OBJECT
public:
    /// log: the program's log, which outlives the window; channels: what to draw of it.
    TPlotWindow(QWidget* parent, const History::TLog& log, const TPlotChannels& channels);
    ~TPlotWindow() override;

    /// The span shown; setting it reads the files again.
    History::TSpan Span() const { return span_; }
    void SetSpan(History::TSpan span);
    /// Reads the day files of the span again and redraws.
    void Reload();
    /// After each readout while shown: the new logged line and the live readouts, the span
    /// moved on to now; redraws. Over an hour at each readout; over 24 hours and 7 days,
    /// where a pixel is minutes wide, when a line was logged or a minute has passed.
    void Readout();

    /// The channels drawn and their limits; setting others redraws.
    const TPlotChannels& Channels() const { return shown_.channels; }
    void SetChannels(const TPlotChannels& channels);

    /// What is drawn: each channel's points over [From(), To()]. From() is the span's
    /// start, or where the log is younger the first point of a channel drawn, at least an
    /// hour before To() (History::ShownFrom).
    const History::TSeries& Series() const { return shown_.series; }
    History::TTime From() const { return shown_.from; }
    History::TTime To() const { return shown_.to; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Rebuild();

    const History::TLog& log_;
    History::TSpan span_ = History::TSpan::Day;
    std::vector<History::TLine> logged_;
    std::uint64_t linesSeen_ = 0;
    TPlotShown shown_;
    QComboBox* Aikavali1 = nullptr;
    TPlotArea* Area = nullptr;
};

} // namespace Plot
