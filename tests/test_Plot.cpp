// Tests of the "Käyrä" window: what it reads from the log and the readouts, and what it draws.
#include "Plot.h"
#include "Tray.h"
#include "WindowFixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <numeric>

namespace {

using History::TTime;

/// A window whose log runs on a clock the test turns, over a log seeded with two hours.
class PlotTest : public WindowTest {
protected:
    PlotTest() {
        clock = [this] { return static_cast<TTime>(std::floor(now)); };
    }
    /// Lines for the minutes from two hours ago up to the last one: channel 1 a slow
    /// wave, channel 2 empty from 90 to 80 minutes ago, channel 3 a constant (and not in use).
    void SeedLog() {
        const std::string folder = dataHome + "/pemla/log";
        std::filesystem::create_directories(folder);
        const TTime minute = static_cast<TTime>(std::floor(now)) / 60 * 60;
        for (int m = -120; m <= -1; ++m) {
            History::TLine line{minute + m * 60, {}};
            line.celsius = {20.0 + (m + 120) % 10, (m >= -90 && m < -80) ? NAN : 18.0, 30, NAN};
            const std::string file = History::DayFile(folder, line.time);
            if (!std::filesystem::exists(file)) WriteText(file, std::string(History::Header));
            std::ofstream(file, std::ios::app) << History::FormatLine(line);
        }
    }
    /// Readouts 1.6 s apart until the clock has passed seconds more; returns their number.
    int RunFor(double seconds) {
        int readouts = 0;
        for (const double end = now + seconds; now < end; now += 1.6, ++readouts) {
            Ticks(16);
            lastReadout = Now();
            readoutTimes.push_back(lastReadout);
        }
        return readouts;
    }
    Plot::TPlotWindow* OpenPlot() {
        Restore();
        Ctl<QAction>("Kayra1")->trigger();
        Plot::TPlotWindow* plot = form->PlotWindow();
        if (!plot) throw std::runtime_error("no plot window");
        return plot;
    }
    /// The plot opened at 720×420 and laid out: its painted area.
    QWidget* OpenPlotArea() {
        Plot::TPlotWindow* plot = OpenPlot();
        plot->resize(720, 420);
        QCoreApplication::processEvents();
        QWidget* area = plot->findChild<QWidget*>("PlotArea");
        if (!area) throw std::runtime_error("the plot has no area");
        return area;
    }
    static int Breaks(const std::vector<History::TPoint>& points) {
        return static_cast<int>(std::count_if(points.begin(), points.end(),
                                              [](const auto& p) { return std::isnan(p.celsius); }));
    }
    TTime Now() const { return static_cast<TTime>(std::floor(now)); }

