// Tests of the main window: its controls, start-up, check boxes, menu, title and close.
#include "Autostart.h"
#include "Looks.h"
#include "Plot.h"
#include "Tray.h"
#include "WindowFixture.h"
#include "WindowNames.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextList>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace {

// Drives the main window and checks what the user sees and what reaches the disk: the designed
// controls, start-up from a settings text, the check boxes, the title and minimized names, the
// help viewer, closing with its save, the menu bar, the minute log, and the alarm colours and
// command. Most tests call Start with a settings text in INI form, advance the simulated joystick
// port with Ticks (16 ticks make one readout in these tests), and read results back from named
// child widgets. LogWindowTest adds a clock that the test moves itself, so log lines fall at known
// times. AllInUse turns on all four channel sections.
const char* AllInUse = "[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n[KANAVA3]\nUse=1\n[KANAVA4]\nUse=1\n";

// Checks each designed control by object name: its parent, that it lies wholly inside that parent
// and overlaps no listed entry with the same parent text, its font's pixel size and boldness, and,
// where the table gives one, its caption.
TEST_F(WindowTest, ControlsAreNamedCaptionedAndPlacedInsideTheirParents) {
    Start(AllInUse);
    struct Case {
        const char* name;
        const char* parent;
        const char* text;
        int pixelSize;
        bool bold;
    };
    // The Temp and Button controls are children of the Kanava row labels, not of Panel1, so their
    // geometry is relative to the row.
    const Case cases[] = {
        {"Panel1", "", nullptr, 11, false},
        {"StaticText5", "Panel1", "Laskuri", 13, true},
        {"StaticText6", "Panel1", "Lämpötila °C", 13, true},
        {"CheckBox1", "Panel1", "Kanava 1", 13, true},
        {"CheckBox2", "Panel1", "Kanava 2", 13, true},
        {"CheckBox3", "Panel1", "Kanava 3", 13, true},
        {"CheckBox4", "Panel1", "Kanava 4", 13, true},
        {"Kanava1", "Panel1", " 000000", 13, true},
        {"Kanava4", "Panel1", " 000000", 13, true},
        {"Temp1", "Kanava1", "000", 24, true},
        {"Temp3", "Kanava3", "000", 24, true},
        {"Button1", "Kanava1", "Viritä", 11, false},
        {"Button2", "Kanava2", "Viritä", 11, false},
        {"Button3", "Kanava3", "Viritä", 11, false},
        {"Button4", "Kanava4", "Viritä", 11, false},
        {"GroupBox1", "", "Viritys", 13, true},
        {"Label11", "GroupBox1", "<", 24, true},
        {"Memo1", "GroupBox1", nullptr, 13, false},
        {"GroupBox2", "GroupBox1", "B-Vakio", 13, false},
        {"BEdit1", "GroupBox2", "0000", 13, false},
        {"Button5", "GroupBox2", "OK", 13, false},
        {"Button7", "GroupBox1", "Peruuta", 13, true},
        {"Button6", "GroupBox1", "Ohita", 13, true},
    };
    for (const Case& c : cases) {
        auto* w = form->findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        // An empty parent text marks a control whose parent's name is not checked; such entries
        // are still compared with each other for overlap.
        if (*c.parent) {
            EXPECT_EQ(w->parentWidget()->objectName(), c.parent) << c.name;
        }
        // Wholly inside its parent, and over none of its named siblings.
        EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << c.name;
        for (const Case& other : cases) {
            // The names are compared as pointers. Both come from this one table, so equal pointers
            // mean the same entry. Siblings are the entries whose parent text is equal.
            if (other.name == c.name || std::string_view(other.parent) != c.parent) continue;
            EXPECT_FALSE(
                w->geometry().intersects(form->findChild<QWidget*>(other.name)->geometry()))
                << c.name << " overlaps " << other.name;
        }
        EXPECT_EQ(w->font().pixelSize(), c.pixelSize) << c.name;
        EXPECT_EQ(w->font().bold(), c.bold) << c.name;
        // Entries without a caption stop here, after the geometry and font checks.
        if (!c.text) continue;
        QString text;
        // The caption comes from whichever text property the widget's class has. A widget of none
        // of these classes leaves the string empty, and the comparison fails.
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
        if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
        EXPECT_EQ(text.toStdString(), c.text) << c.name;
    }
    // Tags tell the handlers their senders apart.
    const std::pair<const char*, int> tags[] = {
        {"CheckBox1", 0}, {"CheckBox4", 3}, {"Button1", 0}, {"Button4", 3},
        {"Button5", 4},   {"Button6", 5},   {"Button7", 6}, {"Temp2", 1},
    };
    // Per-channel controls carry zero-based channel indexes (CheckBox4 and Button4 are 3). The
    // tuning group's buttons carry 4 to 6.
    for (auto [name, tag] : tags)
        EXPECT_EQ(form->findChild<QObject*>(name)->property("Tag").toInt(), tag) << name;
    // The temperature edits only display readouts and never take typed input.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(TempEdit(i)->isReadOnly()) << i;
    EXPECT_EQ(Ctl<QAction>("Exit1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+X")));
    EXPECT_EQ(form->HelpFile, QStringLiteral("Pemla.hlp"));
}

