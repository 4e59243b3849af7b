// Tests of the tray: the digits drawn into icons, the tooltips, and which channel has an icon when.
#include "Tray.h"
#include "WindowFixture.h"

#include <QMenu>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

namespace {

struct TInk {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool Any() const { return right >= 0; }
    int Height() const { return bottom - top + 1; }
    int Width() const { return right - left + 1; }
};

// The pixels more opaque than threshold.
TInk InkOf(const QImage& image, int threshold = 24) {
    TInk ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > threshold) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

const char* const Texts[] = {"25", "-5", "105", "1000", "???", "---"};

TEST(TrayIcon, DigitsFillTheIconInsideAMarginAtEverySize) {
    for (int size : {16, 22, 24, 32, 48, 64}) {
        for (const char* text : Texts) {
            const QImage image = Tray::DrawIcon(QString::fromLatin1(text), 0, size);
            const std::string where = std::string(text) + " at " + std::to_string(size);
            ASSERT_EQ(image.size(), QSize(size, size)) << where;
            const TInk ink = InkOf(image);
            ASSERT_TRUE(ink.Any()) << where;
            // A clear margin of a twelfth of the width all round, so that
            // numbers side by side on a tray without spacing stay apart.
            const int margin = (size + 11) / 12;
            const TInk any = InkOf(image, 0);
            EXPECT_GE(any.left, margin) << where;
            EXPECT_GE(any.top, margin) << where;
            EXPECT_LE(any.right, size - 1 - margin) << where;
            EXPECT_LE(any.bottom, size - 1 - margin) << where;
            const int room = size - 2 * margin;
            // Centred, and as wide as the room allows for long texts.
            EXPECT_LE(std::abs((ink.left + ink.right) - (size - 1)), 2) << where;
            if (std::string_view(text) == "---") {
                // Dashes stay dashes at mid-height, not a block.
                EXPECT_LT(ink.Height(), size / 2) << where;
                EXPECT_GT(ink.Width(), room * 3 / 4) << where;
            } else {
                // Two characters fill the room; four still take half of it.
                const double least = std::strlen(text) == 2   ? 0.75
                                     : std::strlen(text) == 3 ? 0.6
                                                              : 0.5;
                EXPECT_GE(ink.Height(), least * room) << where;
            }
        }
    }
}

TEST(TrayIcon, EveryTextAndChannelGivesItsOwnImage) {
    for (int size : {16, 32}) {
        std::vector<QImage> seen;
        for (const char* text : Texts)
            seen.push_back(Tray::DrawIcon(QString::fromLatin1(text), 1, size));
        for (int channel : {0, 2, 3})
            seen.push_back(Tray::DrawIcon(QStringLiteral("25"), channel, size));
        for (Tray::TLook look : {Tray::TLook::Low, Tray::TLook::High, Tray::TLook::Lost})
            seen.push_back(Tray::DrawIcon(QStringLiteral("25"), 1, size, look));
        for (std::size_t a = 0; a < seen.size(); ++a)
            for (std::size_t b = a + 1; b < seen.size(); ++b)
                EXPECT_NE(seen[a], seen[b]) << "images " << a << " and " << b << " at " << size;
    }
}

TEST(TrayIcon, IconIsDrawnForTheSizeAskedNotScaled) {
    const QIcon icon = Tray::DigitsIcon(QStringLiteral("25"), 0);
    for (int size : Tray::IconSizes) {
        const QImage fromIcon =
            icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(fromIcon, Tray::DrawIcon(QStringLiteral("25"), 0, size)) << size;
    }
}

TEST(TrayIcon, PaintedIconIsTheOneDrawnForItsTextChannelAndLook) {
    // Twice round: the second time the images come from those drawn before.
    const QString texts[] = {QStringLiteral("25"), QStringLiteral("26")};
    for (int round = 0; round < 2; ++round)
        for (const QString& text : texts)
            for (int channel : {0, 1})
                for (Tray::TLook look : {Tray::TLook::Normal, Tray::TLook::High}) {
                    QImage painted(22, 22, QImage::Format_ARGB32_Premultiplied);
                    painted.fill(Qt::transparent);
                    {
                        QPainter painter(&painted);
                        Tray::DigitsIcon(text, channel, look).paint(&painter, painted.rect());
                    }
                    EXPECT_EQ(painted, Tray::DrawIcon(text, channel, 22, look))
                        << "round " << round << " " << text.toStdString() << " channel " << channel
                        << " look " << static_cast<int>(look);
                }
}

TEST(TrayIcon, ChannelColoursDifferFromEachOther) {
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            EXPECT_NE(Tray::ChannelColour(a), Tray::ChannelColour(b)) << a << " " << b;
}

// Opaque, and of that colour but for the shade that antialiasing leaves.
bool Near(QRgb pixel, const QColor& colour) {
    return qAlpha(pixel) >= 0xF0 && std::abs(qRed(pixel) - colour.red()) <= 0x18 &&
           std::abs(qGreen(pixel) - colour.green()) <= 0x18 &&
           std::abs(qBlue(pixel) - colour.blue()) <= 0x18;
}

int PixelsOf(const QImage& image, const QColor& colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += Near(image.pixel(x, y), colour);
    return n;
}

// Opaque and near black: the outline, or where it meets the digits.
bool Dark(QRgb pixel) {
    return qAlpha(pixel) > 200 && qGray(pixel) < 0x50;
}

TEST(TrayIcon, AnAlarmIsATileOfItsColourInsideTheMargin) {
    const Tray::TLook alarms[] = {Tray::TLook::Low, Tray::TLook::High, Tray::TLook::Lost};
    for (int size : {16, 22, 32, 64}) {
        for (Tray::TLook look : alarms) {
            for (int channel = 0; channel < 4; ++channel) {
                const QImage image = Tray::DrawIcon(QStringLiteral("31"), channel, size, look);
                const std::string where = "look " + std::to_string(int(look)) + ", channel " +
                                          std::to_string(channel) + " at " + std::to_string(size);
                // The tile shows around the digits.
                EXPECT_GE(PixelsOf(image, Tray::AlarmColour(look)), size * size / 5) << where;
                // It reaches close to the edge, and leaves a clear band there:
                // two tiles side by side on a tray without spacing stay apart.
                const int band = std::max(1, (size + 11) / 12 / 2);
                for (const QPoint p : {QPoint(size / 2, 0), QPoint(0, size / 2),
                                       QPoint(size - 1, size / 2), QPoint(size / 2, size - 1)})
                    EXPECT_EQ(qAlpha(image.pixel(p)), 0) << where;
                for (const QPoint p :
                     {QPoint(size / 2, band), QPoint(band, size / 2),
                      QPoint(size - 1 - band, size / 2), QPoint(size / 2, size - 1 - band)})
                    EXPECT_EQ(qAlpha(image.pixel(p)), 255) << where;
            }
            // The plain look has no alarm colour anywhere.
            EXPECT_EQ(
                PixelsOf(Tray::DrawIcon(QStringLiteral("31"), 0, size), Tray::AlarmColour(look)),
                0);
        }
    }
    // Each alarm apart from the others and from every channel's colour.
    for (Tray::TLook a : alarms) {
        for (Tray::TLook b : alarms) {
            if (a != b) {
                EXPECT_NE(Tray::AlarmColour(a), Tray::AlarmColour(b));
            }
        }
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_NE(Tray::AlarmColour(a), Tray::ChannelColour(channel));
    }
}

// WCAG's relative luminance and contrast ratio.
double Luminance(QRgb pixel) {
    auto linear = [](int c8) {
        const double c = c8 / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) +
           0.0722 * linear(qBlue(pixel));
}
double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// On an alarm's tile the digits must be read by anyone, also without telling
// red from green: the digits' core (their pixels that stand out most from the
// tile, as many as a fortieth of the icon: a small "1" has no more) keeps a
// contrast ratio of at least 4.5 with the tile, the tile's colour alone
// telling the alarm. The dark outline does not count.
TEST(TrayIcon, DigitsOnAnAlarmTileContrastWithIt) {
    for (int size : {16, 22, 32}) {
        for (Tray::TLook look : {Tray::TLook::Low, Tray::TLook::High, Tray::TLook::Lost}) {
            const QColor tile = Tray::AlarmColour(look);
            for (int channel = 0; channel < 4; ++channel) {
                for (const char* text : {"31", "-15", "1", "???"}) {
                    const QImage image =
                        Tray::DrawIcon(QString::fromLatin1(text), channel, size, look)
                            .convertToFormat(QImage::Format_ARGB32);
                    const std::string where =
                        std::string(text) + ", look " + std::to_string(int(look)) + ", channel " +
                        std::to_string(channel) + " at " + std::to_string(size);
                    std::vector<double> contrasts;
                    for (int y = 0; y < size; ++y)
                        for (int x = 0; x < size; ++x) {
                            const QRgb p = image.pixel(x, y);
                            if (qAlpha(p) == 255 && !Dark(p))
                                contrasts.push_back(Contrast(p, tile.rgb()));
                        }
                    const std::size_t core = size * size / 40;
                    ASSERT_GE(contrasts.size(), core) << where;
                    std::sort(contrasts.rbegin(), contrasts.rend());
                    EXPECT_GE(contrasts[core - 1], 4.5) << where;
                }
            }
        }
    }
}

// Counts the clear pixels (less than half opaque) that no clear path joins
// to the icon's edge: specks of the panel that the outline shuts in.
int ShutIn(const QImage& image) {
    const int w = image.width(), h = image.height();
    std::vector<int> state(w * h, 0); // 0 opaque, 1 clear, 2 reached from the edge
    std::vector<int> todo;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state[y * w + x] = qAlpha(image.pixel(x, y)) < 128;
            if (state[y * w + x] && (x == 0 || y == 0 || x == w - 1 || y == h - 1)) {
                state[y * w + x] = 2;
                todo.push_back(y * w + x);
            }
        }
    while (!todo.empty()) {
        const int at = todo.back();
        todo.pop_back();
        const int x = at % w, y = at / w;
        for (const QPoint n :
             {QPoint(x - 1, y), QPoint(x + 1, y), QPoint(x, y - 1), QPoint(x, y + 1)})
            if (n.x() >= 0 && n.y() >= 0 && n.x() < w && n.y() < h &&
                state[n.y() * w + n.x()] == 1) {
                state[n.y() * w + n.x()] = 2;
                todo.push_back(n.y() * w + n.x());
            }
    }
    return static_cast<int>(std::count(state.begin(), state.end(), 1));
}

