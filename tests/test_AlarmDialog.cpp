// Tests of the "Hälytykset" dialog: the limits it shows, what it refuses, and what it saves.
#include "AlarmDialog.h"
#include "WindowFixture.h"

#include <QAction>
#include <QDialog>
#include <filesystem>

namespace {

// Channel 1 is in use with only a high limit of 30, channel 3 is out of use with limits of -5 and
// 8, and channels 2 and 4 have no section at all. The first test expects channel 3's limits to be
// shown even though Use=0.
const char* Settings = "; the user's own line\n[KANAVA1]\nUse=1\nAlarmHigh=30\n"
                       "[KANAVA3]\nUse=0\nAlarmLow=-5\nAlarmHigh=8\n";

// Start, Ctl, errors, ini, dir, form and TearDown used below all come from WindowTest.
class AlarmDialogTest : public WindowTest {
protected:
    /// Opens the dialog from the menu, as the user does.
    Window::TAlarmDialog* Open() {
        // Processing events after the trigger lets whatever the action queued run before the
        // dialog is looked up and its visibility checked.
        Ctl<QAction>("Halytykset1")->trigger();
        QApplication::processEvents();
        auto* dialog = Ctl<Window::TAlarmDialog>("AlarmDialog");
        EXPECT_TRUE(dialog->isVisible());
        return dialog;
    }
    QLineEdit* Field(const char* name) { return Ctl<QLineEdit>(name); }
    void Fill(const std::vector<std::pair<const char*, const char*>>& texts) {
        // Fields are filled in the order given, so a case that lists a wrong field before a right
        // one fills the wrong one first.
        for (auto [name, text] : texts)
            Field(name)->setText(QString::fromUtf8(text));
    }
    // A real mouse click, so the button reacts as it does for a user rather than through a direct
    // call.
    void Click(const char* name) { QTest::mouseClick(Ctl<QPushButton>(name), Qt::LeftButton); }
};

// An empty field means no limit. Channel 3 shows its limits although it is out of use.
TEST_F(AlarmDialogTest, ShowsTheLimitsInUseAndEmptyFieldsWhereThereAreNone) {
    Start(Settings);
    Open();
    const std::pair<const char*, const char*> shown[] = {
        {"AlarmLow1", ""},   {"AlarmHigh1", "30"}, {"AlarmLow2", ""}, {"AlarmHigh2", ""},
        {"AlarmLow3", "-5"}, {"AlarmHigh3", "8"},  {"AlarmLow4", ""}, {"AlarmHigh4", ""},
    };
    for (auto [name, text] : shown)
        EXPECT_EQ(Field(name)->text().toStdString(), text) << name;
    EXPECT_EQ(Ctl<QPushButton>("AlarmOK")->text().toStdString(), "OK");
    EXPECT_EQ(Ctl<QPushButton>("AlarmPeruuta")->text().toStdString(), "Peruuta");
}

TEST_F(AlarmDialogTest, RefusesWhatIsNoLimitAndSavesNothing) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> fields;
        const char* message; // its start
    };
    const Case cases[] = {
        {{{"AlarmLow2", "kylmä"}}, "Kanava 2, alaraja: \"kylmä\" ei ole kokonaisluku."},
        {{{"AlarmHigh4", "30,5"}}, "Kanava 4, yläraja: \"30,5\" ei ole kokonaisluku."},
        // The first wrong field is named, though a later one is right.
        {{{"AlarmHigh1", "x"}, {"AlarmLow4", "3"}}, "Kanava 1, yläraja: \"x\" ei ole"},
        {{{"AlarmLow1", "40"}}, "Kanava 1: alaraja 40 °C ei ole ylärajaa 30 °C pienempi."},
    };
    // Each case starts from Settings and is torn down at its end, because all the cases share one
    // fixture. Clearing errors makes the next case's count start at zero.
    for (const Case& c : cases) {
        Start(Settings);
        const std::string before = ReadText(ini);
        // A copy of the limits in use, to prove that a refusal leaves them untouched.
        const auto limitsBefore = JoyInit::Limits;
        Window::TAlarmDialog* dialog = Open();
        Fill(c.fields);
        Click("AlarmOK");
        ASSERT_EQ(errors.size(), 1u) << c.message;
        // rfind(message, 0) == 0 means the error starts with the message, so only its start is
        // fixed.
        EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
        EXPECT_TRUE(dialog->isVisible()) << "closed after a refusal: " << c.message;
        EXPECT_EQ(ReadText(ini), before) << c.message;
        EXPECT_EQ(JoyInit::Limits, limitsBefore) << c.message;
        errors.clear();
        TearDown();
    }
}