// For every child widget, the caption's advance must fit the widget's width less the room its
// decoration takes. The font's height may exceed the widget's height by at most 4 px.
TEST_F(WindowTest, EveryCaptionFitsItsControl) {
    Start(AllInUse);
    for (QWidget* w : form->findChildren<QWidget*>()) {
        const QFontMetrics fm(w->font());
        int room = w->width();
        QString text;
        // The Kanava row labels are measured separately below, against the edit beside them.
        if (auto* l = qobject_cast<QLabel*>(w); l && l->objectName().startsWith("Kanava"))
            continue; // a row's caption is the sum, with the edit and button beside it
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        // The else-if matters. A QCheckBox is a button but not a QPushButton, so each class gets
        // only its own deduction. A group box is tested on its own and loses 16 px.
        if (auto* c = qobject_cast<QCheckBox*>(w)) {
            text = c->text();
            room -= 20; // the box and its gap
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            text = b->text();
            room -= 12; // the button's bevel and some air on each side
        }
        if (auto* g = qobject_cast<QGroupBox*>(w)) {
            text = g->title();
            room -= 16;
        }
        // Widgets with no text, such as panels and edits, are skipped.
        if (text.isEmpty()) continue;
        EXPECT_LE(fm.horizontalAdvance(text), room) << w->objectName().toStdString();
        EXPECT_LE(fm.height(), w->height() + 4) << w->objectName().toStdString();
    }
    // The longest texts the edits and the row captions show: a temperature of four
    // characters inside the edit's frame and margins (2 px a side), and, left of the edit,
    // a sum of eight digits where the framed caption starts it (half an "x" in).
    for (int i = 1; i <= 4; ++i) {
        auto* edit = Ctl<QLineEdit>(QStringLiteral("Temp%1").arg(i));
        auto* caption = Ctl<QLabel>(QStringLiteral("Kanava%1").arg(i));
        SCOPED_TRACE(i);
        const QFontMetrics big(edit->font());
        const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        // The edit must hold "-120" plus its frame and a 2 px margin on each side. Worked example:
        // with a 1 px frame, the advance of "-120" plus 6 must not exceed the edit's width.
        EXPECT_LE(big.horizontalAdvance(QStringLiteral("-120")) + 2 * (frame + 2), edit->width());
        const QFontMetrics row(caption->font());
        // The row caption's text starts half an "x" in from its contents rect. Its leading space
        // and eight digits must end at or before the edit's left edge.
        const int start =
            caption->contentsRect().left() + row.horizontalAdvance(QLatin1Char('x')) / 2;
        EXPECT_LE(start + row.horizontalAdvance(QStringLiteral(" 99999999")), edit->x());
        // The edit's right edge is at least 4 px left of its row's button.
        EXPECT_LE(edit->geometry().right(),
                  Ctl<QPushButton>(QStringLiteral("Button%1").arg(i))->x() - 4)
            << "the edit clear of its button";
    }
    // "Jatka" replaces "Viritä" during a calibration.
    const QFontMetrics small(Ctl<QPushButton>("Button3")->font());
    // The same 12 px allowance as for the push buttons above applies to "Jatka".
    EXPECT_LE(small.horizontalAdvance(QStringLiteral("Jatka")),
              Ctl<QPushButton>("Button3")->width() - 12);
}

// An empty settings text turns no channel on. The window starts minimized and named after the
// program, no channel is selected for tuning, no edit is in progress, and the tuning group stays
// hidden.
TEST_F(WindowTest, StartsMinimizedWithTheProgramsName) {
    Start("");
    EXPECT_TRUE(form->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Pemla"));
    EXPECT_EQ(form->windowIconText(), QStringLiteral("Pemla"));
    EXPECT_EQ(Wiz().Selected, -1);
    EXPECT_FALSE(Wiz().Editing);
    EXPECT_FALSE(Shown(Ctl<QGroupBox>("GroupBox1")));
}

// Only channels 2 and 4 are turned on. Their rows show and their boxes are ticked, and the other
// two rows stay hidden and unticked.
TEST_F(WindowTest, ChannelsInUseAtStartAreShownPolledAndSavedAtExit) {
    Start("[KANAVA2]\nUse=1\n[KANAVA4]\nUse=1\n");
    const bool shown[4] = {false, true, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Shown(Row(i)), shown[i]) << i;
        EXPECT_EQ(Ctl<QCheckBox>(QStringLiteral("CheckBox%1").arg(i + 1))->isChecked(), shown[i])
            << i;
    }
    // Joystick 1 serves channels 1 and 2 and joystick 2 serves channels 3 and 4, as the unchecking
    // and failing-joystick tests show. One channel on each sets both flags.
    EXPECT_TRUE(JoyInit::Joy1Use);
    EXPECT_TRUE(JoyInit::Joy2Use);
    EXPECT_TRUE(JoyInit::Changed);
    // After 16 ticks, each joystick in use has been polled 16 times.
    Ticks(16);
    EXPECT_EQ(port.polls, (std::array<int, 2>{16, 16}));
    // The file is removed first, so its presence after close proves that close wrote it.
    std::filesystem::remove(ini);
    EXPECT_TRUE(form->close());
    EXPECT_TRUE(std::filesystem::exists(ini)) << "written again at exit, though nothing changed";
    // Reloading the written file shows that exactly the channels on at start were saved as in use.
    JoyInit::LoadSettings(ini);
    EXPECT_TRUE(JoyInit::Kanavat[1].Use);
    EXPECT_TRUE(JoyInit::Kanavat[3].Use);
    EXPECT_FALSE(JoyInit::Kanavat[0].Use);
}

// Temp1 values at either end of the 32-bit range show as "---" in the title. Channel 2's inverted
// limits are reported once on stderr and dropped, so its state stays Normal and its limits equal a
// default TAlarmLimits.
TEST_F(WindowTest, ExtremeValuesFromTheSettingsFileShowAsUnknownAndRefusedLimitsRaiseNoAlarm) {
    // Temp1 at the top of 32 bits: a temperature no thermistor reads. Channel 2's low limit
    // is not below its high one, which the alarm dialog refuses.
    ::testing::internal::CaptureStderr();
    Start("[KANAVA1]\nUse=1\nTemp1=2147483647\n[KANAVA2]\nUse=1\nAlarmLow=50\nAlarmHigh=10\n"
          "[KANAVA3]\nUse=1\nTemp1=-2147483648\n");
    // The message names the settings path from ini, so it is built from that value and not from a
    // fixed text.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "pemla: [KANAVA2] AlarmLow=50 is not below AlarmHigh=10 in " + ini +
                        "; both are ignored: set them again in \"Hälytykset\"\n");
    Ticks(32);
    // Channels 1 and 3 show "---", channel 2 reads 25, and channel 4 is off and missing from the
    // title.
    EXPECT_EQ(Title(), "  ---   25  --- °C");
    EXPECT_EQ(form->Station().LastReport().states[1], Alarms::TState::Normal);
    EXPECT_EQ(JoyInit::Limits[1], JoyInit::TAlarmLimits{});
}

