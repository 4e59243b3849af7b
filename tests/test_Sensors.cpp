// Tests of the hwmon sources and their reader on a small sysfs tree laid out as the kernel lays it
// out.
#include "Sensors.h"

#include "SysfsTree.h"
#include "TempDir.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Sensors::TReading;
using Sensors::TSource;
using namespace std::chrono_literals;

namespace {

/// A tree with an I²C LM75, a DS18B20, a second LM75 on another bus and a chip without a device.
struct TMachine {
    TMachine() {
        lm75 = sysfs.AddHwmon(3, "platform/i2c-0/0-0048", "lm75");
        TSysfs::SetInput(lm75, 1, "23500\n");
        ds18b20 = sysfs.AddHwmon(5, "w1_bus_master1/28-0316a2795aff", "w1_slave_temp");
        TSysfs::SetInput(ds18b20, 1, "-1250\n");
        second = sysfs.AddHwmon(10, "platform/i2c-1/1-0049", "lm75");
        TSysfs::SetInput(second, 1, "41000\n");
        acpi = sysfs.AddHwmon(0, "virtual/hwmon/hwmon0", "acpitz", false);
        // The virtual device's own folder is the hwmon: no hwmon/ below it.
        TSysfs::SetInput(acpi, 1, "27800\n");
        TSysfs::SetInput(acpi, 2, "30000\n");
        WriteText((acpi / "temp2_label").string(), "Package id 0\n");
    }
    TSysfs sysfs;
    fs::path lm75, ds18b20, second, acpi;
};

TEST(Source, ReadsTheValuesASettingsFileCanHold) {
    const TSource gamePort{};
    const TSource invalid{TSource::TKind::Invalid, {}, 0};
    const struct {
        const char* text;
        TSource want;
    } cases[] = {
        {"", gamePort},
        {"gameport", gamePort},
        {"  GamePort ", gamePort},
        {"hwmon:0-0048/temp1", {TSource::TKind::Hwmon, "0-0048", 1}},
        {"hwmon:28-0316a2795aff/temp1", {TSource::TKind::Hwmon, "28-0316a2795aff", 1}},
        {"hwmon:0000:00:18.3/temp12", {TSource::TKind::Hwmon, "0000:00:18.3", 12}},
        {" hwmon:acpitz/temp2 ", {TSource::TKind::Hwmon, "acpitz", 2}},
        {"hwmon:0-0048/temp0", invalid},
        {"hwmon:0-0048/temp01", invalid},
        {"hwmon:0-0048/temp", invalid},
        {"hwmon:0-0048/temp1x", invalid},
        {"hwmon:0-0048/in1", invalid},
        {"hwmon:/temp1", invalid},
        {"hwmon:../temp1", invalid},
        {"hwmon:a/b/temp1", invalid},
        {"HWMON:0-0048/temp1", invalid},
        {"hwmon3/temp1_input", invalid},
        {"/sys/class/hwmon/hwmon3/temp1_input", invalid},
        {"gameport2", invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sensors::ParseSource(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(Sensors::SourceName("0-0048", 1), "hwmon:0-0048/temp1");
}

TEST(Discover, NamesEachInputByItsDeviceOrElseItsChip) {
    TMachine m;
    const auto found = Sensors::Discover(m.sysfs.Root());
    std::vector<std::string> sources, chips, labels;
    for (const auto& s : found) {
        sources.push_back(s.source);
        chips.push_back(s.chip);
        labels.push_back(s.label);
        EXPECT_EQ(Sensors::ReadInput(s.path).ok, true) << s.path;
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"hwmon:0-0048/temp1", "hwmon:1-0049/temp1",
                                                 "hwmon:28-0316a2795aff/temp1",
                                                 "hwmon:acpitz/temp1", "hwmon:acpitz/temp2"}));
    EXPECT_EQ(chips,
              (std::vector<std::string>{"lm75", "lm75", "w1_slave_temp", "acpitz", "acpitz"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"", "", "", "", "Package id 0"}));

    const auto ds =
        Sensors::Find(m.sysfs.Root(), Sensors::ParseSource("hwmon:28-0316a2795aff/temp1"));
    ASSERT_TRUE(ds);
    EXPECT_EQ(Sensors::ReadInput(ds->path).millidegrees, -1250);
    EXPECT_FALSE(Sensors::Find(m.sysfs.Root(), Sensors::ParseSource("hwmon:0-0048/temp2")));
    EXPECT_FALSE(Sensors::Find(m.sysfs.Root(), Sensors::ParseSource("hwmon:lm75/temp1")))
        << "a chip with a device is known by its device only";
    EXPECT_TRUE(Sensors::Discover(m.sysfs.Root() + "/nothing-here").empty());
}

TEST(Discover, TwoDevicelessChipsOfOneNameLeaveItToTheFirst) {
    TSysfs sysfs;
    TSysfs::SetInput(sysfs.AddHwmon(2, "virtual/hwmon/hwmon2", "nvme", false), 1, "40000");
    TSysfs::SetInput(sysfs.AddHwmon(11, "virtual/hwmon/hwmon11", "nvme", false), 1, "50000");
    const auto found = Sensors::Discover(sysfs.Root());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Sensors::ReadInput(found[0].path).millidegrees, 40000);
}

TEST(ReadInput, TakesWholeMillidegreesAndNamesWhatFailed) {
    TempDir dir;
    const struct {
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {"23500\n", true, 23500}, {"-40000\n", true, -40000},  {"0", true, 0},      {"", false, 0},
        {"23.5\n", false, 0},     {"99999999999\n", false, 0}, {"abc\n", false, 0},
    };
    for (const auto& c : cases) {
        WriteText(dir.File("t"), c.text);
        const Sensors::TRead read = Sensors::ReadInput(dir.File("t"));
        EXPECT_EQ(read.ok, c.ok) << c.text;
        EXPECT_EQ(read.ok ? read.millidegrees : read.error, c.ok ? c.value : EINVAL) << c.text;
    }
    EXPECT_EQ(Sensors::ReadInput(dir.File("missing")).error, ENOENT);
    fs::create_directory(dir.File("dir"));
    EXPECT_EQ(Sensors::ReadInput(dir.File("dir")).error, EISDIR);
}

/// The reader with its troubles collected.
struct TReaderFixture {
    explicit TReaderFixture(const std::string& root)
        : reader(root, [this](int channel, const std::string& text) {
              std::lock_guard lock(mutex);
              troubles.push_back(std::to_string(channel) + ": " + text);
          }) {}
    /// What the sysfs tree holds now, as a readout shows it: the round under way may have read
    /// before the test changed the tree, so it is taken first, and the one after it is shown.
    std::array<TReading, 4> Next() {
        EXPECT_TRUE(reader.WaitRound(5s));
        reader.Readout();
        EXPECT_TRUE(reader.WaitRound(5s));
        return reader.Readout();
    }
    /// Waits until the reader is idle, so that the test may change the tree without racing it.
    void Idle() { EXPECT_TRUE(reader.WaitRound(5s)); }
    std::vector<std::string> Troubles() {
        std::lock_guard lock(mutex);
        return troubles;
    }
    std::mutex mutex;
    std::vector<std::string> troubles;
    Sensors::TReader reader;
};

TReading Value(std::int32_t m) {
    return {TReading::TKind::Value, m, false};
}
const TReading Failed{TReading::TKind::Failed, 0, false};
const TReading GamePort{};

TEST(Reader, ReadsEachSensorChannelOncePerReadout) {
    TMachine m;
    TReaderFixture f(m.sysfs.Root());
    f.reader.SetSources({"hwmon:0-0048/temp1", "", "hwmon:28-0316a2795aff/temp1", "gameport"});
    EXPECT_EQ(f.Next(), (std::array{Value(23500), GamePort, Value(-1250), GamePort}));
    f.Idle();
    TSysfs::SetInput(m.lm75, 1, "24000\n");
    EXPECT_EQ(f.Next(), (std::array{Value(24000), GamePort, Value(-1250), GamePort}));
    EXPECT_TRUE(f.Troubles().empty());

    // The two chips of one name, each by its device.
    f.reader.SetSources({"hwmon:1-0049/temp1", "hwmon:0-0048/temp1", "hwmon:acpitz/temp2", ""});
    EXPECT_EQ(f.Next(), (std::array{Value(41000), Value(24000), Value(30000), GamePort}));
}

TEST(Reader, AFailedReadIsAFailedReadingSaidOnceUntilItReadsAgain) {
    TMachine m;
    // A DS18B20 whose CRC fails gives EIO; here a folder where the input should be gives EISDIR,
    // which the reader takes the same way: the read failed.
    fs::remove(m.ds18b20 / "temp1_input");
    fs::create_directory(m.ds18b20 / "temp1_input");
    TReaderFixture f(m.sysfs.Root());
    f.reader.SetSources({"hwmon:28-0316a2795aff/temp1", "hwmon:0-0048/temp1", "", ""});
    for (int readout = 0; readout < 3; ++readout)
        EXPECT_EQ(f.Next(), (std::array{Failed, Value(23500), GamePort, GamePort}));
    ASSERT_EQ(f.Troubles().size(), 1u);
    EXPECT_EQ(f.Troubles()[0], "0: cannot read " + fs::canonical(m.ds18b20).string() +
                                   "/temp1_input (hwmon:28-0316a2795aff/temp1): Is a directory; "
                                   "check the sensor's wiring and its driver's messages (dmesg)");

    f.Idle();
    fs::remove(m.ds18b20 / "temp1_input");
    TSysfs::SetInput(m.ds18b20, 1, "19500\n");
    EXPECT_EQ(f.Next()[0], Value(19500));
    f.Idle();
    fs::remove(m.ds18b20 / "temp1_input");
    fs::create_directory(m.ds18b20 / "temp1_input");
    EXPECT_EQ(f.Next()[0], Failed);
    ASSERT_EQ(f.Troubles().size(), 3u) << "its end told at the value, and said again after it";
    EXPECT_EQ(f.Troubles()[1], "0: ");
    EXPECT_EQ(f.Troubles()[2], f.Troubles()[0]);

    // A new source ends the channel's trouble.
    f.reader.SetSources({"", "hwmon:0-0048/temp1", "", ""});
    EXPECT_EQ(f.Next()[0], GamePort);
    EXPECT_EQ(f.Troubles().back(), "0: ");
}

TEST(Reader, ASensorNotFoundOrMisnamedIsSaidOnceNamingIt) {
    TMachine m;
    TReaderFixture f(m.sysfs.Root());
    f.reader.SetSources({"hwmon:0-004a/temp1", "hwmon:0-0048", "", ""});
    EXPECT_EQ(f.Next(), (std::array{Failed, Failed, GamePort, GamePort}));
    EXPECT_EQ(f.Next(), (std::array{Failed, Failed, GamePort, GamePort}));
    EXPECT_EQ(f.Troubles(),
              (std::vector<std::string>{
                  "0: cannot find hwmon:0-004a/temp1 under " + m.sysfs.Root() +
                      "/class/hwmon: no such sensor now; check that it is connected and its "
                      "driver loaded, or choose another in \"Anturit\"",
                  "1: cannot use Source=hwmon:0-0048 of channel 2: it is neither gameport nor "
                  "hwmon:<device>/temp<K>; choose the sensor in \"Anturit\""}));
}

TEST(Reader, ASensorThatDisappearsFailsAndResumesWhenItReturnsRenumbered) {
    TMachine m;
    TReaderFixture f(m.sysfs.Root());
    f.reader.SetSources({"", "hwmon:0-0048/temp1", "", ""});
    EXPECT_EQ(f.Next()[1], Value(23500));
    f.Idle();
    m.sysfs.RemoveHwmon(3, "platform/i2c-0/0-0048");
    EXPECT_EQ(f.Next()[1], Failed);
    EXPECT_EQ(f.Next()[1], Failed);
    EXPECT_EQ(f.Troubles().size(), 1u);
    // Back as another hwmon, as the kernel numbers a device created again.
    f.Idle();
    TSysfs::SetInput(m.sysfs.AddHwmon(12, "platform/i2c-0/0-0048", "lm75"), 1, "22000\n");
    EXPECT_EQ(f.Next()[1], Value(22000));
    // Its old number taken by another chip: still read by its device.
    f.Idle();
    TSysfs::SetInput(m.sysfs.AddHwmon(3, "platform/i2c-2/2-004c", "tmp102"), 1, "90000\n");
    EXPECT_EQ(f.Next()[1], Value(22000));
}

TEST(Reader, AReadNotBackInTimeKeepsTheValueOnceThenFails) {
    TMachine m;
    TReaderFixture f(m.sysfs.Root());
    f.reader.SetSources({"hwmon:0-0048/temp1", "hwmon:1-0049/temp1", "", ""});
    EXPECT_EQ(f.Next(), (std::array{Value(23500), Value(41000), GamePort, GamePort}));

    ASSERT_TRUE(f.reader.WaitRound(5s)); // the round under way is done before the FIFO comes
    // A FIFO that nobody writes to: opening it for reading blocks, as a stuck bus does.
    const fs::path input = m.lm75 / "temp1_input";
    fs::remove(input);
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    EXPECT_EQ(f.reader.Readout()[0], Value(23500));
    EXPECT_FALSE(f.reader.WaitRound(300ms)) << "the round waits on the FIFO";
    // The one reader reads the channels in turn, so the channel after the stuck one waits too.
    const TReading kept0{TReading::TKind::Value, 23500, true},
        kept1{TReading::TKind::Value, 41000, true};
    EXPECT_EQ(f.reader.Readout(), (std::array{kept0, kept1, GamePort, GamePort}));
    EXPECT_EQ(f.reader.Readout(), (std::array{Failed, Failed, GamePort, GamePort}))
        << "not back by the next readout either";

    // A writer comes, the FIFO is replaced by a file, and the stuck read gets its text: the round
    // ends and the next one reads the file.
    {
        sys::UniqueFd writer(::open(input.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(writer);
        WriteText((m.lm75 / "next").string(), "26000\n");
        fs::rename(m.lm75 / "next", input);
        ASSERT_EQ(::write(writer.get(), "25000\n", 6), 6);
    }
    EXPECT_TRUE(f.reader.WaitRound(5s));
    EXPECT_EQ(f.reader.Readout(), (std::array{Value(26000), Value(41000), GamePort, GamePort}));
}

TEST(Reader, EndsAtOnceWhileAReadIsStuck) {
    TMachine m;
    const fs::path input = m.lm75 / "temp1_input";
    fs::remove(input);
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    {
        TReaderFixture f(m.sysfs.Root());
        f.reader.SetSources({"hwmon:0-0048/temp1", "", "", ""});
        EXPECT_FALSE(f.reader.WaitRound(100ms));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Let the reader's thread go: its open returns, it sees the end and stops telling anyone.
    sys::UniqueFd writer(::open(input.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(writer);
}

} // namespace
