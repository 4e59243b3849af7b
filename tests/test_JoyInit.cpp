// Tests of the channel table, the thermistor formulas, integer reading and the settings file.
#include "JoyInit.h"

#include "TempDir.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace JoyInit;

namespace {

constexpr std::int32_t Min32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Max32 = std::numeric_limits<std::int32_t>::max();

TKanava Defaults() {
    return JoyInit::DefaultChannel();
}

std::string GoldenPath(const std::string& name) {
    return std::string(PEMLA_TEST_SOURCE_DIR) + "/golden/" + name;
}

// ------------------------------------------------------------------ formulas

TEST(ComputeTemp, FollowsTheBParameterEquationWithTheFloor) {
    struct Case {
        std::int32_t sum;
        std::int32_t floored;
        long double celsius;
        long double tolerance;
    };
    const Case cases[] = {
        {400000, 400000, 25.0L, 0.0L},   // e = Count1: ln 1 = 0, exactly 25
        {300000, 300000, 41.33L, 0.01L}, // halfway between Count0 and the reference
        {200000, 200100, 419.0L, 1.0L},  // at Count0: floored to Count0 + 100
        {-5, 200100, 419.0L, 1.0L},      // below Count0: the same floor
        {Min32, 200100, 419.0L, 1.0L},
    };
    for (const Case& c : cases) {
        const TTemperature t = ComputeTemp(Defaults(), c.sum);
        EXPECT_EQ(t.Sum, c.floored) << c.sum;
        ASSERT_TRUE(t.Celsius.has_value()) << c.sum;
        EXPECT_NEAR(*t.Celsius, c.celsius, c.tolerance) << c.sum;
    }
}

TEST(ComputeTemp, GivesNoTemperatureWhereTheCalibrationDefinesNone) {
    struct Case {
        const char* what;
        TKanava channel;
        std::int32_t sum;
    };
    TKanava zeroCount1 = Defaults(), negativeCount1 = Defaults(), zeroTemp1 = Defaults(),
            zeroOverZero = Defaults();
    zeroCount1.Count1 = 0;
    negativeCount1.Count1 = -7;
    zeroTemp1.Temp1 = 0;
    zeroOverZero.BVakio = 0; // B / (ln 1 + 0): zero denominator
    const Case cases[] = {
        {"Count1 zero", zeroCount1, 400000},
        {"Count1 negative", negativeCount1, 400000},
        {"Temp1 zero", zeroTemp1, 400000},
        {"zero denominator", zeroOverZero, 400000},
    };
    for (const Case& c : cases) {
        const TTemperature t = ComputeTemp(c.channel, c.sum);
        EXPECT_FALSE(t.Celsius.has_value()) << c.what;
        EXPECT_EQ(t.Sum, c.sum) << c.what;
    }
}

TEST(ComputeTemp, FloorNearTheTopOfTheRangeDoesNotOverflow) {
    TKanava k = Defaults();
    k.Count0 = Max32 - 10;
    const TTemperature t = ComputeTemp(k, Max32 - 10);
    EXPECT_EQ(t.Sum, WrapAdd(Max32 - 10, 100)); // the panel shows the wrapped sum
    ASSERT_TRUE(t.Celsius.has_value());         // but e is exactly 100
    EXPECT_NEAR(*t.Celsius, 419.0L, 1.0L);
}

TEST(ComputeB, DerivesTheConstantFromTwoPoints) {
    TKanava k = Defaults();
    k.Count1 = 250000;
    k.Count2 = 100000;
    k.Temp1 = 298;
    k.Temp2 = 323;
    k.BVakio = 1;
    EXPECT_EQ(ComputeB(k), 3528); // 3527.87...
}

TEST(ComputeB, KeepsTheStoredConstantWhereUndefined) {
    struct Case {
        const char* what;
        std::int32_t count1, count2, temp1, temp2;
    };
    const Case cases[] = {
        {"Count1 zero", 0, 100000, 298, 323},
        {"Count1 negative", -250000, 100000, 298, 323},
        {"Count2 zero", 250000, 0, 298, 323},
        {"equal temperatures", 250000, 100000, 298, 298},
        {"Temp1 zero", 250000, 100000, 0, 323},
        {"Temp2 zero", 250000, 100000, 298, 0},
        {"too large for 32 bits", 250000, 100000, Max32, Max32 - 1},
    };
    for (const Case& c : cases) {
        TKanava k = Defaults();
        k.Count1 = c.count1;
        k.Count2 = c.count2;
        k.Temp1 = c.temp1;
        k.Temp2 = c.temp2;
        k.BVakio = 4242;
        EXPECT_EQ(ComputeB(k), 4242) << c.what;
    }
}

TEST(ComputeB, RoundsToTheNearestInteger) {
    // d = 1/1 - 1/2 = 0.5, so B = 2 ln(Count1 / Count2).
    TKanava k = Defaults();
    k.Temp1 = 1;
    k.Temp2 = 2;
    k.Count2 = 1;
    k.Count1 = 20; // 5.99 -> 6
    EXPECT_EQ(ComputeB(k), 6);
    k.Count1 = 3; // 2.197 -> 2
    EXPECT_EQ(ComputeB(k), 2);
    k.Count1 = 1; // ln 1 = 0
    EXPECT_EQ(ComputeB(k), 0);
}

TEST(UpdateJoyUse, FollowsTheChannelsOfEachJoystick) {
    struct Case {
        std::array<bool, 4> use;
        bool joy1, joy2;
    };
    const Case cases[] = {
        {{false, false, false, false}, false, false}, {{false, true, false, false}, true, false},
        {{true, false, false, false}, true, false},   {{false, false, true, false}, false, true},
        {{false, false, false, true}, false, true},   {{true, true, true, true}, true, true},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i)
            Kanavat[i].Use = c.use[i];
        Joy1Use = !c.joy1;
        Joy2Use = !c.joy2;
        UpdateJoyUse();
        EXPECT_EQ(Joy1Use, c.joy1);
        EXPECT_EQ(Joy2Use, c.joy2);
    }
}