TEST(TrayIcon, NoSpeckOfThePanelIsShutInsideTheDigits) {
    // A "5" at small sizes had one in its bowl; "0", "8" had them in their counters.
    for (int size : {16, 22, 24, 32, 48, 64})
        for (const char* text :
             {"5", "55", "-5", "15", "25", "35", "-15", "75", "80", "69", "1000"})
            for (int channel : {0, 1})
                EXPECT_EQ(ShutIn(Tray::DrawIcon(QString::fromLatin1(text), channel, size)), 0)
                    << text << " at " << size;
}

// The columns holding the digits' colour (more of it than of the outline:
// at 16 pixels few pixels are of the colour alone), as runs: one run a
// character where the characters stand apart.
std::vector<int> ColourRuns(const QImage& image, const QColor& colour) {
    auto ofColour = [&](QRgb p) {
        return qAlpha(p) >= 0xC0 && std::abs(qRed(p) - colour.red()) <= 0x50 &&
               std::abs(qGreen(p) - colour.green()) <= 0x50 &&
               std::abs(qBlue(p) - colour.blue()) <= 0x50;
    };
    std::vector<int> runs;
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
        bool any = false;
        for (int y = 0; y < image.height(); ++y)
            any = any || ofColour(image.pixel(x, y));
        if (any) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (run > 0) runs.push_back(run);
    return runs;
}

