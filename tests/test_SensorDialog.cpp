// Tests of the "Anturit" dialog on a sysfs tree of the test's own: the sensors it lists, what OK
// saves, and the readout and the "Viritä" buttons taking the new sources at once.
#include "SensorDialog.h"
#include "SysfsTree.h"
#include "WindowFixture.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

// The fixture builds its own sysfs tree with three temperature inputs and points PEMLA_SYSFS at
// it, so the dialog and the window's station read the same tree. Its helpers open the dialog, pick
// sources by their data and run readouts.
class SensorDialogTest : public WindowTest {
protected:
    SensorDialogTest() {
        // An LM75 on I²C bus 0 without a label, a chip's input with one, and one that cannot be
        // read.
        lm75 = sysfs.AddHwmon(0, "platform/i2c-0/0-0048", "lm75");
        // Inputs hold millidegrees. The dialog lists 25500 as 25.5 °C, and a row shows it raw as "
        // 25500".
        TSysfs::SetInput(lm75, 1, "25500\n");
        const auto core = sysfs.AddHwmon(1, "platform/coretemp.0", "coretemp");
        TSysfs::SetInput(core, 1, "41000\n");
        WriteText((core / "temp1_label").string(), "Package id 0\n");
        std::filesystem::create_directory(core / "temp2_input"); // a read fails (EISDIR)
        // The window's station reads its sensors here too.
        ::setenv("PEMLA_SYSFS", sysfs.Root().c_str(), 1);
    }
    ~SensorDialogTest() override { ::unsetenv("PEMLA_SYSFS"); }
    /// Opens the dialog from the menu, as the user does, and waits for its values.
    Window::TSensorDialog* Open() {
        // The action and controls are found by object name, so renaming them in the window breaks
        // these lookups.
        Ctl<QAction>("Anturit1")->trigger();
        auto* dialog = Ctl<Window::TSensorDialog>("SensorDialog");
        EXPECT_TRUE(dialog->isVisible());
        // Item texts carry the read values, so comparing them before ValuesRead turns true could
        // see a list without them.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->ValuesRead(); }, 5000));
        return dialog;
    }
    // Channels are counted from 0 here but the boxes are named from 1, so Choice(0) is
    // "SensorSource1".
    QComboBox* Choice(int i) { return Ctl<QComboBox>(QStringLiteral("SensorSource%1").arg(i + 1)); }
    std::vector<std::string> Items(int i) {
        std::vector<std::string> items;
        for (int k = 0; k < Choice(i)->count(); ++k)
            items.push_back(Choice(i)->itemText(k).toStdString());
        return items;
    }
    // findData matches the item's data, the source string, not its shown text. An empty QString
    // selects the game port. The ASSERT only returns from this helper, not from the test.
    void Choose(int i, const QString& source) {
        const int at = Choice(i)->findData(source);
        ASSERT_GE(at, 0) << source.toStdString();
        Choice(i)->setCurrentIndex(at);
    }
    void Click(const char* name) { QTest::mouseClick(Ctl<QPushButton>(name), Qt::LeftButton); }
    /// Runs readouts until the station's sensor round has come back and shown.
    void Readouts() {
        // The first sixteen ticks give a readout that starts a sensor round. Once that round is
        // back, sixteen more show its values, because a readout may still show the round before
        // it.
        Ticks(16);
        ASSERT_TRUE(form->Station().WaitSensorRound(5s));
        Ticks(16);
    }

    TSysfs sysfs;
    std::filesystem::path lm75;
};

TEST_F(SensorDialogTest, ListsTheGamePortAndEverySensorWithItsLabelAndValue) {
    // Channels 1 and 3 have no Source, so they select item 0, the game port. Channel 2 selects the
    // LM75.
    Start("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\nSource=hwmon:0-0048/temp1\n");
    Open();
    const std::vector<std::string> items = {
        "Peliportti",
        "0-0048 temp1 25.5 \u00b0C",
        "coretemp.0 Package id 0 41.0 \u00b0C",
        "coretemp.0 temp2 ???",
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Items(i), items) << "channel " << i + 1;
    EXPECT_EQ(Choice(0)->currentIndex(), 0);
    EXPECT_EQ(Choice(1)->currentData().toString(), QStringLiteral("hwmon:0-0048/temp1"));
    EXPECT_EQ(Choice(2)->currentIndex(), 0);
}