// ------------------------------------------------------------------ integers

TEST(ParseInt, ReadsTheIntegerSyntax) {
    struct Case {
        const char* text;
        bool cPrefix;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"   30", true, 30},
        {"+7", true, 7},
        {"-5", true, -5},
        {"2147483647", true, Max32},
        {"-2147483648", true, Min32},
        {"2147483648", true, std::nullopt},
        {"-2147483649", true, std::nullopt},
        {"99999999999999999999", true, std::nullopt},
        {"000000000000000000042", true, 42},
        {"$ff", true, 255},
        {"$FF", true, 255},
        {"$FFFFFFFF", true, -1},
        {"$80000000", true, Min32},
        {"$000000001", true, 1},
        {"$100000000", true, std::nullopt},
        {"0x1", true, 1},
        {"0X1f", true, 31},
        {"0xFFFFFFFF", true, -1},
        {"0x1", false, std::nullopt},
        {"0x", true, std::nullopt},
        {"0x-5", true, std::nullopt},
        {" 0x1", true, std::nullopt},
        {"30a", true, std::nullopt},
        {"30 ", true, std::nullopt},
        {"abc", true, std::nullopt},
        {"", true, std::nullopt},
        {"   ", true, std::nullopt},
        {"-", true, std::nullopt},
        {"+", true, std::nullopt},
        {"$", true, std::nullopt},
        {"-$5", true, std::nullopt},
        {"\t5", true, std::nullopt},
        {"1.5", true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseInt(c.text, c.cPrefix), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ParseInt(std::string_view("5\0", 2), true), std::nullopt);
}

// ------------------------------------------------------------------ settings file

TEST(IniNameFor, ReplacesOrAddsTheExtension) {
    struct Case {
        const char* exe;
        const char* ini;
    };
    const Case cases[] = {
        {"/usr/bin/pemla", "/usr/bin/pemla.INI"},
        {"/opt/p/Pemla.exe", "/opt/p/Pemla.INI"},
        {"/a.b/pemla", "/a.b/pemla.INI"},
        {"/a/pemla.x.y", "/a/pemla.x.INI"},
        {"pemla", "pemla.INI"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IniNameFor(c.exe), c.ini);
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        Kanavat = {};
        Changed = false;
    }
    void Load() { LoadSettings(ini); }
    TempDir dir;
    std::string ini = dir.File("pemla.INI");
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
    Load();
    for (const TKanava& k : Kanavat)
        EXPECT_EQ(k, Defaults());
    EXPECT_FALSE(Joy1Use);
    EXPECT_FALSE(Joy2Use);
    EXPECT_EQ(IniName, ini);
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(SettingsFile, SaveOfDefaultsMatchesTheGoldenFile) {
    Load();
    Kanavat[1].Use = true;
    Changed = true;
    SaveSettings();
    EXPECT_FALSE(Changed);
    EXPECT_TRUE(Joy1Use);
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("defaults.INI")));
}

TEST_F(SettingsFile, ReadsValuesAsTheKeysDefine) {
    WriteText(ini, "[KANAVA1]\n"
                   "Use=0x1\nCount0=1000\nCount1=251000\nCount2=101000\nTemp1=25\nTemp2=50\n"
                   "BVakio=1234\n"
                   "[kanava2]\n"
                   "use=abc\nCOUNT0=5000\nCount1=9000\nCount2=5000\nTemp1=   30\nTemp2=30a\n"
                   "BVakio=3400\n"
                   "[KANAVA3]\nUse=$10\n");
    Load();
    // Two points: B derived again, whatever the file says.
    EXPECT_EQ(Kanavat[0], (TKanava{true, 1000, 250000, 100000, 298, 323, 3528}));
    // Count2 equal to Count0: the stored B stands; "30a" is the default 0 °C.
    EXPECT_EQ(Kanavat[1], (TKanava{false, 5000, 4000, 0, 303, 273, 3400}));
    EXPECT_TRUE(Kanavat[2].Use);
    EXPECT_FALSE(Kanavat[3].Use);
    EXPECT_TRUE(Joy1Use);
    EXPECT_TRUE(Joy2Use);
}