TEST_F(AlarmDialogTest, OkSavesTheLimitsAndKeepsTheRestOfTheFile) {
    Start(Settings);
    Window::TAlarmDialog* dialog = Open();
    // Emptying AlarmHigh1 removes channel 1's only limit. " -3 " shows that spaces around a number
    // are allowed, and "+40" that a leading plus is. Emptying AlarmLow3 leaves channel 3 with its
    // high limit of 8 only.
    Fill({{"AlarmHigh1", ""}, {"AlarmLow2", " -3 "}, {"AlarmHigh2", "+40"}, {"AlarmLow3", ""}});
    Click("AlarmOK");
    // gtest evaluates the streamed errors[0] only when the check fails, so it is read only when
    // errors is not empty.
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_FALSE(dialog->isVisible());
    const std::array<JoyInit::TAlarmLimits, 4> expected{{
        {},
        {-3, 40},
        {std::nullopt, 8},
        {},
    }};
    EXPECT_EQ(JoyInit::Limits, expected);
    const std::string saved = ReadText(ini);
    EXPECT_EQ(saved.rfind("; the user's own line\n", 0), 0u) << saved;
    EXPECT_EQ(saved.find("AlarmHigh=30"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("AlarmLow=-5"), std::string::npos) << saved;
    // Channel 2 had no section, so one is written for it with its other keys before the two new
    // limits, and the block must appear exactly as given.
    EXPECT_NE(saved.find("[KANAVA2]\nUse=0\nCount0=200000\nCount1=400000\nCount2=0\nTemp1=25\n"
                         "Temp2=0\nBVakio=3977\nAlarmLow=-3\nAlarmHigh=40\n"),
              std::string::npos)
        << saved;
    // What a later start reads back.
    JoyInit::Limits = {};
    // Clearing the limits and loading the file again proves the saved text reads back as the same
    // limits.
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(JoyInit::Limits, expected);
}

TEST_F(AlarmDialogTest, PeruutaChangesNothing) {
    Start(Settings);
    const std::string before = ReadText(ini);
    Window::TAlarmDialog* dialog = Open();
    Fill({{"AlarmHigh1", "50"}, {"AlarmLow4", "1"}});
    Click("AlarmPeruuta");
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(ReadText(ini), before);
    // Index 0 is channel 1 and index 3 is channel 4. Neither took the typed values.
    EXPECT_EQ(JoyInit::Limits[0].High, 30);
    EXPECT_EQ(JoyInit::Limits[3].Low, std::nullopt);
    // Opened again, it shows the limits in use, not what was typed.
    Open();
    EXPECT_EQ(Field("AlarmHigh1")->text().toStdString(), "30");
    EXPECT_EQ(Field("AlarmLow4")->text().toStdString(), "");
}

TEST_F(AlarmDialogTest, AFailedSaveKeepsTheLimitsInUseAndSaysWhy) {
    // Runs once with no unsaved change pending before the dialog and once with one pending.
    for (const bool changed : {false, true}) {
        Start(Settings);
        JoyInit::Changed = changed; // as a check box clicked before leaves it
        const std::string folder = dir.File("folder");
        // The folder does not exist yet, so writing the settings file fails.
        JoyInit::IniName = folder + "/pemla.INI";
        Window::TAlarmDialog* dialog = Open();
        Fill({{"AlarmHigh1", "35"}});
        Click("AlarmOK");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Unable to write to " + JoyInit::IniName);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(JoyInit::Limits[0].High, 30);
        // The failure leaves Changed as it was, so an earlier unsaved change stays pending.
        EXPECT_EQ(JoyInit::Changed, changed);
        // Once the file can be written, the close saves what is still unsaved.
        std::filesystem::create_directory(folder);
        Click("AlarmPeruuta");
        EXPECT_TRUE(form->close());
        // The file exists after the close only when a change was still pending, so a close with
        // nothing unsaved writes nothing.
        EXPECT_EQ(std::filesystem::exists(JoyInit::IniName), changed) << "changed " << changed;
        // Removed so the next round again starts without the folder.
        std::filesystem::remove_all(folder);
        errors.clear();
        TearDown();
    }
}

} // namespace