    double now = 1'797'000'000.5; // 2026-12-14, half a second into a minute
    TTime lastReadout = 0;
    std::vector<TTime> readoutTimes;
};

TEST_F(PlotTest, ShowsTheLogOfTheSpanAndTheReadoutsSinceItsLastLine) {
    SeedLog();
    Start("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n[KANAVA3]\nUse=0\n");
    ASSERT_EQ(RunFor(10), 7); // none of them logged yet: the minute began before the start
    Plot::TPlotWindow* plot = OpenPlot();
    auto* span = plot->findChild<QComboBox*>("Aikavali1");
    ASSERT_NE(span, nullptr);
    ASSERT_EQ(span->count(), 3);
    EXPECT_EQ(span->itemText(0).toStdString(), "1 tunti");
    EXPECT_EQ(span->itemText(1).toStdString(), "24 tuntia");
    EXPECT_EQ(span->itemText(2).toStdString(), "7 päivää");

    // The log is two hours old: over 24 hours and 7 days the plot starts at its first line.
    const TTime firstLine = Now() / 60 * 60 - 120 * 60;
    struct Case {
        int index;
        TTime from;
        std::size_t loggedPoints[2]; // channels 1 and 2, the ten empty minutes not counted
        int breaks[2];
    };
    const Case cases[] = {
        {1, firstLine, {120, 110}, {0, 1}},
        {0, Now() - 3600, {59, 59}, {0, 0}},
        {2, firstLine, {120, 110}, {0, 1}},
    };
    for (const Case& c : cases) {
        span->setCurrentIndex(c.index);
        EXPECT_EQ(plot->To(), Now());
        EXPECT_EQ(plot->From(), c.from);
        const History::TSeries& series = plot->Series();
        for (int ch = 0; ch < 2; ++ch) {
            const auto& points = series[ch];
            // The logged minutes, then the seven live readouts at 25 °C.
            ASSERT_EQ(points.size(), c.loggedPoints[ch] + c.breaks[ch] + 7) << c.index << " " << ch;
            EXPECT_EQ(Breaks(points), c.breaks[ch]) << c.index << " " << ch;
            EXPECT_GE(points.front().time, plot->From());
            EXPECT_EQ(points[points.size() - 8].time, Now() / 60 * 60 - 60) << "the last line";
            EXPECT_EQ(points.back().time, lastReadout);
            EXPECT_EQ(points.back().celsius, 25.0);
        }
        EXPECT_EQ(series[0][c.loggedPoints[0] - 1].celsius, 29.0);
    }

    // Over an hour each readout moves it on, and the next minute's line joins the logged points.
    span->setCurrentIndex(0);
    const TTime minute = Now() / 60 * 60;
    RunFor(60);
    EXPECT_EQ(plot->To(), lastReadout);
    const auto& points = plot->Series()[0];
    const auto logged = std::find_if(points.begin(), points.end(), [&](const History::TPoint& p) {
        return p.time == minute + 60;
    });
    ASSERT_NE(logged, points.end()) << "the line logged a minute later";
    EXPECT_EQ(logged->celsius, 25.0);
    // Before it the last line of the seeded log: the readouts of the minute between were
    // never logged. After it the readouts since the one logged, the first of its minute.
    ASSERT_NE(logged, points.begin());
    EXPECT_EQ((logged - 1)->time, minute - 60);
    const auto first = std::find_if(readoutTimes.begin(), readoutTimes.end(),
                                    [&](TTime t) { return t >= minute + 60; });
    ASSERT_NE(first, readoutTimes.end());
    EXPECT_EQ(points.end() - logged - 1, readoutTimes.end() - first - 1);
    EXPECT_TRUE(std::all_of(logged + 1, points.end(),
                            [&](const History::TPoint& p) { return p.time > *first; }));
    EXPECT_GE(points.front().time, plot->From());

    // Over 24 hours a readout within the minute changes nothing a pixel wide; a minute does.
    span->setCurrentIndex(1);
    const TTime shown = plot->To();
    RunFor(5);
    EXPECT_EQ(plot->To(), shown);
    RunFor(60);
    EXPECT_GE(plot->To(), minute + 120) << "moved on at the next logged minute";
    EXPECT_TRUE(errors.empty());
}

/// Pixels of the image's lower part (below the legend) close to a colour, per row.
std::vector<int> RowsOfColour(const QImage& image, QColor colour, int top) {
    std::vector<int> rows(static_cast<std::size_t>(image.height()));
    for (int y = top; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            rows[y] += std::abs(p.red() - colour.red()) <= 8 &&
                       std::abs(p.green() - colour.green()) <= 8 &&
                       std::abs(p.blue() - colour.blue()) <= 8;
        }
    return rows;
}

TEST_F(PlotTest, DrawsChannelsInUseInTheirColoursAndLimitsDashed) {
    SeedLog();
    Start("[KANAVA1]\nUse=1\nAlarmHigh=40\n[KANAVA2]\nUse=1\n");
    RunFor(3);
    QWidget* area = OpenPlotArea();
    const QImage image = area->grab().toImage();
    const int top = 40; // below the legend
    const auto total = [](const std::vector<int>& rows) {
        return std::accumulate(rows.begin(), rows.end(), 0);
    };
    const std::vector<int> one = RowsOfColour(image, Tray::ChannelColour(0), top);
    EXPECT_GT(total(RowsOfColour(image, Tray::ChannelColour(1), top)), 30) << "channel 2's line";
    EXPECT_EQ(total(RowsOfColour(image, Tray::ChannelColour(2), 0)), 0)
        << "channel 3 is not in use, though its log has values";
    // Channel 1's high limit: a row of dashes, a third to four fifths of the width inked.
    const auto limitRow = std::max_element(one.begin(), one.end());
    EXPECT_GT(*limitRow, image.width() / 3);
    EXPECT_LT(*limitRow, image.width() * 4 / 5);
    // Its line besides: rows below the limit inked too.
    EXPECT_GT(total(one) - *limitRow, 100);
    // 40 °C is above every reading: the limit is the highest row of channel 1's colour.
    const auto firstInked = std::find_if(one.begin(), one.end(), [](int n) { return n > 0; });
    EXPECT_LE(limitRow - firstInked, 1);
}

TEST_F(PlotTest, AnOpenPlotFollowsChannelsSwitchedAndLimitsSaved) {
    SeedLog();
    Start("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n");
    RunFor(3);
    QWidget* area = OpenPlotArea();
    const Plot::TPlotWindow* plot = form->PlotWindow();
    const auto inked = [&](int channel) {
        const std::vector<int> rows =
            RowsOfColour(area->grab().toImage(), Tray::ChannelColour(channel), 40);
        return std::accumulate(rows.begin(), rows.end(), 0);
    };
    ASSERT_GT(inked(1), 30) << "channel 2's line";

    Ctl<QCheckBox>("CheckBox2")->setChecked(false);
    EXPECT_FALSE(plot->Channels().inUse[1]);
    EXPECT_EQ(inked(1), 0) << "channel 2 switched off, before any readout";

    Ctl<QAction>("Halytykset1")->trigger();
    Ctl<QLineEdit>("AlarmHigh1")->setText("35");
    QTest::mouseClick(Ctl<QPushButton>("AlarmOK"), Qt::LeftButton);
    EXPECT_EQ(plot->Channels().limits[0].High, 35) << "the saved limit, before any readout";
}

} // namespace
