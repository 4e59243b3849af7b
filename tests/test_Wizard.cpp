// Tests of the calibration wizard, driven by clicks and typing on the real window.
#include "WindowFixture.h"

#include <QMouseEvent>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

namespace {

using JoyInit::Kanavat;
using JoyInit::TKanava;

/// Channel 2 in use and calibrated at two points; channel 1 in use too.
const char* TwoChannels = "[KANAVA1]\nUse=1\n"
                          "[KANAVA2]\nUse=1\nCount0=100000\nCount1=350000\nCount2=200000\n"
                          "Temp1=25\nTemp2=50\nBVakio=1\n";

// Each test starts from TwoChannels with the window restored, nothing pending to save, and
// snapshots of the channel records and the settings file. A test can then prove that a path left
// both untouched by comparing them with saved and fileBefore.
class Wizard : public WindowTest {
protected:
    void SetUp() override {
        Start(TwoChannels);
        Restore();
        // Changed is cleared after Start, and the snapshots are taken last, after everything Start
        // and Restore did.
        JoyInit::Changed = false;
        saved = Kanavat;
        fileBefore = ReadText(ini);
    }
    /// Sets channel 2's window sum and lets a full window of ticks pass.
    void Sum(std::int32_t windowSum) {
        // Channel 2 is index 1. Thirty-two ticks are two readouts of sixteen, the whole window the
        // tray tests also wait for, so the reading no longer mixes in the previous sum.
        port.SetWindowSum(1, windowSum);
        Ticks(32);
    }
    /// Clicks into channel 2's edit and types text over what it shows.
    void Type(const QString& text) {
        // The click marks the edit as being edited, so later readouts leave the typed text alone.
        // A click selects the text only the first time, so the selection is set explicitly. The
        // edit takes at most four characters, so selecting five from the start covers all of it.
        QTest::mouseClick(Ctl<QLineEdit>("Temp2"), Qt::LeftButton);
        Ctl<QLineEdit>("Temp2")->setSelection(0, 5);
        QTest::keyClick(Ctl<QLineEdit>("Temp2"), Qt::Key_Backspace);
        QTest::keyClicks(Ctl<QLineEdit>("Temp2"), text);
    }
    void TypeB(const QString& text) {
        // BEdit1 gets no click. Its text is cleared by select-all and backspace, then typed key by
        // key, so its five-character limit applies.
        Ctl<QLineEdit>("BEdit1")->selectAll();
        QTest::keyClick(Ctl<QLineEdit>("BEdit1"), Qt::Key_Backspace);
        QTest::keyClicks(Ctl<QLineEdit>("BEdit1"), text);
    }
    void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    std::string Memo() const { return Ctl<QLabel>("Memo1")->text().toStdString(); }
    /// The idle window: captions, boxes and rows as before any calibration.
    void ExpectIdle() {
        EXPECT_EQ(Wiz().Selected, -1);
        EXPECT_FALSE(Wiz().Editing);
        EXPECT_EQ(Ctl<QPushButton>("Button2")->text(), "Viritä");
        EXPECT_FALSE(Shown(Ctl<QGroupBox>("GroupBox1")));
        EXPECT_FALSE(Shown(Ctl<QGroupBox>("GroupBox2")));
        // A row is shown exactly when its channel is in use. Temp2 is back to read-only and
        // Button1 is enabled, undoing what a running calibration changes.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Shown(Row(i)), Kanavat[i].Use) << i;
        EXPECT_TRUE(Ctl<QLineEdit>("Temp2")->isReadOnly());
        EXPECT_TRUE(Shown(Ctl<QLineEdit>("Temp2")));
        EXPECT_TRUE(Ctl<QPushButton>("Button1")->isEnabled());
    }
    // Snapshots from SetUp: the records and the file's text before the test acts.
    std::array<TKanava, 4> saved;
    std::string fileBefore;
};

TEST_F(Wizard, StartShowsTheFirstStepForTheChannel) {
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_EQ(Wiz().Selected, 1);
    EXPECT_EQ(Wiz().Step, 0);
    EXPECT_EQ(Wiz().CalButton, 1);
    EXPECT_EQ(Ctl<QPushButton>("Button2")->text(), "Jatka");
    EXPECT_EQ(Memo(), "Oikosulje anturi ja paina Jatka.\n\n\n"
                      "Ohita-napilla otetaan käyttöön vanha viritysarvo");
    // The instructions label moves level with channel 2's row, eight pixels below that row's
    // label.
    EXPECT_EQ(Ctl<QLabel>("Label11")->y(), Ctl<QLabel>("Kanava2")->y() + 8);
    EXPECT_TRUE(Shown(Ctl<QGroupBox>("GroupBox1")));
    EXPECT_FALSE(Shown(Ctl<QLabel>("Kanava1")));
    EXPECT_TRUE(Shown(Ctl<QLabel>("Kanava2")));
    EXPECT_FALSE(Shown(Ctl<QLineEdit>("Temp2")));
    // OK, Ohita and Peruuta do nothing while no calibration runs.
    form.reset();
    Start(TwoChannels);
    Restore();
    for (QPushButton* b :
         {Ctl<QPushButton>("Button5"), Ctl<QPushButton>("Button6"), Ctl<QPushButton>("Button7")})
        b->click();
    EXPECT_EQ(Wiz().Selected, -1);
}

TEST_F(Wizard, OhitaThreeTimesKeepsThePointsAndDerivesBAgain) {
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button6"));
    EXPECT_EQ(Wiz().Step, 1);
    EXPECT_FALSE(Ctl<QLineEdit>("Temp2")->isReadOnly());
    EXPECT_EQ(Memo(), "Anturi lämpötilaan 1 (Esim. 25°C). Kirjoita lämpötila ja paina Jatka");
    Click(Ctl<QPushButton>("Button6"));
    EXPECT_EQ(Wiz().Step, 2);
    EXPECT_TRUE(Shown(Ctl<QGroupBox>("GroupBox2")));
    // 3528 is the B the stored points give, counts taken above the zero offset and temperatures in
    // kelvin: ln(250000 / 100000) / (1/298 − 1/323) ≈ 0.9163 / 0.0002597 ≈ 3528.
    EXPECT_EQ(Ctl<QLineEdit>("BEdit1")->text(), "3528");
    EXPECT_EQ(Memo(), "Anturi lämpötilaan 2 (esim. 50°C). Kirjoita lämpötila ja paina Jatka\n\n"
                      "Tai anna B-vakio ja paina OK");
    Click(Ctl<QPushButton>("Button6"));
    EXPECT_EQ(Kanavat[1], saved[1]);
    EXPECT_EQ(Kanavat[1].BVakio, 3528);
    EXPECT_EQ(Memo(), "");
    ExpectIdle();
    // Reloading from the file shows that the committed record comes back unchanged.
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(Kanavat[1], saved[1]); // saved, and the same on the next start
}

TEST_F(Wizard, EachStepsInstructionsFitTheMemoWhole) {
    // The memo does not scroll: every step's text, wrapped, must fit its box.
    const auto fits = [this] {
        const int width = Ctl<QLabel>("Memo1")->width();
        // heightForWidth gives the wrapped height. A word wider than the label cannot be wrapped,
        // so each word is measured as well.
        EXPECT_LE(Ctl<QLabel>("Memo1")->heightForWidth(width), Ctl<QLabel>("Memo1")->height())
            << Memo();
        const QFontMetrics fm(Ctl<QLabel>("Memo1")->font());
        for (const QString& line : Ctl<QLabel>("Memo1")->text().split(QLatin1Char('\n')))
            for (const QString& word : line.split(QLatin1Char(' ')))
                EXPECT_LE(fm.horizontalAdvance(word), width) << word.toStdString();
    };
    Click(Ctl<QPushButton>("Button2"));
    fits();
    Click(Ctl<QPushButton>("Button6"));
    fits();
    Click(Ctl<QPushButton>("Button6"));
    ASSERT_EQ(Wiz().Step, 2);
    fits();
}

TEST_F(Wizard, TwoPointsTypedDeriveB) {
    Sum(96000); // the short-circuited sensor
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_EQ(Wiz().NewCount0, 96000);
    Sum(352000);
    Type("25");
    Click(Ctl<QPushButton>("Button2"));
    // Counts are kept above the zero offset, 352000 − 96000 = 256000, and 25 °C is kept as 298 K.
    EXPECT_EQ(Wiz().NewCount1, 256000);
    EXPECT_EQ(Wiz().NewTemp1, 298);
    Sum(198400);
    Type("50");
    Click(Ctl<QPushButton>("Button2"));
    // 198400 − 96000 = 102400, and 256000 / 102400 = 2.5 is the ratio of the stored points, so 298
    // K and 323 K give B = 3528 again.
    EXPECT_EQ(Kanavat[1], (TKanava{true, 96000, 256000, 102400, 298, 323, 3528}));
    ExpectIdle();
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(Kanavat[1], (TKanava{true, 96000, 256000, 102400, 298, 323, 3528}));
}

TEST_F(Wizard, TypedBConstantIsStoredWithoutASecondPoint) {
    Sum(96000);
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2"));
    Sum(400000);
    Type("25");
    Click(Ctl<QPushButton>("Button2"));
    TypeB("3977");
    Click(Ctl<QPushButton>("Button5"));
    // In memory Count1 is above the offset, 400000 − 96000 = 304000. Count2 is 0 and Temp2 is the
    // old one, since no second point was taken.
    EXPECT_EQ(Kanavat[1], (TKanava{true, 96000, 304000, 0, 298, saved[1].Temp2, 3977}));
    const std::string file = ReadText(ini);
    // The file holds absolute counts: Count1 is 96000 + 304000, and Count2 equals Count0 for the
    // zero second point.
    EXPECT_NE(file.find("Count0=96000\nCount1=400000\nCount2=96000\n"), std::string::npos) << file;
    EXPECT_NE(file.find("BVakio=3977"), std::string::npos);
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(Kanavat[1].BVakio, 3977); // the stored constant stands on the next start
}

TEST_F(Wizard, SecondPointNotAboveTheZeroOffsetKeepsB) {
    Sum(96000);
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2"));
    Sum(352000);
    Type("25");
    Click(Ctl<QPushButton>("Button2"));
    Sum(89600);
    Type("60");
    Click(Ctl<QPushButton>("Button2"));
    // 89600 − 96000 = −6400. A second point below the zero offset is stored as given, with 60 °C
    // as 333 K, but it yields no B.
    EXPECT_EQ(Kanavat[1].Count2, -6400);
    EXPECT_EQ(Kanavat[1].Temp2, 333);
    EXPECT_EQ(Kanavat[1].BVakio, saved[1].BVakio);
}

TEST_F(Wizard, EqualTemperaturesKeepB) {
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button6"));
    // Two presses of Ohita keep the stored Count0 of 100000 and 298 K as the first point.
    Click(Ctl<QPushButton>("Button6"));
    Sum(300000);
    Type("25"); // the same as the first point
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_EQ(Kanavat[1].Temp2, 298);
    // 300000 − 100000 is positive, so only the equal temperatures keep B unchanged.
    EXPECT_GT(Kanavat[1].Count2, 0);
    EXPECT_EQ(Kanavat[1].BVakio, saved[1].BVakio);
}

TEST_F(Wizard, PeruutaAtAnyStepChangesNothing) {
    for (int steps = 0; steps <= 2; ++steps) {
        // Each round types 31 and presses Jatka once per step, so Peruuta is tried at steps 0, 1
        // and 2. Each round starts from the idle window the previous one left.
        Sum(123456);
        Click(Ctl<QPushButton>("Button2"));
        for (int s = 0; s < steps; ++s) {
            Type("31");
            Click(Ctl<QPushButton>("Button2"));
        }
        EXPECT_EQ(Wiz().Step, steps);
        Click(Ctl<QPushButton>("Button7"));
        EXPECT_EQ(Kanavat, saved) << steps;
        EXPECT_EQ(ReadText(ini), fileBefore) << steps;
        ExpectIdle();
    }
}

TEST_F(Wizard, ClickingTheEditSelectsOnceThenTheReadoutLeavesIt) {
    QTest::mouseClick(Ctl<QLineEdit>("Temp2"), Qt::LeftButton);
    EXPECT_FALSE(Wiz().Editing); // no calibration: nothing
    EXPECT_FALSE(Ctl<QLineEdit>("Temp2")->hasSelectedText());

    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button6"));
    Ticks(32);
    // 400000 is the sum the port gives channel 2 before any Sum call. The edit shows what the old
    // calibration makes of it.
    const auto live = JoyInit::ComputeTemp(Kanavat[1], 400000); // the old calibration
    const QString shown = QString::fromStdString(Measure::FormatTemp(*live.Celsius));
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), shown);
    QTest::mouseClick(Ctl<QLineEdit>("Temp2"), Qt::LeftButton);
    EXPECT_TRUE(Wiz().Editing);
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->selectedText(), shown);
    QTest::keyClicks(Ctl<QLineEdit>("Temp2"), "27");
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "27");
    QTest::mouseClick(Ctl<QLineEdit>("Temp2"),
                      Qt::LeftButton); // a second click selects nothing new
    EXPECT_FALSE(Ctl<QLineEdit>("Temp2")->hasSelectedText());
    Ticks(16);
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "27");
    Sum(500000);
    EXPECT_EQ(Ctl<QLabel>("Kanava2")->text(), " 500000"); // the live sum goes on
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "27");
    port.failing[0] = true; // a failure still shows
    Ticks(16);
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "???");
}

