// The "Käyrä" window: reads the log for the chosen span and the readouts, and keeps the series.
#include "Plot.h"

#include "Handlers.h"
#include "Text.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Plot {

namespace {

// Pairs a span with its combo label. The array's order is the combo's index order, which the
// constructor and SetSpan rely on.
struct TSpanChoice {
    History::TSpan span;
    const char* label;
};
const TSpanChoice SpanChoices[] = {
    {History::TSpan::Hour, "1 tunti"},
    {History::TSpan::Day, "24 tuntia"},
    {History::TSpan::Week, "7 päivää"},
};

} // namespace

TPlotWindow::TPlotWindow(QWidget* parent, const History::TLog& log, const TPlotChannels& channels)
    : QWidget(parent, Qt::Window), log_(log) {
    shown_.channels = channels;
    setObjectName(QStringLiteral("PlotWindow"));
    setWindowTitle(QStringLiteral("Pemla – Käyrä"));
    resize(720, 420);

    auto* label = new QLabel(QStringLiteral("Aika:"), this);
    Aikavali1 = new QComboBox(this);
    Aikavali1->setObjectName(QStringLiteral("Aikavali1"));
    for (const TSpanChoice& choice : SpanChoices)
        Aikavali1->addItem(QString::fromUtf8(choice.label));
    // Index 1 is the Day entry, matching span_'s default. It is set before the connect below, so
    // this change does not reach SetSpan.
    Aikavali1->setCurrentIndex(1);
    // The plot keeps a reference to shown_, a member of this window, which owns the plot.
    Area = new TPlotArea(this, shown_);

    auto* top = new QHBoxLayout;
    top->addWidget(label);
    top->addWidget(Aikavali1);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(top);
    layout->addWidget(Area, 1);

    connect(Aikavali1, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when the combo is empty, so it is checked before it is used.
        if (index >= 0 && index < static_cast<int>(std::size(SpanChoices)))
            Window::RunHandler([&] { SetSpan(SpanChoices[index].span); });
    });
}

TPlotWindow::~TPlotWindow() = default;

void TPlotWindow::SetChannels(const TPlotChannels& channels) {
    if (channels == shown_.channels) return;
    shown_.channels = channels;
    Rebuild(); // a channel switched on may have older points
}

// If the combo is not on this span, SetSpan moves it and returns, and the signal calls back in.
// For example, Week with the combo at 1 sets index 2; the second call finds index 2 already
// current, stores Week and reloads. A span missing from the table is stored directly.
void TPlotWindow::SetSpan(History::TSpan span) {
    for (int i = 0; i < static_cast<int>(std::size(SpanChoices)); ++i)
        if (SpanChoices[i].span == span && Aikavali1->currentIndex() != i) {
            Aikavali1->setCurrentIndex(i); // comes back here through its signal
            return;
        }
    span_ = span;
    Reload();
}

void TPlotWindow::Reload() {
    shown_.to = log_.Now();
    std::vector<std::string> troubles;
    logged_ = History::ReadLog(log_.Folder(), shown_.to - History::SpanSeconds(span_), shown_.to,
                               &troubles);
    for (const std::string& trouble : troubles)
        sys::Say(trouble);
    // Records the log's line count so that Readout can tell whether a new line was written.
    linesSeen_ = log_.LinesWritten();
    Rebuild();
}

void TPlotWindow::Readout() {
    const History::TTime now = log_.Now();
    const bool logged = log_.LinesWritten() != linesSeen_;
    // Over 24 hours or 7 days a pixel column is minutes wide: a readout moves nothing there.
    if (span_ != History::TSpan::Hour && !logged && now - shown_.to < 60) return;
    shown_.to = now;
    if (logged) {
        linesSeen_ = log_.LinesWritten();
        const std::optional<History::TLine> line = log_.LastLogged();
        // A line is appended only if it is newer than the last one kept, so the same line is never
        // added twice.
        if (line && (logged_.empty() || logged_.back().time < line->time)) logged_.push_back(*line);
    }
    const History::TTime start = shown_.to - History::SpanSeconds(span_);
    // The first point inside the span marks where to cut. This relies on logged_ being in time
    // order; every older point before it is dropped.
    const auto old = std::find_if(logged_.begin(), logged_.end(),
                                  [&](const History::TLine& l) { return l.time >= start; });
    logged_.erase(logged_.begin(), old);
    Rebuild();
}

void TPlotWindow::Rebuild() {
    const std::vector<History::TLine> live = log_.Live();
    // A log younger than the span fills the plot from its first point.
    std::optional<History::TTime> oldest = History::OldestValue(logged_, shown_.channels.inUse);
    // With no logged value for the channels in use, the live readouts decide where the plot
    // starts.
    if (!oldest) oldest = History::OldestValue(live, shown_.channels.inUse);
    shown_.from = History::ShownFrom(span_, shown_.to, oldest);
    shown_.series = History::BuildSeries(logged_, live, shown_.from, shown_.to);
    Area->update();
}

void TPlotWindow::showEvent(QShowEvent* event) {
    // Rereads the files on each show, so a window reopened later shows the current log.
    Window::RunHandler([this] { Reload(); });
    QWidget::showEvent(event);
}

} // namespace Plot