TEST(TrayIcon, ThreeCharactersAt16PixelsStandApartWithReadableWidths) {
    for (const char* text : {"-40", "100", "-15", "105"}) {
        for (int channel = 0; channel < 4; ++channel) {
            const QImage image = Tray::DrawIcon(QString::fromLatin1(text), channel, 16);
            const std::vector<int> runs = ColourRuns(image, Tray::ChannelColour(channel));
            std::string shown;
            for (int r : runs)
                shown += " " + std::to_string(r);
            ASSERT_EQ(runs.size(), 3u) << text << ", channel " << channel << ": runs" << shown;
            // A digit other than "1" needs two columns of its colour.
            for (std::size_t i = 0; i < 3; ++i) {
                if (text[i] != '-' && text[i] != '1') {
                    EXPECT_GE(runs[i], 2) << text << ", channel " << channel << ": runs" << shown;
                }
            }
        }
    }
}

TEST(TrayIcon, PlainDigitsAreTheChannelsColourOutlinedInDark) {
    for (int size : {16, 22, 32, 64})
        for (int channel = 0; channel < 4; ++channel) {
            const QImage image = Tray::DrawIcon(QStringLiteral("28"), channel, size);
            const std::string where =
                "channel " + std::to_string(channel) + " at " + std::to_string(size);
            EXPECT_GT(PixelsOf(image, Tray::ChannelColour(channel)), size * size / 20) << where;
            int dark = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    dark += Dark(image.pixel(x, y));
            EXPECT_GT(dark, size * size / 20) << where;
            // The outline parts the colour from the background: no pixel of
            // the colour touches one left transparent.
            for (int y = 1; y + 1 < size; ++y)
                for (int x = 1; x + 1 < size; ++x) {
                    if (!Near(image.pixel(x, y), Tray::ChannelColour(channel))) continue;
                    for (const QPoint n :
                         {QPoint(x - 1, y), QPoint(x + 1, y), QPoint(x, y - 1), QPoint(x, y + 1)})
                        EXPECT_GT(qAlpha(image.pixel(n)), 0) << where << " at " << x << ", " << y;
                }
        }
}