// Channel 3 takes its readout from the Source given, not from a joystick, so it has nothing to
// tune. Its button stays disabled at start, during another channel's calibration and after that
// calibration is cancelled.
TEST_F(WindowTest, ASensorChannelIsNotCalibratedItsButtonStaysOff) {
    Start("[KANAVA2]\nUse=1\n[KANAVA3]\nUse=1\nSource=hwmon:0-0048/temp1\n");
    Restore();
    EXPECT_TRUE(Ctl<QPushButton>("Button2")->isEnabled());
    EXPECT_FALSE(Ctl<QPushButton>("Button3")->isEnabled());
    EXPECT_TRUE(Ctl<QPushButton>("Button4")->isEnabled());
    // A calibration of channel 2 turns the other buttons off and, cancelled, on again: not 3's.
    QTest::mouseClick(Ctl<QPushButton>("Button2"), Qt::LeftButton);
    EXPECT_FALSE(Ctl<QPushButton>("Button4")->isEnabled());
    QTest::mouseClick(Ctl<QPushButton>("Button7"), Qt::LeftButton);
    EXPECT_TRUE(Ctl<QPushButton>("Button4")->isEnabled());
    EXPECT_FALSE(Ctl<QPushButton>("Button3")->isEnabled());
    // Channel 3 takes no joystick and channel 4 is off, so joystick 2 is not used.
    EXPECT_FALSE(JoyInit::Joy2Use) << "channel 3 reads its sensor, channel 4 is off";
}

// With no channel in use, nothing is polled and the title is the bare unit. Close writes no
// settings file and reports no error.
TEST_F(WindowTest, NoChannelInUsePollsNothingAndWritesNothing) {
    Start("");
    Ticks(16);
    EXPECT_EQ(port.polls, (std::array<int, 2>{0, 0}));
    EXPECT_EQ(Title(), " °C");
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(std::filesystem::exists(ini));
    EXPECT_TRUE(errors.empty());
}

// Unchecking a box clears the channel's Use, hides its row at once and sets Changed. With channel
// 1 still on joystick 1, channel 3's removal leaves joystick 2 unused. The title keeps the old
// readout until the next 16 ticks.
TEST_F(WindowTest, UncheckingHidesTheRowAtOnceAndDropsItFromTheTitle) {
    Start("[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n");
    Restore();
    Ticks(32);
    EXPECT_EQ(Title(), "   25   25 °C");
    // Changed is cleared so that its value afterwards shows whether the click set it.
    JoyInit::Changed = false;
    QTest::mouseClick(Ctl<QCheckBox>("CheckBox3"), Qt::LeftButton);
    EXPECT_FALSE(Ctl<QCheckBox>("CheckBox3")->isChecked());
    EXPECT_FALSE(Shown(Row(2)));
    EXPECT_FALSE(JoyInit::Kanavat[2].Use);
    EXPECT_FALSE(JoyInit::Joy2Use);
    EXPECT_TRUE(JoyInit::Changed);
    EXPECT_EQ(Title(), "   25   25 °C"); // until the next readout
    Ticks(16);
    EXPECT_EQ(Title(), "   25 °C");
}

// While the window stays minimized, the row label and edit keep their design texts even though the
// title updates. After Restore, they change only at the next readout. Worked example: the port's
// default window sum of 400000 reads 25 °C, and 300000 reads 41 °C.
TEST_F(WindowTest, RowsKeepTheirDesignTextsUntilFirstRestored) {
    Start("[KANAVA1]\nUse=1\n");
    Ticks(32);
    EXPECT_EQ(Title(), "   25 °C");
    EXPECT_EQ(Ctl<QLabel>("Kanava1")->text(), " 000000");
    EXPECT_EQ(Ctl<QLineEdit>("Temp1")->text(), "000");
    Restore();
    EXPECT_EQ(Ctl<QLabel>("Kanava1")->text(), " 000000");
    Ticks(16);
    EXPECT_EQ(Ctl<QLabel>("Kanava1")->text(), " 400000");
    EXPECT_EQ(Ctl<QLineEdit>("Temp1")->text(), " 25");
    // Minimized again, the rows go on being updated.
    form->showMinimized();
    QApplication::processEvents();
    port.SetWindowSum(0, 300000);
    Ticks(32);
    EXPECT_EQ(Ctl<QLabel>("Kanava1")->text(), " 300000");
    EXPECT_EQ(Ctl<QLineEdit>("Temp1")->text(), " 41");
}

TEST_F(WindowTest, FailedJoystickShowsQuestionMarks) {
    Start(AllInUse);
    Restore();
    port.failing[1] = true;
    Ticks(32);
    EXPECT_EQ(Title(), "   25   25  ???  ??? °C");
    EXPECT_EQ(Ctl<QLabel>("Kanava3")->text(), " ?????");
    EXPECT_EQ(Ctl<QLineEdit>("Temp4")->text(), "???");
}

