// Tests of the tray: the digits drawn into icons, the tooltips, and which channel has an icon when.
#include "Tray.h"
#include "WindowFixture.h"

#include <QMenu>
#include <QPainter>
#include <string_view>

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

TEST(TrayIcon, AnAlarmFillsTheIconInItsColourBehindDigitsOfTheChannelsColour) {
    const Tray::TLook alarms[] = {Tray::TLook::Low, Tray::TLook::High, Tray::TLook::Lost};
    for (int size : {16, 22, 32, 64}) {
        for (Tray::TLook look : alarms) {
            for (int channel = 0; channel < 4; ++channel) {
                const QImage image = Tray::DrawIcon(QStringLiteral("31"), channel, size, look);
                const std::string where = "look " + std::to_string(int(look)) + ", channel " +
                                          std::to_string(channel) + " at " + std::to_string(size);
                // The background shows around the digits, and they keep their colour.
                EXPECT_GE(PixelsOf(image, Tray::AlarmColour(look)), size * size / 5) << where;
                EXPECT_GT(PixelsOf(image, Tray::ChannelColour(channel)), size * size / 20) << where;
                // The centre of every edge is filled: the square reaches the icon's edge.
                for (const QPoint p : {QPoint(size / 2, 0), QPoint(0, size / 2),
                                       QPoint(size - 1, size / 2), QPoint(size / 2, size - 1)})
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

// Opaque and near black: the outline, or where it meets the digits.
bool Dark(QRgb pixel) {
    return qAlpha(pixel) > 200 && qGray(pixel) < 0x50;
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

TEST(TrayToolTip, NamesTheChannelThenTheWholeTitle) {
    struct Case {
        int channel;
        const char* text;
        const char* alarm;
        const char* expected;
    };
    const Case cases[] = {
        {0, " 25", "", "Kanava 1: 25 °C\n   25   -5 °C"},
        {1, " -5", "", "Kanava 2: -5 °C\n   25   -5 °C"},
        {2, "1000", "", "Kanava 3: 1000 °C\n   25   -5 °C"},
        {3, "???", "", "Kanava 4: ???\n   25   -5 °C"},
        {3, "---", "", "Kanava 4: ---\n   25   -5 °C"},
        {0, "", "", "Kanava 1\n   25   -5 °C"},
        {0, " 31", "yläraja 30 °C", "Kanava 1: 31 °C, yläraja 30 °C\n   25   -5 °C"},
        {1, " -5", "alaraja -4 °C", "Kanava 2: -5 °C, alaraja -4 °C\n   25   -5 °C"},
        {2, "???", "anturi kadonnut", "Kanava 3: ???, anturi kadonnut\n   25   -5 °C"},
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
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25 °C\n   25   41 °C");
    EXPECT_EQ(tray.IconToolTip(2).toStdString(), "Kanava 3: 41 °C\n   25   41 °C");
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
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25 °C\n   25   25 °C");
    const qint64 normal = tray.ChannelIcon(0).cacheKey();
    const qint64 other = tray.ChannelIcon(1).cacheKey();

    port.SetWindowSum(0, 300000); // about 41 °C
    Ticks(32);
    EXPECT_EQ(tray.IconText(0), "41");
    EXPECT_EQ(tray.IconLook(0), Tray::TLook::High);
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 41 °C, yläraja 30 °C\n   41   25 °C");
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
    EXPECT_EQ(tray.IconToolTip(0).toStdString(), "Kanava 1: 25 °C\n   25   25 °C");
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

TEST_F(TrayTest, MenuShowsTheWindowAndQuitsThroughTheSaveOfEveryClose) {
    Start("[KANAVA1]\nUse=1\n");
    Tray::TTrayIcons& tray = TrayOf();
    const QList<QAction*> actions = tray.Menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), "Näytä");
    EXPECT_EQ(actions[1]->text().toStdString(), "Lopeta");
    actions[0]->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(form->isMinimized());
    std::filesystem::remove(ini);
    actions[1]->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_NE(ReadText(ini).find("[KANAVA1]\nUse=1"), std::string::npos) << "closing did not save";
}

} // namespace