TEST(TrayWatcher, HostsAreToldApartByTheWatchersCommandLine) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view commandLine; // NUL-separated, as /proc/PID/cmdline
        bool newestFirst;
        bool byUniqueName;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/xfce4/panel/wrapper-2.0\0/usr/lib/x86_64-linux-gnu/xfce4/panel/"
         "plugins/libsystray.so\0"
         "1\0systray\0"sv,
         true, false},
        {"xfce4-panel\0"sv, true, false},
        {"/usr/bin/xfce4-panel\0--restart\0"sv, true, false},
        {"/usr/bin/gnome-shell\0"sv, true, true},
        {"gnome-shell\0--x11\0--replace\0"sv, true, true},
        {"lxqt-panel\0"sv, false, false},
        {"mate-panel\0"sv, false, false},
        {"/usr/bin/plasmashell\0--no-respawn\0"sv, false, false},
        {"kded5\0"sv, false, false},
        {"/usr/bin/python3\0/home/me/gnome-shell\0"sv, false, false},
        {""sv, false, false},
    };
    for (const auto& c : cases) {
        const Tray::detail::THostHabits habits = Tray::detail::HostHabits(c.commandLine);
        const std::string_view program = c.commandLine.substr(0, c.commandLine.find('\0'));
        EXPECT_EQ(habits.newestFirst, c.newestFirst) << program;
        EXPECT_EQ(habits.byUniqueName, c.byUniqueName) << program;
    }
}