// In these cases, leading spaces go and runs of spaces become one. A hyphen before a digit becomes
// U+2212 minus, and the other hyphens and the em dash become U+2012 figure dashes. Each result is
// also checked to hold neither '-' nor U+2014.
TEST(CompactTitle, OneSpaceBetweenValuesAndNoHyphenOrEmDash) {
    const std::pair<const char*, const char*> cases[] = {
        {"   25   40   -5   80 °C", "25 40 \u22125 80 °C"},
        {"  105 1000 -100 °C", "105 1000 \u2212100 °C"},
        {"   -0 °C", "\u22120 °C"},
        {"  ???  --- °C", "??? \u2012\u2012\u2012 °C"},
        {"  ---   -7 °C", "\u2012\u2012\u2012 \u22127 °C"},
        {" °C", "°C"},
        {"Pemla", "Pemla"},
        {"Pemla \u2014 -", "Pemla \u2012 \u2012"},
        {"", ""},
    };
    for (auto [title, compact] : cases) {
        const std::string got = Desktop::CompactTitle(title);
        EXPECT_EQ(got, compact) << "'" << title << "'";
        EXPECT_EQ(got.find('-'), std::string::npos) << title;
        EXPECT_EQ(got.find("\u2014"), std::string::npos) << title;
    }
}

// While minimized, the window title is CompactTitle of the readout and the icon text is the full
// readout. When restored, the title goes back to the program's name and the icon text keeps the
// readout. Minimizing again brings the compact title back.
TEST_F(WindowTest, MinimizedTheNameIsTheCompactTitleAndTheIconNameTheTitle) {
    Start("[KANAVA2]\nUse=1\n[KANAVA3]\nUse=1\n");
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Pemla")); // before the first readout
    // Channel 3 is given a sum that reads below zero, so the title holds a hyphen for CompactTitle
    // to replace.
    port.SetWindowSum(2, 1200000);                           // below 0 °C
    Ticks(32);
    const std::string title = Title();
    // Channel 2 comes first in the title at the default 25 °C.
    ASSERT_EQ(title.find("   25  "), 0u) << title;
    ASSERT_NE(title.find('-'), std::string::npos) << title;
    EXPECT_EQ(form->windowIconText().toStdString(), title);
    EXPECT_EQ(form->windowTitle().toStdString(), Desktop::CompactTitle(title));
    Restore();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Pemla"));
    EXPECT_EQ(form->windowIconText().toStdString(), title);
    form->showMinimized();
    QApplication::processEvents();
    EXPECT_EQ(form->windowTitle().toStdString(), Desktop::CompactTitle(title));
}

// Runs three rounds, with focus on the window, on BEdit1 and on Temp1. Each round starts a new
// window and drops it at the end.
TEST_F(WindowTest, CtrlXClosesTheWindowAlsoFromAnEdit) {
    for (const char* focus : {"", "BEdit1", "Temp1"}) {
        Start("[KANAVA1]\nUse=1\n");
        Restore();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        QWidget* target = form.get();
        if (*focus) {
            // Button1 and then Button6 ("Ohita") are clicked. GroupBox2 is then shown by hand, so
            // BEdit1 is visible and can take focus.
            Ctl<QPushButton>("Button1")->click(); // a calibration makes the edits reachable
            Ctl<QPushButton>("Button6")->click();
            target = form->findChild<QWidget*>(focus);
            Ctl<QGroupBox>("GroupBox2")->show();
            target->setFocus();
            // With all of the text selected, a Ctrl+X taken by the edit as a cut would empty it.
            // The text must stay the same and the window must close.
            static_cast<QLineEdit*>(target)->selectAll();
        }
        const QString textBefore = *focus ? static_cast<QLineEdit*>(target)->text() : QString();
        QTest::keyClick(target, Qt::Key_X, Qt::ControlModifier);
        EXPECT_FALSE(form->isVisible()) << "focus on '" << focus << "'";
        if (*focus) {
            EXPECT_EQ(static_cast<QLineEdit*>(target)->text(), textBefore) << focus;
        }
        // Destroying the window lets the next round's Start make a fresh one.
        form.reset();
    }
}

// The help viewer does not exist until "Ohje" is first triggered. Its text then holds words from
// the window's own controls.
TEST_F(WindowTest, OhjeShowsTheHelpFilesContents) {
    Start("");
    EXPECT_EQ(form->findChild<QWidget*>("HelpViewer"), nullptr);
    Ctl<QAction>("Ohje1")->trigger();
    ASSERT_NE(form->findChild<QWidget*>("HelpViewer"), nullptr);
    EXPECT_TRUE(form->findChild<QWidget*>("HelpViewer")->isVisible());
    auto* text = form->findChild<QWidget*>("HelpViewer")->findChild<QTextBrowser*>("HelpText");
    ASSERT_NE(text, nullptr);
    const QString help = text->toPlainText();
    EXPECT_TRUE(help.contains(QStringLiteral("Kanava"))) << help.left(200).toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("Viritä")));
    EXPECT_TRUE(help.contains(QStringLiteral("input")));
}

/// Opens the help with "Ohje" and waits until it shows; its text, or nullptr where it did not show.
QTextBrowser* OpenHelp(QWidget& form) {
    // The viewer is looked up only after the action, since it is created on first use.
    form.findChild<QAction*>("Ohje1")->trigger();
    auto* viewer = form.findChild<QWidget*>("HelpViewer");
    // A viewer that is never exposed counts as not shown, and the caller asserts on the nullptr.
    if (!viewer || !QTest::qWaitForWindowExposed(viewer)) return nullptr;
    return viewer->findChild<QTextBrowser*>("HelpText");
}