TEST_F(Wizard, TextThatIsNoNumberLeavesTheWizardWhereItWas) {
    Sum(96000);
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2"));
    Type("2x");
    const auto memo = Memo();
    Click(Ctl<QPushButton>("Button2"));
    // The fixture collects the parse error in errors. The wizard keeps step 1 and its memo, and no
    // record changes.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "'2x' is not a valid integer value");
    EXPECT_EQ(Wiz().Step, 1);
    EXPECT_EQ(Memo(), memo);
    EXPECT_FALSE(Shown(Ctl<QGroupBox>("GroupBox2")));
    EXPECT_EQ(Kanavat, saved);
    // Corrected, the same press goes on from the same step.
    Sum(352000);
    Type("25");
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_EQ(Wiz().Step, 2);
    EXPECT_EQ(Wiz().NewTemp1, 298);
    EXPECT_EQ(Wiz().NewCount1, 256000);
    // At the last step: neither a bad temperature nor a bad B writes anything.
    Type("");
    Click(Ctl<QPushButton>("Button2"));
    TypeB("39z7");
    Click(Ctl<QPushButton>("Button5"));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1], "'' is not a valid integer value");
    EXPECT_EQ(errors[2], "'39z7' is not a valid integer value");
    EXPECT_EQ(Wiz().Step, 2);
    EXPECT_EQ(Kanavat, saved);
    EXPECT_EQ(ReadText(ini), fileBefore);
    TypeB("4100");
    Click(Ctl<QPushButton>("Button5"));
    EXPECT_EQ(Kanavat[1].BVakio, 4100);
    // The Count0 of 96000 from the first Jatka survives the failed presses.
    EXPECT_EQ(Kanavat[1].Count0, 96000);
}