TEST_F(SettingsFile, UndefinedPointsInTheFileKeepTheStoredB) {
    WriteText(ini, "[KANAVA1]\nCount0=1000\nCount1=500\nCount2=9000\nTemp1=25\nTemp2=25\n"
                   "BVakio=3000\n");
    Load();
    EXPECT_EQ(Kanavat[0].BVakio, 3000);
}

TEST_F(SettingsFile, SaveThenLoadGivesTheSameTable) {
    Load();
    Kanavat = {TKanava{true, 1, 2, 3, 4, 5, 6},
               TKanava{false, Min32, Max32, Min32, Min32, Max32, Min32},
               TKanava{true, Max32, Max32, Max32, Max32, Min32, Max32},
               TKanava{false, -200000, 7, -1, 0, -273, 0}};
    const auto saved = Kanavat;
    SaveSettings();
    Kanavat = {};
    Load();
    // Loading derives B where Count2 > 0; derive it the same way here.
    auto expected = saved;
    for (TKanava& k : expected)
        if (k.Count2 > 0) k.BVakio = ComputeB(k);
    EXPECT_EQ(Kanavat, expected);
}

TEST_F(SettingsFile, ExtremeFileValuesComeBackExactly) {
    // Every value of the file survives a load and a save, wrapping where the
    // conversions between absolute and relative, kelvin and Celsius overflow.
    const std::string text = "[KANAVA1]\nUse=1\nCount0=2147483647\nCount1=-2147483648\n"
                             "Count2=2147483647\nTemp1=2147483647\nTemp2=-2147483648\n"
                             "BVakio=-2147483648\n"
                             "[KANAVA2]\nUse=0\nCount0=-2147483648\nCount1=2147483647\n"
                             "Count2=-2147483648\nTemp1=-2147483648\nTemp2=2147483647\n"
                             "BVakio=2147483647\n";
    WriteText(ini, text);
    Load();
    SaveSettings();
    const std::string back = ReadText(ini);
    EXPECT_EQ(back.substr(0, text.size()), text);
}

TEST_F(SettingsFile, SaveKeepsEverythingElseInTheFile) {
    WriteText(ini, ReadText(GoldenPath("foreign-before.INI")));
    Load();
    Kanavat[0].Use = true;
    Kanavat[2].Count0 = 123;
    SaveSettings();
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("foreign-after.INI")));
}

TEST_F(SettingsFile, FailedSaveReportsThePathAndClearsChanged) {
    ini = dir.File("missing-folder/pemla.INI");
    Load();
    Changed = true;
    try {
        SaveSettings();
        FAIL() << "save into a missing folder succeeded";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini);
        EXPECT_NE(e.reason().find("No such file or directory"), std::string::npos) << e.reason();
    }
    EXPECT_FALSE(Changed);
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(SettingsFile, UnreadableFileIsNotOverwritten) {
    // A settings "file" that is a folder cannot be read back, so its other
    // contents could not be kept: the save must fail and touch nothing.
    std::filesystem::create_directory(ini);
    Load();
    EXPECT_THROW(SaveSettings(), EIniFileException);
    EXPECT_TRUE(std::filesystem::is_directory(ini));
}

TEST_F(SettingsFile, LongPathsWork) {
    std::string deep = dir.Path().string();
    for (int i = 0; i < 6; ++i)
        deep += "/a-rather-long-folder-name-for-a-settings-file";
    std::filesystem::create_directories(deep);
    ini = deep + "/pemla.INI";
    ASSERT_GT(ini.size(), 250u);
    Load();
    Kanavat[3].Use = true;
    SaveSettings();
    Kanavat = {};
    Load();
    EXPECT_TRUE(Kanavat[3].Use);
    EXPECT_EQ(IniName, ini);
}

TEST_F(SettingsFile, SaveCutShortAtAnyByteLeavesTheOldOrTheNewFile) {
    WriteText(ini, "; my notes\n[KANAVA1]\nUse=1\nCount0=1000\n");
    Load();
    const std::string before = ReadText(ini);
    Kanavat[0].Count0 = 2000;
    Kanavat[0].Temp1 = 310;
    SaveSettings();
    const std::string after = ReadText(ini);
    WriteText(ini, before);
    Load();

    // The file system refuses every byte past the limit, as a full disk does.
    for (std::size_t limit = 0; limit <= after.size(); ++limit) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            Kanavat[0].Count0 = 2000;
            Kanavat[0].Temp1 = 310;
            try {
                SaveSettings();
            } catch (const EIniFileException&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const std::string now = ReadText(ini);
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(now, after) << "limit " << limit;
        } else {
            EXPECT_EQ(now, before) << "limit " << limit;
            EXPECT_FALSE(std::filesystem::exists(ini + ".tmp")) << "limit " << limit;
        }
        EXPECT_EQ(WEXITSTATUS(status) == 0, limit >= after.size()) << "limit " << limit;
        WriteText(ini, before);
    }
}

TEST_F(SettingsFile, SaveKeepsThePermissionsOfTheFile) {
    WriteText(ini, "[KANAVA1]\nUse=1\n");
    ASSERT_EQ(::chmod(ini.c_str(), 0600), 0);
    Load();
    SaveSettings();
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