// Each entry of the contents is a link; a click on it brings its section's heading to the top.
TEST_F(WindowTest, OhjeContentsEntriesLeadToTheirSections) {
    Start("");
    QTextBrowser* text = OpenHelp(*form);
    ASSERT_NE(text, nullptr);
    QTextDocument* doc = text->document();

    // The entries: the list's blocks after the heading "Sisältö".
    struct Entry {
        QString title;
        QString href;
        int position; ///< inside the link
    };
    std::vector<Entry> entries;
    // Walks the blocks from the start to the one whose whole text is "Sisältö". The entries are
    // the blocks that follow it for as long as they belong to a list.
    QTextBlock block = doc->begin();
    while (block.isValid() && block.text() != QStringLiteral("Sisältö"))
        block = block.next();
    ASSERT_TRUE(block.isValid()) << "no contents";
    for (block = block.next(); block.isValid() && block.textList(); block = block.next()) {
        QString href;
        // The last anchor fragment in the block gives the href. A block without one keeps an empty
        // href and fails the '#' check.
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                href = it.fragment().charFormat().anchorHref();
        EXPECT_TRUE(href.startsWith('#')) << "not a link: " << block.text().toStdString();
        // One character past the block's start lies inside the link text, so a click there hits
        // the link.
        entries.push_back({block.text().trimmed(), href, block.position() + 1});
    }
    ASSERT_FALSE(entries.empty());
    const auto hasEntry = [&](const QString& part) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.title.contains(part); });
    };
    EXPECT_TRUE(hasEntry(QStringLiteral("Hälytykset")));
    EXPECT_TRUE(hasEntry(QStringLiteral("MQTT")));
    // The option is looked for in the whole help text, not in the contents.
    EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("--headless")));

    QScrollBar* bar = text->verticalScrollBar();
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.title.toStdString());
        // The heading: the block that holds the anchor the link names, reading "N. title".
        QTextBlock heading;
        // The heading is the first block with a fragment whose anchor names contain the href
        // without its '#'. The outer loop stops once one is found.
        for (QTextBlock b = doc->begin(); b.isValid() && !heading.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().anchorNames().contains(entry.href.mid(1)))
                    heading = b;
        ASSERT_TRUE(heading.isValid()) << "no section " << entry.href.toStdString();
        EXPECT_TRUE(heading.text().trimmed().endsWith(entry.title)) << heading.text().toStdString();

        // A click on the entry, where it shows at the top of the help.
        bar->setValue(0);
        QTextCursor at(doc);
        at.setPosition(entry.position);
        const QPoint where = text->cursorRect(at).center();
        ASSERT_TRUE(text->viewport()->rect().contains(where));
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, where);
        const qreal top = doc->documentLayout()->blockBoundingRect(heading).top();
        // A heading near the end cannot reach the top, because the bar stops at its maximum. In
        // that case the heading need only lie at or below the top of the view.
        if (bar->value() < bar->maximum())
            EXPECT_NEAR(bar->value(), top, 2);
        else
            EXPECT_GE(top, bar->value());
        // Every entry's click must scroll away from the top.
        EXPECT_GT(bar->value(), 0);
    }
}

TEST_F(WindowTest, OhjeOpensAtTheContentsEveryTime) {
    Start("");
    QTextBrowser* text = OpenHelp(*form);
    ASSERT_NE(text, nullptr);
    QScrollBar* bar = text->verticalScrollBar();
    // If the help did not scroll at all, the checks for a return to the top would prove nothing.
    ASSERT_GT(bar->maximum(), 0) << "the help fits its window: nothing to scroll";
    EXPECT_EQ(bar->value(), 0);
    // In one round the viewer is closed before "Ohje" is triggered again; in the other it is
    // triggered again while still open. Both times, the scroll bar and the cursor go back to the
    // start.
    for (const bool closeFirst : {true, false}) {
        // The user reads on at the end, and the cursor goes there too.
        text->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
        if (closeFirst) text->window()->close();
        Ctl<QAction>("Ohje1")->trigger();
        EXPECT_TRUE(text->window()->isVisible());
        EXPECT_EQ(bar->value(), 0) << "closed first: " << closeFirst;
        EXPECT_EQ(text->textCursor().position(), 0) << "closed first: " << closeFirst;
    }
}

TEST_F(WindowTest, FailedSaveOnCloseKeepsTheWindowOpenOnce) {
    // The settings path lies in a folder that does not exist, so every write fails.
    ini = dir.File("no-such-folder/pemla.INI");
    Start("");
    // The click sets Changed, which makes close try to write.
    Ctl<QCheckBox>("CheckBox2")->click();
    EXPECT_TRUE(JoyInit::Changed);
    Restore();
    // The first close with unsaved changes is refused. It reports one error, keeps Changed set and
    // leaves SettingsLost false.
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unable to write to " + ini);
    EXPECT_TRUE(JoyInit::Changed) << "the change was forgotten though not saved";
    EXPECT_FALSE(form->SettingsLost());
    // The next close tries again and ends, failed or not.
    EXPECT_TRUE(form->close());
    EXPECT_EQ(errors, (std::vector<std::string>(2, "Unable to write to " + ini)));
    EXPECT_TRUE(form->SettingsLost());
}

// Exit goes through the same close and save. The reloaded file has channel 1 in use.
TEST_F(WindowTest, FileExitClosesThroughTheSameSave) {
    Start("");
    Ctl<QCheckBox>("CheckBox1")->click();
    Restore();
    Ctl<QAction>("Exit1")->trigger();
    EXPECT_FALSE(form->isVisible());
    JoyInit::LoadSettings(ini);
    EXPECT_TRUE(JoyInit::Kanavat[0].Use);
}