TEST_F(Wizard, FailedSaveAtTheCommitPutsTheRecordBack) {
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button6"));
    Click(Ctl<QPushButton>("Button6"));
    TypeB("3000");
    // The folder cannot take the temporary file: replace it by a file.
    const std::string folder = dir.Path().string();
    // The settings file is redirected under a path whose folder is a plain file, so writing there
    // fails.
    JoyInit::IniName = folder + "/not-a-folder/pemla.INI";
    WriteText(folder + "/not-a-folder", "x");
    // Set, so that the test can see a failed save does not clear it.
    JoyInit::Changed = true;
    Click(Ctl<QPushButton>("Button5"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unable to write to " + JoyInit::IniName);
    // The record goes back to the snapshot and the wizard stays at its last step, so the same OK
    // can be pressed again.
    EXPECT_EQ(Kanavat, saved);
    EXPECT_TRUE(JoyInit::Changed) << "nothing was saved, so exit must still save";
    EXPECT_EQ(Wiz().Step, 2);
    EXPECT_EQ(Wiz().Selected, 1);
    EXPECT_TRUE(Shown(Ctl<QGroupBox>("GroupBox2")));
    // Once the file can be written, the same press commits.
    JoyInit::IniName = ini;
    Click(Ctl<QPushButton>("Button5"));
    EXPECT_EQ(Kanavat[1].BVakio, 3000);
    ExpectIdle();
    EXPECT_NE(ReadText(ini).find("BVakio=3000"), std::string::npos);
}

TEST_F(Wizard, OnlyTheCalibratedChannelsButtonGoesOn) {
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_FALSE(Shown(Ctl<QLabel>("Kanava1")));
    Ctl<QCheckBox>("CheckBox1")->click(); // unchecked: the row stays hidden
    Ctl<QCheckBox>("CheckBox1")->click(); // checked again: the row comes into view
    EXPECT_TRUE(Shown(Ctl<QLabel>("Kanava1")));
    // Button1 is channel 1's calibration button. It stays disabled while channel 2 is calibrated.
    EXPECT_FALSE(Ctl<QPushButton>("Button1")->isEnabled());
    Ctl<QPushButton>("Button1")->click(); // disabled: nothing happens
    form->CalibrateClick(0);              // even when the click reaches the handler
    EXPECT_EQ(Wiz().Step, 0);
    EXPECT_EQ(Wiz().Selected, 1);
    Click(Ctl<QPushButton>("Button7"));
    // Peruuta ends the calibration and enables it again.
    EXPECT_TRUE(Ctl<QPushButton>("Button1")->isEnabled());
}

TEST_F(Wizard, NumbersTheProgramWritesShowWholeAndTypingStaysLimited) {
    // A stored B of any width is shown whole in "B-Vakio", and "OK" keeps it.
    for (const std::int32_t b : {-54220, 123456, std::numeric_limits<std::int32_t>::min()}) {
        form.reset();
        Start("[KANAVA2]\nUse=1\nBVakio=" + std::to_string(b) + "\n");
        Restore();
        Sum(400000);
        Click(Ctl<QPushButton>("Button2"));
        Click(Ctl<QPushButton>("Button6"));
        Click(Ctl<QPushButton>("Button6"));
        // BEdit1 shows the stored value whole, and OK then stores it unchanged.
        EXPECT_EQ(Ctl<QLineEdit>("BEdit1")->text().toStdString(), std::to_string(b));
        Click(Ctl<QPushButton>("Button5"));
        EXPECT_EQ(Kanavat[1].BVakio, b);
        EXPECT_NE(ReadText(ini).find("BVakio=" + std::to_string(b) + "\n"), std::string::npos);
    }
    // The widest readouts, four characters at either end of what a thermistor reads, are
    // shown whole in their row. The reference count is solved from the equation for the
    // temperature wanted.
    struct Case {
        double celsius;
        std::int32_t b;
        std::int32_t windowSum;
    };
    for (const Case c : {Case{999.6, 3977, 3200}, Case{-250, 400, 2'000'000'000}}) {
        form.reset();
        // Solves sum = Count1 · exp(B/T − B/298) with Count0 = 0 and T = celsius + 273. At 999.6
        // °C and B = 3977 the exponent is 3.125 − 13.346 = −10.221, so Count1 ≈ 3200 · e^10.221,
        // about 88 million.
        const double count1 = c.windowSum / std::exp(c.b / (c.celsius + 273) - c.b / 298.0);
        Start("[KANAVA2]\nUse=1\nCount0=0\nCount1=" + std::to_string(std::llround(count1)) +
              "\nBVakio=" + std::to_string(c.b) + "\n");
        Restore();
        Sum(c.windowSum);
        // The text comes from the station's last report. Its size is asserted so that the case
        // really checks a four-character readout.
        const std::string_view text = form->Station().LastReport().readout.channels[1].text;
        ASSERT_EQ(text.size(), 4u) << text;
        EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text().toStdString(), text);
    }
    // Typing is still limited: four characters of temperature, five of B.
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button6"));
    Type("12345");
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "1234");
    Click(Ctl<QPushButton>("Button6"));
    TypeB("123456");
    EXPECT_EQ(Ctl<QLineEdit>("BEdit1")->text(), "12345");
}

TEST_F(Wizard, TypingWithoutAClickStillKeepsTheTextFromTheReadout) {
    Sum(352000);
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2")); // zero offset taken; the edit is writable
    // Focus comes by tab with a select-all rather than a click. Typing alone must set Editing, so
    // that the two readouts that follow leave 25 in place.
    Ctl<QLineEdit>("Temp2")->setFocus(Qt::TabFocusReason);
    Ctl<QLineEdit>("Temp2")->selectAll();
    QTest::keyClicks(Ctl<QLineEdit>("Temp2"), "25");
    EXPECT_TRUE(Wiz().Editing);
    Ticks(32);
    EXPECT_EQ(Ctl<QLineEdit>("Temp2")->text(), "25");
    Click(Ctl<QPushButton>("Button2"));
    // At Jatka, 25 is read as 298 K.
    EXPECT_EQ(Wiz().NewTemp1, 298);
}

TEST_F(Wizard, OnlyALeftClickInsideTheEditCountsAsAClick) {
    Sum(352000);
    Click(Ctl<QPushButton>("Button2"));
    Click(Ctl<QPushButton>("Button2"));
    QLineEdit* edit = Ctl<QLineEdit>("Temp2");
    QTest::mouseClick(edit, Qt::RightButton);
    EXPECT_FALSE(Wiz().Editing) << "right button";
    QTest::mouseClick(edit, Qt::MiddleButton);
    EXPECT_FALSE(Wiz().Editing) << "middle button";
    // Pressed inside, released outside: no click.
    QTest::mousePress(edit, Qt::LeftButton, {}, QPoint(5, 5));
    // The release is built by hand, 30 pixels right of the edit, and sent to the edit, so the
    // press and the release happen at different points.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(edit->width() + 30, 5),
                        edit->mapToGlobal(QPointF(edit->width() + 30, 5)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(edit, &release);
    EXPECT_FALSE(Wiz().Editing) << "released outside";
    QTest::mouseClick(edit, Qt::LeftButton);
    EXPECT_TRUE(Wiz().Editing);
}

TEST_F(Wizard, JatkaFromAPortThatDoesNotAnswerSaysSoAndStays) {
    Sum(352000);
    Click(Ctl<QPushButton>("Button2"));
    port.failing[0] = true; // channels 1 and 2
    Ticks(16);
    ASSERT_EQ(Ctl<QLineEdit>("Temp2")->text(), "???");
    // Jatka needs a reading at step 0, so it reports the silent port and stays where it was.
    Click(Ctl<QPushButton>("Button2"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Kanavan 2 peliportti ei vastaa"), std::string::npos) << errors[0];
    EXPECT_EQ(Wiz().Step, 0);
    EXPECT_EQ(Ctl<QPushButton>("Button2")->text(), "Jatka");
    // Ohita needs no reading.
    Click(Ctl<QPushButton>("Button6"));
    EXPECT_EQ(Wiz().Step, 1);
    EXPECT_EQ(Wiz().NewCount0, saved[1].Count0);
    Type("25");
    Click(Ctl<QPushButton>("Button2"));
    // Jatka at step 1 needs a reading too, so it fails again even though a temperature was typed.
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_EQ(Wiz().Step, 1);
    // The port answers again: the same press goes on.
    port.failing[0] = false;
    // A single tick after the port recovers is enough for Jatka to go on.
    Ticks(1);
    Click(Ctl<QPushButton>("Button2"));
    EXPECT_EQ(Wiz().Step, 2);
    // Peruuta after all this leaves the records and the file as they were.
    Click(Ctl<QPushButton>("Button7"));
    EXPECT_EQ(Kanavat, saved);
    EXPECT_EQ(ReadText(ini), fileBefore);
}

} // namespace