// The values as people read them: a minus sign (U+2212), a no-break space
// before "°C"; the title in its compact form, as the task bar shows it.
TEST(TrayToolTip, NamesTheChannelThenTheWholeTitle) {
    struct Case {
        int channel;
        const char* text;
        const char* alarm;
        const char* expected;
    };
    const Case cases[] = {
        {0, " 25", "", "Kanava 1: 25\u00A0°C\n25 \u22125 °C"},
        {1, " -5", "", "Kanava 2: \u22125\u00A0°C\n25 \u22125 °C"},
        {2, "1000", "", "Kanava 3: 1000\u00A0°C\n25 \u22125 °C"},
        {3, "???", "", "Kanava 4: ???\n25 \u22125 °C"},
        {3, "---", "", "Kanava 4: ---\n25 \u22125 °C"},
        {0, "", "", "Kanava 1\n25 \u22125 °C"},
        {0, " 31", "yläraja 30\u00A0°C", "Kanava 1: 31\u00A0°C, yläraja 30\u00A0°C\n25 \u22125 °C"},
        {1, " -5", "alaraja \u22124\u00A0°C",
         "Kanava 2: \u22125\u00A0°C, alaraja \u22124\u00A0°C\n25 \u22125 °C"},
        {2, "???", "anturi kadonnut", "Kanava 3: ???, anturi kadonnut\n25 \u22125 °C"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tray::ToolTip(c.channel, c.text, "   25   -5 °C", c.alarm).toStdString(),
                  c.expected)
            << c.text;
}

class TrayTest : public WindowTest {
protected:
    Tray::TTrayIcons& TrayOf() {
        form->ShowTrayIcons();
        return *form->TrayIcons();
    }
};

TEST_F(TrayTest, ChannelsInUseStartWithTheProgramIconAndGetTheirDigitsAtTheReadout) {
    Start("[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n");
    Tray::TTrayIcons& tray = TrayOf();
    EXPECT_TRUE(tray.HasIcon(0));
    EXPECT_FALSE(tray.HasIcon(1));
    EXPECT_TRUE(tray.HasIcon(2));
    EXPECT_FALSE(tray.HasProgramIcon());
    // What the tray shows before the first readout is the program's own picture.
    EXPECT_EQ(tray.ChannelIcon(0).pixmap(22).toImage(), form->windowIcon().pixmap(22).toImage());

    port.SetWindowSum(0, 400000); // 25 °C
    port.SetWindowSum(2, 300000); // about 41 °C
    Ticks(32);
    EXPECT_EQ(tray.IconText(0), "25");
    EXPECT_EQ(tray.IconText(2), "41");
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25\u00A0°C\n25 41 °C");
    EXPECT_EQ(tray.IconToolTip(2).toStdString(), "Kanava 3: 41\u00A0°C\n25 41 °C");
}

TEST_F(TrayTest, AnUnchangedTextKeepsItsIconAndAChangedOneGetsANewOne) {
    Start("[KANAVA2]\nUse=1\n");
    Tray::TTrayIcons& tray = TrayOf();
    Ticks(32);
    const qint64 first = tray.ChannelIcon(1).cacheKey();
    Ticks(48); // three readouts more, the same temperature
    EXPECT_EQ(tray.ChannelIcon(1).cacheKey(), first);
    port.failing[0] = true;
    Ticks(16);
    EXPECT_EQ(tray.IconText(1), "???");
    EXPECT_NE(tray.ChannelIcon(1).cacheKey(), first);
}

TEST_F(TrayTest, AnAlarmChangesTheIconsLookAndTheTooltipNamesIt) {
    Start("[KANAVA1]\nUse=1\nAlarmHigh=30\n[KANAVA2]\nUse=1\nAlarmLow=20\n");
    Tray::TTrayIcons& tray = TrayOf();
    Ticks(32); // 25 °C on both
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::Normal);
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25\u00A0°C\n25 25 °C");
    const qint64 normal = tray.ChannelIcon(0).cacheKey();
    const qint64 other = tray.ChannelIcon(1).cacheKey();

    port.SetWindowSum(0, 300000); // about 41 °C
    Ticks(32);
    EXPECT_EQ(tray.IconText(0), "41");
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::High);
    EXPECT_EQ(tray.IconToolTip(0).toStdString(),
              "Kanava 1: 41\u00A0°C, yläraja 30\u00A0°C\n41 25 °C");
    const qint64 high = tray.ChannelIcon(0).cacheKey();
    EXPECT_NE(high, normal);
    EXPECT_EQ(tray.ChannelIcon(1).cacheKey(), other) << "the other channel's icon was redrawn";
    Ticks(48);
    EXPECT_EQ(tray.ChannelIcon(0).cacheKey(), high) << "an unchanged alarm sent a new icon";

    port.failing[0] = true; // both channels on joystick 1: lost after five readouts
    Ticks(16 * 4);
    EXPECT_EQ(tray.IconText(0), "???");
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::High);
    EXPECT_EQ(tray.IconLook(1), Tray::TLook::Normal);
    Ticks(16);
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::Lost);
    EXPECT_EQ(tray.IconLook(1), Tray::TLook::Lost);
    EXPECT_EQ(tray.IconToolTip(1).toStdString().substr(0, 31), "Kanava 2: ???, anturi kadonnut\n");

    port.failing[0] = false;
    port.SetWindowSum(0, 400000);
    Ticks(32); // a whole window of new readings
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::Normal);
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25\u00A0°C\n25 25 °C");
}

