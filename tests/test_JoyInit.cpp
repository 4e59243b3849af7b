// Tests of the channel table, the thermistor formulas, integer reading and the settings file.
#include "JoyInit.h"

#include "TempDir.h"
#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace JoyInit;

namespace {

/// The temporary files of saves of ini left in its folder.
std::vector<std::string> Temporaries(const std::string& ini) {
    // Builds a pattern for the name of a save's temporary file: the settings file's own name with
    // every regex metacharacter escaped, then a dot, six letters or digits and ".tmp". For
    // example, "pemla.INI" becomes "pemla\.INI", so its dot matches only a dot, and the pattern
    // matches "pemla.INI.aB12cd.tmp".
    const std::filesystem::path path(ini);
    // The inner replace puts a backslash before each of . ^ $ | ( ) [ ] { } * + ? and \, because
    // "$&" stands for the whole matched character.
    const std::regex name(std::regex_replace(path.filename().string(),
                                             std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(\.[A-Za-z0-9]{6}\.tmp)");
    std::vector<std::string> found;
    // Only the settings file's own folder is listed, not its subfolders, because a save puts its
    // temporary file beside the file it replaces.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if (std::regex_match(entry.path().filename().string(), name))
            found.push_back(entry.path().filename().string());
    return found;
}

/// A reason with the random part of a temporary file's name as "XXXXXX".
std::string WithoutRandomName(const std::string& reason) {
    // Every six-character random part is replaced, so a reason can be compared with fixed text
    // such as "cannot create /x/pemla.INI.XXXXXX.tmp: ...".
    return std::regex_replace(reason, std::regex(R"(\.[A-Za-z0-9]{6}\.tmp)"), ".XXXXXX.tmp");
}

// The int32 limits are used throughout to test parsing, wrapping and round trips at both ends of
// the range.
constexpr std::int32_t Min32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Max32 = std::numeric_limits<std::int32_t>::max();

std::string GoldenPath(const std::string& name) {
    // PEMLA_TEST_SOURCE_DIR must be defined as a macro for this file to compile; the golden files
    // are read from its "golden" folder.
    return std::string(PEMLA_TEST_SOURCE_DIR) + "/golden/" + name;
}

// ------------------------------------------------------------------ formulas

TEST(ComputeTemp, FollowsTheBParameterEquationWithTheFloor) {
    // sum is the value passed in, floored is the Sum the result must carry after the floor, and
    // celsius must match within tolerance.
    struct Case {
        std::int32_t sum;
        std::int32_t floored;
        long double celsius;
        long double tolerance;
    };
    // Sums where the default calibration puts them; the temperatures worked out by hand.
    constexpr TFileCalibration d = DefaultCalibration;
    // Halfway lies above Count0, so it is not floored and is returned as it was given.
    constexpr std::int32_t halfway = (d.Count0 + d.Count1) / 2;
    const Case cases[] = {
        {d.Count1, d.Count1, 25.0L, 0.0L},        // e = Count1: ln 1 = 0, exactly 25
        {halfway, halfway, 41.33L, 0.01L},        // halfway between Count0 and the reference
        {d.Count0, d.Count0 + 100, 419.0L, 1.0L}, // at Count0: floored to Count0 + 100
        {-5, d.Count0 + 100, 419.0L, 1.0L},       // below Count0: the same floor
        {Min32, d.Count0 + 100, 419.0L, 1.0L},
    };
    for (const Case& c : cases) {
        // Every case uses the default channel and varies only the sum. The last three cases expect
        // any sum at or below Count0, even Min32, to be raised to Count0 + 100 before the
        // temperature is computed.
        const TTemperature t = ComputeTemp(DefaultChannel(), c.sum);
        // Sum is checked as well as Celsius because the result carries the floored sum, not the
        // one passed in.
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
    // Four copies of the default channel, each broken in a single field, so that any missing
    // temperature can only come from that field.
    TKanava zeroCount1 = DefaultChannel(), negativeCount1 = DefaultChannel(),
            zeroTemp1 = DefaultChannel(), zeroOverZero = DefaultChannel();
    zeroCount1.Count1 = 0;
    negativeCount1.Count1 = -7;
    zeroTemp1.Temp1 = 0;
    zeroOverZero.BVakio = 0; // B / (ln 1 + 0): zero denominator
    // With the sum equal to the default Count1, the log term is zero in the working channel. The
    // sum is above Count0, so no floor applies and Sum must come back unchanged.
    const std::int32_t reference = DefaultCalibration.Count1;
    const Case cases[] = {
        {"Count1 zero", zeroCount1, reference},
        {"Count1 negative", negativeCount1, reference},
        {"Temp1 zero", zeroTemp1, reference},
        {"zero denominator", zeroOverZero, reference},
    };
    for (const Case& c : cases) {
        const TTemperature t = ComputeTemp(c.channel, c.sum);
        EXPECT_FALSE(t.Celsius.has_value()) << c.what;
        // Even without a temperature the result keeps the sum, so callers can still show the
        // count.
        EXPECT_EQ(t.Sum, c.sum) << c.what;
    }
}

TEST(ComputeTemp, FloorNearTheTopOfTheRangeDoesNotOverflow) {
    // Count0 is set 10 below Max32, so the floor Count0 + 100 passes the top of the int32 range.
    TKanava k = DefaultChannel();
    k.Count0 = Max32 - 10;
    // The sum equals Count0 and is floored; the expected temperature is the same 419 °C as at
    // Count0 in the default calibration, because in both cases the value is 100 above Count0.
    const TTemperature t = ComputeTemp(k, Max32 - 10);
    EXPECT_EQ(t.Sum, WrapAdd(Max32 - 10, 100)); // the panel shows the wrapped sum
    ASSERT_TRUE(t.Celsius.has_value());         // but e is exactly 100
    EXPECT_NEAR(*t.Celsius, 419.0L, 1.0L);
}

TEST(ComputeB, DerivesTheConstantFromTwoPoints) {
    // Worked: d = 1/298 - 1/323 = 25/96254 ≈ 0.00025973, and ln(250000/100000) = ln 2.5 ≈ 0.91629,
    // so B ≈ 0.91629 / 0.00025973 ≈ 3527.87, rounded to 3528.
    TKanava k = DefaultChannel();
    k.Count1 = 250000;
    k.Count2 = 100000;
    k.Temp1 = 298;
    k.Temp2 = 323;
    // BVakio is set to 1 so that a result kept from the stored value cannot pass for the derived
    // one.
    k.BVakio = 1;
    EXPECT_EQ(ComputeB(k), 3528); // 3527.87...
}

TEST(ComputeB, KeepsTheStoredConstantWhereUndefined) {
    struct Case {
        const char* what;
        std::int32_t count1, count2, temp1, temp2;
    };
    // The last case gives d = 1/Max32 - 1/(Max32 - 1), about 2.2e-19, so B would be far beyond
    // int32; that result counts as undefined too.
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
        TKanava k = DefaultChannel();
        k.Count1 = c.count1;
        k.Count2 = c.count2;
        k.Temp1 = c.temp1;
        k.Temp2 = c.temp2;
        // The stored constant 4242 must come back unchanged in every case where the two points
        // define no B.
        k.BVakio = 4242;
        EXPECT_EQ(ComputeB(k), 4242) << c.what;
    }
}

TEST(ComputeB, RoundsToTheNearestInteger) {
    // d = 1/1 - 1/2 = 0.5, so B = 2 ln(Count1 / Count2).
    TKanava k = DefaultChannel();
    // Temperatures of 1 and 2 keep d exactly 0.5, so each expected B is easy to check: 2 ln 20 ≈
    // 5.99 and 2 ln 3 ≈ 2.197.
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
    // Channels 1 and 2 (indexes 0 and 1) belong to joystick 1 and channels 3 and 4 to joystick 2;
    // either channel in use is enough to turn its joystick on.
    const Case cases[] = {
        {{false, false, false, false}, false, false}, {{false, true, false, false}, true, false},
        {{true, false, false, false}, true, false},   {{false, false, true, false}, false, true},
        {{false, false, false, true}, false, true},   {{true, true, true, true}, true, true},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i)
            Kanavat[i].Use = c.use[i];
        // Both flags start opposite to the answer, so a call that left them untouched would fail
        // every case.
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
    // Decimal text may have leading spaces and a sign and must fit int32; leading zeros do not
    // count towards overflow. "$" hex is always read, "0x" hex only when cPrefix is set, and
    // neither takes a sign or a leading space. Hex keeps the 32-bit pattern, so $FFFFFFFF is -1
    // and $80000000 is Min32. Trailing characters, tabs, fractions and empty text give no value.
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
    // The view is two characters long, so the NUL is part of the text and must be rejected like
    // any other trailing character, not treated as the end of the text.
    EXPECT_EQ(ParseInt(std::string_view("5\0", 2), true), std::nullopt);
}

// ------------------------------------------------------------------ settings file

TEST(IniNameFor, ReplacesOrAddsTheExtension) {
    struct Case {
        const char* exe;
        const char* ini;
    };
    // Only the last extension of the file's own name is replaced; a dot in a folder name, as in
    // "/a.b/pemla", does not count as one.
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

// The module keeps its table, limits, sources, program settings and Changed in globals, so each
// test resets them first. Each test also gets a fresh temporary folder.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        Kanavat = {};
        Limits = {};
        Sources = {};
        Program = {};
        Changed = false;
    }
    // Loads from the member ini, which some tests point elsewhere before calling this.
    void Load() { LoadSettings(ini); }
    TempDir dir;
    // ini is declared after dir, so dir exists when ini is initialized from it; swapping the two
    // members would read an unconstructed dir.
    std::string ini = dir.File("pemla.INI");
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
    // With no file, every channel is the default, both joysticks are off, IniName still records
    // the path, and loading must not create the file.
    Load();
    for (const TKanava& k : Kanavat)
        EXPECT_EQ(k, DefaultChannel());
    EXPECT_FALSE(Joy1Use);
    EXPECT_FALSE(Joy2Use);
    EXPECT_EQ(IniName, ini);
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(SettingsFile, ANameThatIsNoSettingsFileIsRefusedAtLoadAndSaveWithoutWaiting) {
    const std::string real = dir.File("real.INI");
    // The real file turns on channel 2, so Kanavat[1].Use shows whether a load read a file or fell
    // back to the defaults.
    WriteText(real, "[KANAVA2]\nUse=1\n");
    struct TCase {
        const char* name;
        void (*Make)(const std::string& path, const std::string& real);
        std::string said; ///< the refusal's reason after "cannot read <path>: "; empty: loads
    };
    const TCase cases[] = {
        {"named pipe", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
         "it is a named pipe (FIFO), not a regular file"},
        {"link to the zero device",
         [](const std::string& p, const std::string&) {
             // A link to /dev/zero must be refused because of what the link reaches, a character
             // device that never ends, not because of the link itself.
             std::filesystem::create_symlink("/dev/zero", p);
         },
         "it is a character device, not a regular file"},
        {"folder",
         [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); },
         "it is a folder, not a regular file"},
        {"larger than 16 MiB",
         [](const std::string& p, const std::string&) {
             WriteText(p, "[KANAVA2]\nUse=1\n");
             // Resizing to 16 MiB + 1 (16777217) bytes makes the file one byte over the limit
             // without writing the data.
             std::filesystem::resize_file(p, (std::uintmax_t{16} << 20) + 1); // sparse
         },
         "it is larger than 16 MiB"},
        {"link to a settings file",
         [](const std::string& p, const std::string& r) { std::filesystem::create_symlink(r, p); },
         ""},
    };
    for (const TCase& c : cases) {
        // Each case gets its own name in the same folder, so the cases cannot disturb one another.
        const std::string path = dir.File(std::string(c.name) + ".INI");
        c.Make(path, real);
        struct stat before {};
        // lstat records the entry itself, not what a link points to, so after the refused save the
        // test can tell whether the entry was replaced.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
        // A reader that waited for a writer would wait here for good; the watchdog opens the
        // pipe's other end after 5 s, and on, so that the test ends with its failure.
        std::atomic<bool> caseDone = false;
        // The watchdog waits up to 100 × 50 ms = 5 s, then keeps opening the path read-write and
        // non-blocking. On a FIFO this supplies the other end, so a load stuck in open returns and
        // the timing check below fails instead of hanging.
        std::thread watchdog([&] {
            for (int i = 0; i < 100 && !caseDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            while (!caseDone) {
                const int other = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (other >= 0) ::close(other);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The destructor stops and joins the watchdog at the end of every iteration, including
        // through continue or a failed ASSERT that returns; a std::thread destroyed while still
        // joinable would call std::terminate.
        struct TJoin {
            std::atomic<bool>& done;
            std::thread& thread;
            ~TJoin() {
                done = true;
                thread.join();
            }
        } join{caseDone, watchdog};
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        LoadSettings(path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Five seconds is the moment the watchdog starts helping, so a load that waited in open
        // reaches here only after that.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
            << c.name << ": waited in open";
        // Channel 2 is in use only when the real file was loaded, that is in the linked-file case.
        EXPECT_EQ(Kanavat[1].Use, c.said.empty()) << c.name;
        if (c.said.empty()) {
            EXPECT_EQ(err, "") << c.name;
            continue;
        }
        // The load's message and the save's reason must use the same words after "cannot read
        // <path>: ".
        const std::string reason = "cannot read " + path + ": " + c.said;
        EXPECT_EQ(err, "pemla: " + reason +
                           "; the defaults are used and nothing is saved there: put a settings "
                           "file in its place, or name one with --settings=FILE\n")
            << c.name;
        // Nor is it ever written over: the save refuses it with the same reason.
        Changed = true;
        try {
            // Changed is set so that the save tries to write; it must throw for every refused
            // name.
            SaveSettings();
            ADD_FAILURE() << c.name << ": saved";
        } catch (const EIniFileException& e) {
            // what() names only the path, while reason() carries the cause.
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path) << c.name;
            EXPECT_EQ(e.reason(), reason) << c.name;
        }
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
        // The same inode and mode show that the entry was neither replaced nor changed in type,
        // and no temporary file may be left beside it.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(Temporaries(path), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(SettingsFile, SaveOfDefaultsMatchesTheGoldenFile) {
    // The file is missing, so the table holds the defaults; turning on channel 2 makes the save
    // write a file.
    Load();
    Kanavat[1].Use = true;
    Changed = true;
    SaveSettings();
    // A successful save clears Changed and sets Joy1Use from the saved table, since channel 2
    // belongs to joystick 1.
    EXPECT_FALSE(Changed);
    EXPECT_TRUE(Joy1Use);
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("defaults.INI")));
}

TEST_F(SettingsFile, AlarmLimitsAndLogAreWrittenOnlyWhereSetAndReadBack) {
    Load();
    // The first save, with no limits and default program settings, gives the text that the last
    // step must come back to.
    SaveSettings();
    const std::string plain = ReadText(ini);

    // Limits on channels 2 and 4, the log off: the keys follow each section's
    // seven keys, and the file reads back the same.
    Limits[1] = {-5, 30};
    // Only High is set on channel 4, and at Min32, so a single AlarmHigh key must be written, with
    // the full negative value.
    Limits[3] = {std::nullopt, Min32};
    Program.Log = false;
    SaveSettings();
    const std::string text = ReadText(ini);
    // Each search shows that the limit keys come right after BVakio, the last of the section's
    // seven keys, and before the next section.
    EXPECT_NE(text.find("BVakio=3977\nAlarmLow=-5\nAlarmHigh=30\n[KANAVA3]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("BVakio=3977\nAlarmHigh=-2147483648\n[PEMLA]\nLog=0\n"), std::string::npos)
        << text;
    const auto limits = Limits;
    // The globals are cleared before loading, so equality shows that the values came from the
    // file.
    Limits = {};
    Program = {};
    Load();
    EXPECT_EQ(Limits, limits);
    EXPECT_FALSE(Program.Log);

    // Limits taken away and the log on again: the limit keys go, Log=1 stays
    // to say so.
    Limits = {};
    Program.Log = true;
    SaveSettings();
    // With the limits gone, their keys are removed. The [PEMLA] section stays, with Log=1, so the
    // file must equal the plain text plus that section.
    EXPECT_EQ(ReadText(ini), plain + "[PEMLA]\nLog=1\n");
}

TEST_F(SettingsFile, SourcesAreKeptWhereTheyStandAndWrittenOnlyWhereSet) {
    // Files without Source (the other golden files) are written as before; one with it keeps
    // each where it stands, in its own spelling, and loses it where the channel returns to the
    // game port.
    WriteText(ini, ReadText(GoldenPath("sources-before.INI")));
    Load();
    // The file gives sources for channels 1 and 2 only; channels without a Source key read as
    // empty strings.
    EXPECT_EQ(Sources, (std::array<std::string, 4>{"hwmon:28-0316a2795aff/temp1",
                                                   "hwmon:0-0048/temp1", "", ""}));
    SaveSettings();
    // Saving unchanged sources must give back the same bytes.
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("sources-before.INI")));

    const std::array<std::string, 4> sources = {"", "hwmon:1-0049/temp1", "", "hwmon:acpitz/temp2"};
    // The table is passed in, so the save writes these sources without replacing the Sources
    // global.
    SaveSettings(Kanavat, Limits, sources);
    EXPECT_NE(Sources, sources) << "a given table is saved, not taken";
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("sources-after.INI")));
    Load();
    EXPECT_EQ(Sources, sources);
}

TEST_F(SettingsFile, AlarmKeysThatDoNotConvertAreNoLimit) {
    // Key and section names match in any case ("[pemla]", "log"), and a value is trimmed before it
    // is parsed. This is why " 0x1E" gives 30, although ParseInt alone rejects a leading space
    // before 0x. An empty or unreadable limit is no limit.
    WriteText(ini, "[KANAVA1]\nAlarmLow=abc\nAlarmHigh= 0x1E\n[KANAVA2]\nAlarmLow=\n"
                   "[pemla]\nlog=x\nAlarmCommand= mosquitto_pub -t pemla -m \"%c %s %t\" \n");
    Load();
    EXPECT_EQ(Limits[0], (TAlarmLimits{std::nullopt, 30}));
    EXPECT_EQ(Limits[1], TAlarmLimits{});
    EXPECT_TRUE(Program.Log); // "x" does not convert: the default
    // Spaces around the command are trimmed, while the quotes and spaces inside it are kept.
    EXPECT_EQ(Program.AlarmCommand, "mosquitto_pub -t pemla -m \"%c %s %t\"");
}

TEST_F(SettingsFile, ADuplicatedLimitIsRemovedWhole) {
    // With a key given twice, the first value, 30, is the one read.
    WriteText(ini, "[KANAVA1]\nAlarmHigh=30\nAlarmHigh=40\n");
    Load();
    EXPECT_EQ(Limits[0].High, 30);
    Limits[0].High.reset();
    // After High is cleared, both AlarmHigh lines must go; if the second were left, the next load
    // would read 40.
    SaveSettings();
    Load();
    EXPECT_EQ(Limits[0].High, std::nullopt);
}

TEST_F(SettingsFile, ReadsValuesAsTheKeysDefine) {
    // Channel 1's counts are absolute in the file and relative to Count0 in the table: 251000 -
    // 1000 = 250000 and 101000 - 1000 = 100000. Celsius becomes kelvin: 25 + 273 = 298 and 50 +
    // 273 = 323. This gives the same B as the ComputeB example, 3528, in place of the file's 1234.
    WriteText(ini, "[KANAVA1]\n"
                   "Use=0x1\nCount0=1000\nCount1=251000\nCount2=101000\nTemp1=25\nTemp2=50\n"
                   "BVakio=1234\n"
                   "[kanava2]\n"
                   "use=abc\nCOUNT0=5000\nCount1=9000\nCount2=5000\nTemp1=   30\nTemp2=30a\n"
                   "BVakio=3400\n"
                   "[KANAVA3]\nUse=$10\n");
    // Channel 2: "abc" is not a number, so Use keeps its default off; Count1 is 9000 - 5000 = 4000
    // and Count2 is 5000 - 5000 = 0; "   30" is 30 °C (303 K). Channel 3's "$10" is 16, which is
    // nonzero and so turns Use on.
    Load();
    // Two points: B derived again, whatever the file says.
    EXPECT_EQ(Kanavat[0], (TKanava{true, 1000, 250000, 100000, 298, 323, 3528}));
    // Count2 equal to Count0: the stored B stands; "30a" is the default 0 °C.
    EXPECT_EQ(Kanavat[1], (TKanava{false, 5000, 4000, 0, 303, 273, 3400}));
    EXPECT_TRUE(Kanavat[2].Use);
    EXPECT_FALSE(Kanavat[3].Use);
    // Joystick 1 is on through channel 1 and joystick 2 through channel 3.
    EXPECT_TRUE(Joy1Use);
    EXPECT_TRUE(Joy2Use);
}

TEST_F(SettingsFile, UndefinedPointsInTheFileKeepTheStoredB) {
    // Count1 = 500 - 1000 = -500 is negative and the two temperatures are equal, so the points
    // define no B and the file's 3000 stands.
    WriteText(ini, "[KANAVA1]\nCount0=1000\nCount1=500\nCount2=9000\nTemp1=25\nTemp2=25\n"
                   "BVakio=3000\n");
    Load();
    EXPECT_EQ(Kanavat[0].BVakio, 3000);
}

TEST_F(SettingsFile, SaveThenLoadGivesTheSameTable) {
    Load();
    // The rows mix both int32 extremes with zero and negative values, so that every conversion
    // between the table and the file is tested at its ends.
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
    // Channel 4 has Count2 = -1, so it keeps its stored B; rows 1 and 3 have a positive Count2 and
    // are derived again.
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
    // Only the start is compared, because the save may write more after these two sections.
    EXPECT_EQ(back.substr(0, text.size()), text);
}

TEST_F(SettingsFile, SaveKeepsEverythingElseInTheFile) {
    // The golden files hold a file with content outside the known keys; the save must keep that
    // content where it stands and change only the edited values.
    WriteText(ini, ReadText(GoldenPath("foreign-before.INI")));
    Load();
    Kanavat[0].Use = true;
    Kanavat[2].Count0 = 123;
    SaveSettings();
    EXPECT_EQ(ReadText(ini), ReadText(GoldenPath("foreign-after.INI")));
}

TEST_F(SettingsFile, SavingAGivenTableWritesItAndLeavesKanavatAlone) {
    // The program's table uses joystick 2 only; the table saved, joystick 1 only.
    const std::array<TKanava, 4> table = {TKanava{true, 1000, 2000, -5, 300, 273, 3000},
                                          DefaultChannel(), TKanava{false, 7, 8, 0, 9, 10, 11},
                                          TKanava{false, Min32, Max32, Min32, 0, 1, Max32}};
    struct Case {
        const char* what;
        std::string path;
        bool saves;
    };
    const Case cases[] = {
        {"writable file", dir.File("pemla.INI"), true},
        {"in a missing folder", dir.File("missing-folder/pemla.INI"), false},
    };
    for (const Case& c : cases) {
        // Each load resets the table to the defaults, since in both cases there is no file yet.
        LoadSettings(c.path);
        Kanavat[2].Use = true;
        const std::array<TKanava, 4> program = Kanavat;
        // The flags are set as the saved table would set them, so the check after a successful
        // save shows that they are taken from Kanavat instead.
        Joy1Use = true; // what the saved table would give
        Joy2Use = false;
        Changed = true;
        bool saved = true;
        try {
            SaveSettings(table);
        } catch (const EIniFileException&) {
            saved = false;
        }
        EXPECT_EQ(saved, c.saves) << c.what;
        // A failed save must leave Changed set; a successful one clears it.
        EXPECT_EQ(Changed, !c.saves) << c.what << ": a failed save keeps the change waiting";
        // In both cases the program's table is left alone.
        EXPECT_EQ(Kanavat, program) << c.what;
        if (!c.saves) {
            EXPECT_FALSE(std::filesystem::exists(c.path)) << c.what;
            continue;
        }
        EXPECT_FALSE(Joy1Use) << c.what; // the flags follow Kanavat
        EXPECT_TRUE(Joy2Use) << c.what;
        LoadSettings(c.path);
        EXPECT_EQ(Kanavat, table) << c.what;
    }
}

TEST_F(SettingsFile, SaveWithoutAPathFailsAsForAMissingFile) {
    // An empty path stands for a program whose own path is unknown: the load gives the defaults,
    // and the save must fail with ENOENT and a reason that says why.
    LoadSettings("");
    Changed = true;
    try {
        SaveSettings();
        FAIL() << "a save without a path succeeded";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        EXPECT_EQ(std::string(e.what()), "Unable to write to ");
        EXPECT_EQ(e.reason(), "the program's own path is unknown");
    }
    // Changed stays set, so the change is not lost.
    EXPECT_TRUE(Changed) << "the change was forgotten though not saved";
}

TEST_F(SettingsFile, UnreadableFileIsNotOverwritten) {
    // A settings "file" that is a folder cannot be read back, so its other
    // contents could not be kept: the save must fail and touch nothing.
    std::filesystem::create_directory(ini);
    // Loading a folder falls back to the defaults, and the save must refuse it.
    Load();
    EXPECT_THROW(SaveSettings(), EIniFileException);
    EXPECT_TRUE(std::filesystem::is_directory(ini));
}

TEST_F(SettingsFile, LongPathsWork) {
    std::string deep = dir.Path().string();
    // Each part adds 46 characters, so six make 276, which together with the temporary folder
    // passes the 250 checked below.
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
    // IniName must keep the full long path.
    EXPECT_EQ(IniName, ini);
}

TEST_F(SettingsFile, SaveCutShortAtAnyByteLeavesTheOldOrTheNewFile) {
    WriteText(ini, "; my notes\n[KANAVA1]\nUse=1\nCount0=1000\n");
    Load();
    // before is the text as written, and after is the full result of this save; the file is then
    // put back and reloaded so that each child starts from the old file.
    const std::string before = ReadText(ini);
    Kanavat[0].Count0 = 2000;
    Kanavat[0].Temp1 = 310;
    SaveSettings();
    const std::string after = ReadText(ini);
    WriteText(ini, before);
    Load();

    // The file system refuses every byte past the limit, as a full disk does.
    for (std::size_t limit = 0; limit <= after.size(); ++limit) {
        // Each limit runs in its own child, so the file size limit and the edited globals never
        // reach the test's process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child. _exit reports the outcome without running the test framework's exit code in
            // the child.
            std::signal(SIGXFSZ, SIG_IGN);
            // Setting the soft and hard limits both to limit bytes makes the child's file writes
            // stop at that size, as on a full disk.
            rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            // The edit is repeated because the parent reloaded the old file before forking.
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
        // A reported success must leave the new text; a failure must leave the old text and no
        // temporary file.
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(now, after) << "limit " << limit;
        } else {
            EXPECT_EQ(now, before) << "limit " << limit;
            EXPECT_EQ(Temporaries(ini), std::vector<std::string>{}) << "limit " << limit;
        }
        // The save succeeds exactly when the whole new file fits: for example, limit 0 fails at
        // the first byte and limit after.size() succeeds.
        EXPECT_EQ(WEXITSTATUS(status) == 0, limit >= after.size()) << "limit " << limit;
        // The old file is written back before the next limit.
        WriteText(ini, before);
    }
}

TEST_F(SettingsFile, SaveKeepsThePermissionsOfTheFile) {
    WriteText(ini, "[KANAVA1]\nUse=1\n");
    // The save must give its new file the old file's mode, 0600, and not the default mode for new
    // files.
    ASSERT_EQ(::chmod(ini.c_str(), 0600), 0);
    Load();
    SaveSettings();
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ------------------------------------------------------------------ failed saves

constexpr uid_t Nobody = 65534;

/// Notes of the user's that a failed save must leave as they are.
const std::string Notes = "; my notes\n[KANAVA1]\nUse=1\n";

/// One way the settings file cannot be written, and what the save must say.
struct TSaveFailure {
    // name labels the case in test output.
    const char* name;
    /// Makes ini unwritable, or points it somewhere unwritable; in the test's process.
    void (*Break)(const TempDir& dir, std::string& ini);
    /// In the process that saves, just before the save (may be null). False,
    /// with why set, where the case cannot be arranged here.
    bool (*Prepare)(const std::string& ini, std::string& why);
    // code is the error expected from the failing call; call and suffix give the reason "cannot
    // <call> <ini><suffix>: <words>".
    std::errc code;
    const char* call;   ///< the call that fails, as the reason names it
    const char* suffix; ///< added to ini: the file that call was made on
    const char* words;  ///< the system's explanation of code
};

// Lets the test framework print a case by its name instead of a dump of the struct's bytes.
void PrintTo(const TSaveFailure& c, std::ostream* os) {
    *os << c.name;
}

bool LimitFileSize(const std::string&, std::string& why) {
    // A write past the limit then fails with EFBIG instead of ending the process.
    rlimit limit{};
    // Ignoring SIGXFSZ comes first, so a write past the limit returns EFBIG and does not kill the
    // process.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        why = std::string("cannot set up a file size limit: ") + std::strerror(errno);
        return false;
    }
    // Only the soft limit is lowered, to zero; any process may lower its own soft limit, and the
    // hard limit stays as it was.
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        why = std::string("setrlimit: ") + std::strerror(errno);
        return false;
    }
    return true;
}

/// Saves as an ordinary user, to whom permission bits apply: root gives the
/// folder and the file to uid 65534 and becomes that user (supplementary
/// groups, gid, uid); any other user is one already.
bool AsOrdinaryUser(const std::string& ini, std::string& why) {
    // As root the permission bits would not apply. The folder and the file are given to uid 65534
    // first, then groups, gid and uid are dropped in that order, because after setuid the process
    // could no longer change its groups or gid.
    if (::geteuid() == 0) {
        const std::string folder = ini.substr(0, ini.rfind('/'));
        if (::chown(folder.c_str(), Nobody, Nobody) != 0 ||
            ::chown(ini.c_str(), Nobody, Nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) {
            why = std::string("cannot become uid 65534: ") + std::strerror(errno);
            return false;
        }
    }
    // The case needs a file that can be read but not written: if it cannot be read, the load step
    // would be tested instead.
    if (::faccessat(AT_FDCWD, ini.c_str(), R_OK, AT_EACCESS) != 0) {
        why = std::string("the file cannot be read as this user: ") + std::strerror(errno);
        return false;
    }
    // If this user may still write the 0444 file, permissions cannot be made to fail here, so the
    // case is skipped.
    if (::faccessat(AT_FDCWD, ini.c_str(), W_OK, AT_EACCESS) == 0) {
        why = "this user may write a read-only file";
        return false;
    }
    return true;
}

void WithNotes(const TempDir&, std::string& ini) {
    WriteText(ini, Notes);
}

// MissingFolder and FileSizeLimit fail on the temporary file (create, write), so the reason names
// ini plus ".XXXXXX.tmp". PathThroughAFile and ReadOnlyFile fail on the settings file itself, so
// the reason names ini alone.
const TSaveFailure Failures[] = {
    {"MissingFolder",
     [](const TempDir& dir, std::string& ini) { ini = dir.File("missing-folder/pemla.INI"); },
     nullptr, std::errc::no_such_file_or_directory, "create", ".XXXXXX.tmp",
     "No such file or directory"},
    {"PathThroughAFile",
     [](const TempDir& dir, std::string& ini) {
         WriteText(dir.File("plain"), Notes);
         ini = dir.File("plain/pemla.INI");
     },
     nullptr, std::errc::not_a_directory, "open", "", "Not a directory"},
    {"FileSizeLimit", WithNotes, LimitFileSize, std::errc::file_too_large, "write", ".XXXXXX.tmp",
     "File too large"},
    {"ReadOnlyFile",
     [](const TempDir& dir, std::string& ini) {
         WithNotes(dir, ini);
         // A failed ASSERT only returns from this lambda; the test checks HasFatalFailure after
         // Break to stop there.
         ASSERT_EQ(::chmod(ini.c_str(), 0444), 0) << std::strerror(errno);
     },
     AsOrdinaryUser, std::errc::permission_denied, "open for writing", "", "Permission denied"},
};

/// Every entry under folder with its contents, to show that nothing changed.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    // Folders are marked and files are read whole, so any file created, removed or changed under
    // the folder shows as a difference.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        entries[entry.path().string()] =
            entry.is_directory() ? "(folder)" : ReadText(entry.path().string());
    return entries;
}

/// What a save did in a process of its own, as that process saw it.
struct TSaveResult {
    // outcome is the first line of the child's report. The other fields are filled only for
    // "failed", and changed starts true.
    std::string outcome; ///< "failed", "saved", "skip" or "other"
    std::string why;     ///< for "skip"
    int value = 0;
    std::string category;
    bool changed = true;
    std::string what;
    std::string reason;
};

/// Runs c.Prepare and a save of Kanavat (with Changed set) in a child process.
void SaveInChild(const TSaveFailure& c, const std::string& ini, TSaveResult& result) {
    int fds[2];
    // Both ends are close-on-exec and owned by UniqueFd, so they are closed on every return from
    // the parent, including failed ASSERTs.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    sys::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        std::string out;
        std::string why;
        // Prepare runs in the child, so a lowered file size limit or a dropped uid ends with the
        // child.
        if (c.Prepare && !c.Prepare(ini, why)) {
            out = "skip\n" + why;
        } else {
            Changed = true;
            try {
                SaveSettings();
                out = "saved";
            } catch (const EIniFileException& e) {
                // The report is one field per line: outcome, error value, category name, Changed
                // as 1 or 0, what(), then the reason, which is last so that it may contain
                // newlines.
                out = "failed\n" + std::to_string(e.code().value()) + "\n" +
                      e.code().category().name() + "\n" + (Changed ? "1" : "0") + "\n" + e.what() +
                      "\n" + e.reason();
            } catch (...) {
                out = "other";
            }
        }
        // Writes until the whole report has gone; a failed or empty write exits with status 1,
        // which the parent's status check then reports.
        for (std::string_view left = out; !left.empty();) {
            const ssize_t n =
                sys::RetryEintr([&] { return ::write(writeEnd.get(), left.data(), left.size()); });
            if (n <= 0) ::_exit(1);
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    writeEnd.reset(); // so that the read below ends when the child does
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            sys::RetryEintr([&] { return ::read(readEnd.get(), buffer, sizeof buffer); });
        // A failed read stops the test here, since the report would be incomplete.
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(sys::RetryEintr([&] { return ::waitpid(child, &status, 0); }), child);
    // Exit status 0 means the child wrote its whole report.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::istringstream in(got);
    std::getline(in, result.outcome);
    if (result.outcome == "skip") {
        std::getline(in, result.why);
        return;
    }
    if (result.outcome != "failed") return;
    std::string value, changed;
    std::getline(in, value);
    std::getline(in, result.category);
    std::getline(in, changed);
    std::getline(in, result.what);
    // The reason is read up to a NUL, which the report never contains, so everything left after
    // the what() line is taken.
    std::getline(in, result.reason, '\0');
    result.value = std::stoi(value);
    result.changed = changed == "1";
}

// Each parameter case gets a fresh SettingsFile fixture, with reset globals and its own folder.
class SaveFailure : public SettingsFile, public ::testing::WithParamInterface<TSaveFailure> {};

TEST_P(SaveFailure, ReportsThePathAndTheErrorAndKeepsChanged) {
    const TSaveFailure& c = GetParam();
    c.Break(dir, ini);
    // A failed ASSERT inside Break is seen here, and the test stops.
    if (HasFatalFailure()) return;
    Load();
    // The snapshot is taken after the load and before the save, so the comparison covers only what
    // the save did.
    const auto before = Snapshot(dir.Path());
    TSaveResult r;
    SaveInChild(c, ini, r);
    if (HasFatalFailure()) return;
    if (r.outcome == "skip") GTEST_SKIP() << r.why;
    ASSERT_EQ(r.outcome, "failed");
    EXPECT_EQ(r.category, std::generic_category().name());
    // The value is rebuilt under the generic category, as the category check above requires, and
    // compared with the expected errc.
    EXPECT_EQ(std::error_code(r.value, std::generic_category()), std::make_error_code(c.code));
    EXPECT_EQ(r.what, "Unable to write to " + ini);
    EXPECT_EQ(WithoutRandomName(r.reason),
              "cannot " + std::string(c.call) + " " + ini + c.suffix + ": " + c.words);
    EXPECT_TRUE(r.changed) << "the change was forgotten though not saved";
    // A failed save must leave every file in the folder as it was, with no temporary file left
    // behind.
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

// Each case is named by its name field in test output.
INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure, ::testing::ValuesIn(Failures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

/// One situation of the settings file beside the executable, and where the settings go.
struct TPlaceCase {
    const char* name;
    mode_t folderMode;
    // fileMode is the mode given to the file beside the program; xdgConfigHome and home are the
    // values passed for those variables, where "@cfg" and "@home" stand for folders under the
    // scratch folder.
    int fileMode; ///< -1: no file
    const char* xdgConfigHome;
    const char* home;
    const char* expectedFile; ///< "beside", or a path under the scratch folder's "cfg"
    bool expectedSeed;        ///< the file beside the executable seeds a first start
};

/// Runs ChooseSettingsPlace as uid 65534 (when root) in a child, for a folder
/// and file that belong to that user; returns "file\nseed" or "skip: why".
std::string PlaceAsOrdinaryUser(const TPlaceCase& c, const std::string& scratch,
                                const std::string& folder, const std::string& ini) {
    int fds[2];
    // On any setup failure the result starts with "skip:", which the caller turns into a skipped
    // test.
    if (::pipe(fds) != 0) return "skip: pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        bool ok = true;
        // As root, the scratch folder, the bin folder and any file are given to uid 65534 before
        // dropping groups, gid and uid, so permission bits apply. Any other user owns them
        // already.
        if (::getuid() == 0) {
            ok = ::chown(scratch.c_str(), Nobody, Nobody) == 0 &&
                 ::chown(folder.c_str(), Nobody, Nobody) == 0 &&
                 (c.fileMode < 0 || ::chown(ini.c_str(), Nobody, Nobody) == 0) &&
                 ::setgroups(0, nullptr) == 0 && ::setgid(Nobody) == 0 && ::setuid(Nobody) == 0;
        }
        // The folder's mode is set only after the user change, so the owner that the permission
        // check sees is the one running the choice.
        if (ok && ::chmod(folder.c_str(), c.folderMode) != 0) ok = false;
        if (!ok) {
            out = std::string("skip: cannot become uid 65534: ") + std::strerror(errno);
        } else {
            const JoyInit::TSettingsPlace p =
                JoyInit::ChooseSettingsPlace(ini, c.xdgConfigHome, c.home);
            // The report is the chosen file and the seed, one per line; the seed is empty when
            // nothing seeds a first start.
            out = p.file + "\n" + p.seed;
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder.c_str(), 0755);
    return result;
}

TEST(SettingsPlace, BesideTheProgramWhereWritableElsePerUser) {
    // The file beside the program is chosen when the folder or the file is writable. Otherwise it
    // is XDG_CONFIG_HOME/pemla/pemla.INI, or HOME/.config/pemla/pemla.INI when that variable is
    // unset or relative; a readable file beside the program then seeds it. With neither variable
    // set, the choice stays beside the program.
    const TPlaceCase cases[] = {
        {"writable folder, no file", 0755, -1, "@cfg", "/nonexistent-home", "beside", false},
        {"writable file in a read-only folder", 0555, 0644, "@cfg", "/nonexistent-home", "beside",
         false},
        {"neither: read-only folder, no file", 0555, -1, "@cfg", "/nonexistent-home",
         "@cfg/pemla/pemla.INI", false},
        {"neither, a readable file seeds", 0555, 0444, "@cfg", "/nonexistent-home",
         "@cfg/pemla/pemla.INI", true},
        {"XDG_CONFIG_HOME unset", 0555, -1, nullptr, "@home", "@home/.config/pemla/pemla.INI",
         false},
        {"XDG_CONFIG_HOME relative", 0555, 0444, "relative", "@home",
         "@home/.config/pemla/pemla.INI", true},
        {"no home at all: beside, and saves say why", 0555, -1, nullptr, nullptr, "beside", false},
    };
    for (const TPlaceCase& c : cases) {
        TempDir dir;
        const std::string folder = dir.File("bin");
        std::filesystem::create_directory(folder);
        const std::string ini = folder + "/pemla.INI";
        if (c.fileMode >= 0) {
            WriteText(ini, "[KANAVA1]\nUse=1\n");
            ::chmod(ini.c_str(), static_cast<mode_t>(c.fileMode));
        }
        // Expands "@cfg" to the scratch folder's "cfg" and "@home" to its "home"; null gives an
        // empty string.
        auto expand = [&](const char* s) -> std::string {
            if (!s) return {};
            std::string t = s;
            if (t.rfind("@cfg", 0) == 0) return dir.File("cfg") + t.substr(4);
            if (t.rfind("@home", 0) == 0) return dir.File("home") + t.substr(5);
            return t;
        };
        const std::string xdg = expand(c.xdgConfigHome), home = expand(c.home);
        TPlaceCase run = c;
        // run points into xdg and home, which outlive the call; an unset variable stays null
        // instead of becoming an empty string.
        run.xdgConfigHome = c.xdgConfigHome ? xdg.c_str() : nullptr;
        run.home = c.home ? home.c_str() : nullptr;
        const std::string result = PlaceAsOrdinaryUser(run, dir.Path().string(), folder, ini);
        // A skip ends the whole test, so the remaining cases are not run either.
        if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
        const std::string expectedFile =
            std::string(c.expectedFile) == "beside" ? ini : expand(c.expectedFile);
        EXPECT_EQ(result, expectedFile + "\n" + (c.expectedSeed ? ini : "")) << c.name;
    }
}

TEST(SettingsPlace, RootWritesBesideTheProgramEvenInAReadOnlyFolder) {
    // Root passes the write check even on a read-only folder, so the file stays beside the
    // program.
    if (::getuid() != 0) GTEST_SKIP() << "as root only: root passes the permission check";
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0555);
    const std::string ini = dir.File("pemla.INI");
    EXPECT_EQ(JoyInit::ChooseSettingsPlace(ini, "/cfg", "/home").file, ini);
}

TEST(SettingsPlace, FirstStartBeginsFromTheSeedAndSavesToTheUsersFile) {
    TempDir dir;
    const std::string seed = dir.File("pemla.INI");
    WriteText(seed, "[KANAVA2]\nUse=1\nBVakio=3500\n");
    const std::string own = dir.File("cfg/pemla/pemla.INI");
    // The user's own file does not exist yet, so the load reads the seed, while IniName becomes
    // the user's own path.
    JoyInit::LoadSettings(JoyInit::TSettingsPlace{own, seed, true});
    EXPECT_TRUE(JoyInit::Kanavat[1].Use);
    EXPECT_EQ(JoyInit::Kanavat[1].BVakio, 3500);
    EXPECT_EQ(JoyInit::IniName, own);
    JoyInit::Kanavat[1].BVakio = 3600;
    // The save must create the missing folders, with mode 0700, and write only the user's file.
    ASSERT_NO_THROW(JoyInit::SaveSettings());
    struct stat folder {};
    ASSERT_EQ(::stat(dir.File("cfg/pemla").c_str(), &folder), 0) << "the folders were not made";
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadText(seed), "[KANAVA2]\nUse=1\nBVakio=3500\n")
        << "the administrator's file changed";
    // From now on the user's own file is read, not the seed.
    JoyInit::LoadSettings(JoyInit::TSettingsPlace{own, seed, true});
    EXPECT_EQ(JoyInit::Kanavat[1].BVakio, 3600);
    // SettingsPlace is a global, so it is cleared to keep this place from reaching later tests.
    JoyInit::SettingsPlace = {};
}

} // namespace