// RunHandler catches the exception, passes its message on as an error and returns false. A handler
// that returns normally makes it return true.
TEST_F(WindowTest, HandlerErrorsAreShownAndTheProgramGoesOn) {
    Start("");
    bool ran = false;
    EXPECT_FALSE(Window::RunHandler([] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(Window::RunHandler([&] { ran = true; }));
    EXPECT_TRUE(ran);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "boom");
}

TEST_F(WindowTest, MenuBarThatOverflowsStillShowsItsChevron) {
    // The style draws this icon itself; an empty one would leave a blank button.
    Start("");
    // A bare QMenuBar 60 px wide cannot show four menus, so it shows a QToolButton for the
    // overflow.
    QMenuBar bar;
    for (const char* title : {"Tiedosto", "Muokkaa", "Näytä", "Ohje"})
        bar.addMenu(QString::fromUtf8(title));
    bar.setFixedWidth(60);
    bar.show();
    QCoreApplication::processEvents();
    auto* chevron = bar.findChild<QToolButton*>();
    ASSERT_NE(chevron, nullptr);
    EXPECT_TRUE(chevron->isVisible());
    const QImage image = chevron->icon().pixmap(16, 16).toImage();
    ASSERT_FALSE(image.isNull());
    // Counts the 16×16 icon's pixels with alpha above 128. More than 8 and fewer than half of the
    // 256 rules out both a blank icon and a solid block.
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            inked += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(inked, 8);
    EXPECT_LT(inked, 16 * 16 / 2);
}

TEST_F(WindowTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    TempDir config;
    // XDG_CONFIG_HOME is pointed at a temporary folder so the autostart entry lands there. The old
    // value, or its absence, is put back at the end.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string before = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    Start("");
    auto* file = Ctl<QMenu>("File1");
    const QList<QAction*> items = file->actions();
    // The File menu holds three items: start at login, save log, and Exit last.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text().toStdString(), "Käynnistä kirjautuessa");
    EXPECT_TRUE(items[0]->isCheckable());
    EXPECT_EQ(items[1]->text().toStdString(), "Tallenna loki");
    EXPECT_EQ(items[2]->objectName(), "Exit1") << "Exit stays last";
    const std::string entry = config.File("autostart/pemla.desktop");
    // Ticking the item writes autostart/pemla.desktop with an Exec line that quotes the running
    // program's path. Triggering it again unticks it and removes the file.
    items[0]->trigger();
    EXPECT_TRUE(items[0]->isChecked());
    const std::string text = ReadText(entry);
    EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n"),
              std::string::npos)
        << text;
    items[0]->trigger();
    EXPECT_FALSE(items[0]->isChecked());
    EXPECT_FALSE(std::filesystem::exists(entry));
    // The tick follows the file, also when someone else made it.
    WriteText(config.File("autostart/pemla.desktop"), Autostart::EntryText("/elsewhere/pemla"));
    // Emitting aboutToShow makes the menu read the tick from the file's presence, even for an
    // entry naming another path.
    emit file->aboutToShow();
    EXPECT_TRUE(items[0]->isChecked());
    EXPECT_TRUE(errors.empty());
    if (saved)
        ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

/// A window whose log runs on a clock the test turns, one readout 1.6 s.
class LogWindowTest : public WindowTest {
protected:
    LogWindowTest() {
        // The clock gives now floored to whole seconds, so the log sees time only through the
        // test's value.
        clock = [this] { return static_cast<History::TTime>(std::floor(now)); };
    }
    /// Readouts until the clock has passed seconds more.
    void RunFor(double seconds) {
        // Each pass runs one readout of 16 ticks and adds 1.6 s. The loop ends only once now
        // reaches the end, so it can run past it. Worked example: RunFor(185) runs 116 readouts
        // and advances 185.6 s.
        for (const double end = now + seconds; now < end; now += 1.6)
            Ticks(16);
    }
    std::string DayFile() const {
        // The day's log file under dataHome/pemla/log is named from the current test time.
        return History::DayFile(dataHome + "/pemla/log", static_cast<History::TTime>(now));
    }
    double now = 1'797'000'000.5; // 2026-12-14, mid-minute
};

// A window is placed in the screen's free area, clear of the panels round its edges, with
// room for its frame; where the area is too small, the window shrinks to it.
TEST(WindowPlacement, CentredInTheFreeAreaAndShrunkWhereItDoesNotFit) {
    struct Case {
        const char* name;
        QRect available;
        QSize size;
        QRect placed;
    };
    const QMargins frame = Window::FrameRoom;
    // The window is centred in the available area less the frame room. Where it does not fit, it
    // shrinks to that area, as in the third case, 624×352 from 720×420. Each result with its frame
    // added must stay inside the available area.
    const Case cases[] = {
        {"a panel at the top", {0, 32, 1024, 736}, {720, 420}, {152, 206, 720, 420}},
        {"a panel at the left", {48, 0, 976, 768}, {720, 420}, {176, 190, 720, 420}},
        {"too small", {0, 0, 640, 400}, {720, 420}, {8, 40, 624, 352}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = Window::PlaceWithin(c.available, c.size);
        EXPECT_EQ(placed, c.placed);
        EXPECT_TRUE(c.available.contains(placed.marginsAdded(frame)));
    }
}

// Every window shows the program's icon, and the desktop knows them by the desktop entry's
// name, run from the build folder as when installed.
TEST_F(LogWindowTest, PlotAndHelpWindowsCarryTheProgramsNameAndIcon) {
    Start("[KANAVA1]\nUse=1\n");
    // The desktop file name is checked to be "pemla", the name of the desktop entry, and the
    // application name "Pemla".
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("pemla"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Pemla"));
    Restore();
    Ctl<QAction>("Kayra1")->trigger();
    Ctl<QAction>("Ohje1")->trigger();
    const QImage icon = form->windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    // The plot and help windows' icons must match the main window's icon pixel for pixel at 32×32.
    for (QWidget* w : {static_cast<QWidget*>(form->PlotWindow()),
                       form->findChild<QWidget*>(QStringLiteral("HelpViewer"))}) {
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->windowIcon().pixmap(32, 32).toImage(), icon) << w->objectName().toStdString();
    }
    // The plot opens in the screen's free area.
    const QRect free = form->screen()->availableGeometry();
    // The plot window's frameless geometry must lie within the screen's available area.
    EXPECT_TRUE(free.contains(form->PlotWindow()->geometry()))
        << form->PlotWindow()->geometry().x() << "," << form->PlotWindow()->geometry().y();
}

TEST_F(LogWindowTest, MenuBarHasKayraBeforeOhjeAndItOpensThePlotBesideTheWindow) {
    Start("[KANAVA1]\nUse=1\n");
    const QList<QAction*> bar = form->menuBar()->actions();
    // File comes first, "Käyrä" second to last and "Ohje" last. The other menus sit between them.
    ASSERT_GE(bar.size(), 3);
    EXPECT_EQ(bar.front()->text().toStdString(), "File");
    EXPECT_EQ(bar[bar.size() - 2]->text().toStdString(), "Käyrä");
    EXPECT_EQ(bar.back()->text().toStdString(), "Ohje");
    // No plot window exists until "Käyrä" is triggered.
    EXPECT_EQ(form->PlotWindow(), nullptr) << "made only when asked";
    Restore();
    Ctl<QAction>("Kayra1")->trigger();
    ASSERT_NE(form->PlotWindow(), nullptr);
    EXPECT_TRUE(form->PlotWindow()->isVisible());
    // The plot is not modal, and the main window stays enabled beside it.
    EXPECT_FALSE(form->PlotWindow()->isModal());
    EXPECT_TRUE(form->isEnabled());
    // Closing the program closes it too.
    form->close();
    EXPECT_FALSE(form->PlotWindow()->isVisible());
}

TEST_F(LogWindowTest, ReadoutsAreLoggedOnceAMinute) {
    // With channels 1 and 3 on and joystick 2 failing, channel 1 reads 25.0 and the other fields
    // stay empty.
    Start("[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n");
    port.failing[1] = true;
    const auto start = static_cast<History::TTime>(now);
    // 3 min 5 s of readouts give a header and three lines, timed start + 60·i seconds.
    RunFor(3 * 60 + 5);
    const std::string text = ReadText(DayFile());
    std::vector<std::string> lines;
    // Splits on '\n'. Any text after the last newline is not counted as a line.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "time,kanava1,kanava2,kanava3,kanava4");
    // Channel 3's joystick fails, 2 and 4 are off: empty fields.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(",25.0,,,")) << lines[i];
        const std::optional<History::TLine> line = History::ParseLine(lines[i]);
        ASSERT_TRUE(line) << lines[i];
        EXPECT_EQ(line->time, start + static_cast<History::TTime>(i) * 60) << lines[i];
    }
    EXPECT_EQ(form->Log().LinesWritten(), 3u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(LogWindowTest, TallennaLokiTurnsTheLogOffAndOnAndIsSavedAtClose) {
    struct Case {
        const char* file;
        bool on;
    };
    // The log is on by default and off with Log=0 in [PEMLA]. Each case toggles it and checks the
    // opposite outcome.
    const Case cases[] = {{"[KANAVA1]\nUse=1\n", true},
                          {"[KANAVA1]\nUse=1\n[PEMLA]\nLog=0\n", false}};
    for (const Case& c : cases) {
        Start(c.file);
        auto* item = Ctl<QAction>("Loki1");
        EXPECT_TRUE(item->isCheckable());
        EXPECT_EQ(item->isChecked(), c.on) << c.file;
        EXPECT_EQ(form->Log().Enabled(), c.on);
        JoyInit::Changed = false;
        // Triggering the item flips both the tick and Program.Log, and sets Changed so that close
        // saves the new value.
        item->trigger();
        EXPECT_EQ(item->isChecked(), !c.on);
        EXPECT_EQ(JoyInit::Program.Log, !c.on);
        EXPECT_TRUE(JoyInit::Changed) << "saved at close";
        const std::uint64_t before = form->Log().LinesWritten();
        RunFor(2 * 60);
        // Lines are added in the next two minutes only when the toggle turned the log on.
        EXPECT_EQ(form->Log().LinesWritten() > before, !c.on) << c.file;
        EXPECT_TRUE(form->close());
        JoyInit::LoadSettings(ini);
        EXPECT_EQ(JoyInit::Program.Log, !c.on);
        EXPECT_NE(ReadText(ini).find(c.on ? "Log=0" : "Log=1"), std::string::npos) << ReadText(ini);
        // The next start ticks the item as saved.
        StartWithoutFile();
        EXPECT_EQ(Ctl<QAction>("Loki1")->isChecked(), !c.on);
        // The window is dropped and the file removed, so the next case starts from its own
        // settings text.
        form.reset();
        std::filesystem::remove(ini);
    }
}

TEST_F(LogWindowTest, UnwritableLogIsSaidOnceBelowTheRowsAndPemlaRunsOn) {
    // A regular file stands where the data folder's parent should be, so creating the log folder
    // fails with "Not a directory".
    WriteText(dir.File("file"), "not a folder");
    dataHome = dir.File("file/data");
    Start("[KANAVA1]\nUse=1\n");
    Restore();
    auto* note = Ctl<QLabel>("LogTrouble");
    EXPECT_FALSE(Shown(note));
    ::testing::internal::CaptureStderr();
    // Four minutes give several log attempts, yet stderr must hold the message only once: the
    // tooltip's text after the program prefix.
    RunFor(4 * 60);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Shown(note));
    EXPECT_EQ(note->text().toStdString(), "Lokia ei voi tallentaa");
    const std::string expected = "cannot create " + dir.File("file") + "/data: Not a directory";
    EXPECT_TRUE(note->toolTip().toStdString().starts_with(expected))
        << note->toolTip().toStdString();
    EXPECT_EQ(said, "pemla: " + note->toolTip().toStdString() + "\n") << "said once";
    // Pemla runs on: the readouts go on, no error box.
    EXPECT_EQ(Title(), "   25 °C");
    EXPECT_TRUE(errors.empty());
    // Turning the log off takes the note away at the next readout.
    Ctl<QAction>("Loki1")->trigger();
    Ticks(16);
    EXPECT_FALSE(Shown(note));
}

TEST_F(WindowTest, TheMenuBarsItemsInOrder) {
    Start(AllInUse);
    QStringList items;
    for (QAction* a : form->menuBar()->actions())
        items << a->text();
    // The bar's top-level texts, joined with '|', must match this exact order.
    EXPECT_EQ(items.join(QLatin1Char('|')).toStdString(), "File|Hälytykset|Anturit|Käyrä|Ohje");
}

// What the window shows of each alarm: the row's colour behind the digits and its tooltip; the
// title stays the readout's own.
TEST_F(WindowTest, AChannelInAlarmShowsItInItsRowAndTheTitleStaysTheReadouts) {
    // Channel 1 has a high limit of 30, channel 2 a low limit of 30 (so 25 °C is Low from the
    // start), channel 4 a high limit of 30, and channel 3 none.
    Start("[KANAVA1]\nUse=1\nAlarmHigh=30\n[KANAVA2]\nUse=1\nAlarmLow=30\n"
          "[KANAVA3]\nUse=1\n[KANAVA4]\nUse=1\nAlarmHigh=30\n");
    Restore();
    struct Step {
        const char* name;
        std::function<void()> act;
        int ticks;
        std::array<Tray::TLook, 4> looks;
        const char* title;
    };
    using L = Tray::TLook;
    const Step steps[] = {
        {"all at 25 °C",
         [] {},
         32,
         {L::Normal, L::Low, L::Normal, L::Normal},
         "   25   25   25   25 °C"},
        {"channel 1 at 41 °C",
         [this] { port.SetWindowSum(0, 300000); },
         32,
         {L::High, L::Low, L::Normal, L::Normal},
         "   41   25   25   25 °C"},
        {"joystick 2 failing four readouts",
         [this] { port.failing[1] = true; },
         64,
         {L::High, L::Low, L::Normal, L::Normal},
         "   41   25  ???  ??? °C"},
        {"and a fifth", [] {}, 16, {L::High, L::Low, L::Lost, L::Lost}, "   41   25  ???  ??? °C"},
        {"channel 2 switched off, joystick 2 back",
         [this] {
             Ctl<QCheckBox>("CheckBox2")->setChecked(false);
             port.failing[1] = false;
         },
         32,
         {L::High, L::Normal, L::Normal, L::Normal},
         "   41   25   25 °C"},
    };
    // Each step acts, runs its ticks, then checks the title and every row's look, including rows
    // whose channel is off.
    for (const Step& step : steps) {
        step.act();
        Ticks(step.ticks);
        EXPECT_EQ(Title(), step.title) << step.name;
        for (int i = 0; i < 4; ++i) {
            const std::string where = std::string(step.name) + ", row " + std::to_string(i + 1);
            QLabel* row = Row(i);
            QLineEdit* edit = TempEdit(i);
            const QColor edge = row->palette().color(QPalette::Window);
            // A Normal row has no fill, a grey edit with red digits and no tooltip. Any other look
            // fills the row and the edit with that look's colour, uses white digits and sets a
            // tooltip.
            if (step.looks[i] == L::Normal) {
                EXPECT_FALSE(row->autoFillBackground()) << where;
                EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(0xF0, 0xF0, 0xF0)) << where;
                EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(Qt::red)) << where;
                EXPECT_TRUE(row->toolTip().isEmpty()) << where;
            } else {
                const QColor colour = Tray::AlarmColour(step.looks[i]);
                EXPECT_TRUE(row->autoFillBackground()) << where;
                EXPECT_EQ(edge, colour) << where;
                EXPECT_EQ(edit->palette().color(QPalette::Base), colour) << where;
                EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(Qt::white)) << where;
                EXPECT_FALSE(row->toolTip().isEmpty()) << where;
            }
        }
    }
    // The tooltip puts a non-breaking space between the limit and the unit.
    EXPECT_EQ(Row(0)->toolTip().toStdString(), "yläraja 30\u00A0°C");
    // A limit changed during its alarm: the tooltip follows.
    JoyInit::Limits[0].High = 35;
    form->Station().Apply(Station::CurrentSettings());
    Ticks(16);
    EXPECT_EQ(Row(0)->toolTip().toStdString(), "yläraja 35\u00A0°C");
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, TheAlarmCommandRunsOncePerChangeWithItsArguments) {
    // Each call appends its arguments to the file its first one names: one file per state,
    // since two calls may run at the same time.
    const std::string script = dir.File("record");
    // Each call appends its arguments, each followed by '|', and then a newline to the file named
    // by its first argument.
    WriteText(script, "#!/bin/sh\nprintf '%s|' \"$@\" >>\"$1\"\necho >>\"$1\"\n");
    ::chmod(script.c_str(), 0755);
    const std::string out = dir.File("calls-");
    // In the command, %s is replaced by the state and %c by the channel number. %t is the
    // temperature, as in the expected "high|1|high|32 astetta". Putting %s into the output name
    // gives each state its own file.
    Start("[KANAVA1]\nUse=1\nAlarmHigh=30\n[PEMLA]\nAlarmCommand=" + script + " \"" + out +
          "%s\" %c %s \"%t astetta\"\n");
    Ticks(32); // 25 °C: nothing to tell
    port.SetWindowSum(0, 300000);
    Ticks(16 * 6); // high at the first readout (a window half new: 32 °C), and staying high
    port.SetWindowSum(0, 400000);
    // A sum of 400000 reads 25 °C, back below the limit, which gives one "normal" call.
    Ticks(16 * 3); // over
    const std::pair<std::string, std::string> expected[] = {
        {out + "high", out + "high|1|high|32 astetta|\n"},
        {out + "normal", out + "normal|1|normal|25 astetta|\n"},
    };
    // The command runs on its own, so each file is polled for up to 100 × 50 ms until its expected
    // text has arrived.
    for (const auto& [file, text] : expected)
        for (int i = 0; i < 100 && ReadText(file).size() < text.size(); ++i)
            QTest::qWait(50);
    QTest::qWait(200); // time for a call too many
    // Exact equality means each state's command ran exactly once, with its own arguments.
    for (const auto& [file, text] : expected)
        EXPECT_EQ(ReadText(file), text);
    EXPECT_TRUE(errors.empty());
}

} // namespace