TEST_F(SensorDialogTest, OkSavesTheSourcesAndTheRowsReadThemAtOnce) {
    Start("; the user's own line\n[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\nAlarmHigh=30\n");
    Restore();
    EXPECT_TRUE(Ctl<QPushButton>("Button2")->isEnabled());
    EXPECT_TRUE(JoyInit::Joy1Use);
    Open();
    Choose(1, QStringLiteral("hwmon:0-0048/temp1"));
    Choose(0, QStringLiteral("hwmon:coretemp.0/temp1"));
    Click("SensorOK");
    EXPECT_FALSE(Ctl<QDialog>("SensorDialog")->isVisible());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(JoyInit::Sources[1], "hwmon:0-0048/temp1");
    EXPECT_FALSE(JoyInit::Joy1Use) << "both channels of joystick 1 read sensors now";
    const std::string saved = ReadText(ini);
    // rfind with position 0 only matches at the start, so this checks that the user's comment line
    // is kept first and unchanged.
    EXPECT_EQ(saved.rfind("; the user's own line\n[KANAVA1]\nUse=1\n", 0), 0u) << saved;
    EXPECT_NE(saved.find("BVakio=3977\nSource=hwmon:coretemp.0/temp1\n[KANAVA2]\n"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("BVakio=3977\nSource=hwmon:0-0048/temp1\n[KANAVA3]\n"), std::string::npos)
        << saved;
    EXPECT_FALSE(Ctl<QPushButton>("Button1")->isEnabled());
    EXPECT_FALSE(Ctl<QPushButton>("Button2")->isEnabled());
    Readouts();
    // Rows show raw millidegrees, and the temperature is rounded: 25500 gives " 26" and 41000
    // gives 41.
    EXPECT_EQ(Row(0)->text(), " 41000");
    EXPECT_EQ(Row(1)->text(), " 25500");
    EXPECT_EQ(TempEdit(1)->text(), " 26");
    EXPECT_EQ(Title(), "   41   26 °C");

    // Back to the game port: the key goes, the button and the joystick come back.
    Open();
    Choose(1, QString());
    Click("SensorOK");
    EXPECT_EQ(JoyInit::Sources[1], "");
    EXPECT_TRUE(JoyInit::Joy1Use);
    EXPECT_TRUE(Ctl<QPushButton>("Button2")->isEnabled());
    // Button1 stays disabled because channel 1 still reads coretemp.
    EXPECT_FALSE(Ctl<QPushButton>("Button1")->isEnabled());
    EXPECT_EQ(ReadText(ini).find("Source=hwmon:0-0048"), std::string::npos);
    Readouts();
    EXPECT_EQ(TempEdit(1)->text(), " 25") << "the game port's value again";
}

TEST_F(SensorDialogTest, ASourceNotFoundNowStaysAsItIs) {
    // No device of this name exists in the tree yet, so the source cannot be found.
    Start("[KANAVA3]\nUse=1\nSource=hwmon:28-0316a2795aff/temp1\n");
    Open();
    EXPECT_EQ(Items(2).back(), "hwmon:28-0316a2795aff/temp1 (ei löydy)");
    EXPECT_EQ(Choice(2)->currentIndex(), Choice(2)->count() - 1);
    // The "(ei löydy)" entry is added only to the list of the channel that holds the source.
    // Channel 1 keeps its four items.
    EXPECT_EQ(Items(0).size(), 4u) << "listed only where it is the channel's";
    Click("SensorOK");
    EXPECT_EQ(JoyInit::Sources[2], "hwmon:28-0316a2795aff/temp1");
    EXPECT_NE(ReadText(ini).find("Source=hwmon:28-0316a2795aff/temp1"), std::string::npos);
    // Its row says "???", and the line below the rows why, until it is found.
    Restore();
    Readouts();
    EXPECT_EQ(TempEdit(2)->text(), "???");
    auto* note = Ctl<QLabel>("LogTrouble");
    EXPECT_TRUE(Shown(note));
    EXPECT_EQ(note->text(), "Anturia ei voi lukea");
    EXPECT_TRUE(note->toolTip().startsWith("cannot find hwmon:28-0316a2795aff/temp1 under "))
        << note->toolTip().toStdString();
    // The device appears under hwmon2 and is found by its device name at the next round. Its -1250
    // rounds to " -1".
    const auto ds18b20 = sysfs.AddHwmon(2, "w1_bus_master1/28-0316a2795aff", "w1_slave_temp");
    TSysfs::SetInput(ds18b20, 1, "-1250\n");
    Readouts();
    EXPECT_EQ(TempEdit(2)->text(), " -1");
    EXPECT_EQ(Row(2)->text(), " -1250");
    EXPECT_FALSE(Shown(note));
}

TEST_F(SensorDialogTest, ACalibrationOfAChannelThatBecomesASensorEnds) {
    Start("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n");
    Restore();
    QTest::mouseClick(Ctl<QPushButton>("Button1"), Qt::LeftButton);
    ASSERT_EQ(Wiz().Selected, 0);
    Open();
    Choose(0, QStringLiteral("hwmon:0-0048/temp1"));
    Click("SensorOK");
    // Choosing a sensor for the channel being calibrated ends the calibration. Selected goes from
    // 0 to -1 and the group box hides.
    EXPECT_EQ(Wiz().Selected, -1);
    EXPECT_FALSE(Shown(Ctl<QGroupBox>("GroupBox1")));
    EXPECT_FALSE(Ctl<QPushButton>("Button1")->isEnabled());
    EXPECT_EQ(Ctl<QPushButton>("Button1")->text(), "Viritä");
    EXPECT_TRUE(Ctl<QPushButton>("Button2")->isEnabled());
}

TEST_F(SensorDialogTest, PeruutaAndAFailedSaveChangeNothing) {
    Start("[KANAVA1]\nUse=1\n");
    Open();
    Choose(0, QStringLiteral("hwmon:0-0048/temp1"));
    Click("SensorPeruuta");
    EXPECT_EQ(JoyInit::Sources[0], "");
    EXPECT_EQ(ReadText(ini), "[KANAVA1]\nUse=1\n");

    // Nothing creates this folder, so writing the INI file under it fails.
    const std::string folder = dir.File("folder");
    JoyInit::IniName = folder + "/pemla.INI";
    JoyInit::Changed = true;
    Window::TSensorDialog* dialog = Open();
    Choose(0, QStringLiteral("hwmon:0-0048/temp1"));
    Click("SensorOK");
    // A failed save reports exactly one error, leaves the dialog open and keeps the old sources,
    // the Changed flag and the joystick use.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unable to write to " + JoyInit::IniName);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(JoyInit::Sources[0], "");
    EXPECT_TRUE(JoyInit::Changed);
    EXPECT_TRUE(JoyInit::Joy1Use);
    EXPECT_TRUE(Ctl<QPushButton>("Button1")->isEnabled());
}

} // namespace