TEST_F(TrayTest, SwitchingChannelsAddsAndRemovesIconsAtTheNextReadout) {
    Start("[KANAVA1]\nUse=1\n");
    Tray::TTrayIcons& tray = TrayOf();
    Ticks(32);
    Ctl<QCheckBox>("CheckBox4")->setChecked(true);
    EXPECT_FALSE(tray.HasIcon(3)) << "added before the readout";
    Ticks(16);
    EXPECT_TRUE(tray.HasIcon(3));
    EXPECT_FALSE(tray.IconText(3).empty());
    Ticks(16); // the ring's first full window
    EXPECT_EQ(tray.IconText(3), "25");

    Ctl<QCheckBox>("CheckBox1")->setChecked(false);
    Ctl<QCheckBox>("CheckBox4")->setChecked(false);
    Ticks(16);
    EXPECT_FALSE(tray.HasIcon(0));
    EXPECT_FALSE(tray.HasIcon(3));
    // With no channel in use the program icon stays, so the window can be reached.
    EXPECT_TRUE(tray.HasProgramIcon());
    EXPECT_EQ(Title(), " °C");

    Ctl<QCheckBox>("CheckBox2")->setChecked(true);
    Ticks(16);
    EXPECT_TRUE(tray.HasIcon(1));
    EXPECT_FALSE(tray.HasProgramIcon());
}

TEST_F(TrayTest, ClickShowsAMinimizedWindowAndMinimizesAShownOne) {
    Start("[KANAVA1]\nUse=1\n");
    Tray::TTrayIcons& tray = TrayOf();
    ASSERT_TRUE(form->isMinimized());
    tray.Toggle();
    QApplication::processEvents();
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(form->isVisible());
    tray.Toggle();
    QApplication::processEvents();
    EXPECT_TRUE(form->isMinimized());
    form->hide();
    tray.Toggle();
    QApplication::processEvents();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
}

// The menu lists each channel's value above "Näytä": GNOME's tray shows no
// tooltips, and there the values were told apart only by colour.
TEST_F(TrayTest, MenuListsTheValuesThenShowsTheWindowAndQuitsThroughTheSave) {
    Start("[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\nAlarmLow=0\n");
    Tray::TTrayIcons& tray = TrayOf();
    auto texts = [&] {
        std::vector<std::string> shown;
        for (const QAction* action : tray.Menu()->actions())
            shown.push_back(action->isSeparator() ? "--"
                                                  : action->text().toStdString() +
                                                        (action->isEnabled() ? "" : " (off)"));
        return shown;
    };
    // Before the first readout there is nothing to list.
    EXPECT_EQ(texts(), (std::vector<std::string>{"Näytä", "Lopeta"}));
    port.SetWindowSum(0, 400000);  // 25 °C
    port.SetWindowSum(2, 1200000); // below 0 °C
    Ticks(32);
    const std::string third = tray.IconToolTip(2).toStdString();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Kanava 1: 25\u00A0°C (off)",
                                                 third.substr(0, third.find('\n')) + " (off)", "--",
                                                 "Näytä", "Lopeta"}));
    EXPECT_EQ(third.rfind("Kanava 3: \u2212", 0), 0u) << third;
    EXPECT_NE(third.find(", alaraja 0\u00A0°C\n"), std::string::npos) << third;
    // A channel switched off leaves the list at the next readout.
    Ctl<QCheckBox>("CheckBox3")->setChecked(false);
    Ticks(16);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Kanava 1: 25\u00A0°C (off)", "--", "Näytä", "Lopeta"}));

    const QList<QAction*> actions = tray.Menu()->actions();
    actions[2]->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(form->isMinimized());
    std::filesystem::remove(ini);
    actions[3]->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_NE(ReadText(ini).find("[KANAVA1]\nUse=1"), std::string::npos) << "closing did not save";
    EXPECT_NE(ReadText(ini).find("[KANAVA3]\nUse=0"), std::string::npos) << "closing did not save";
}

} // namespace
