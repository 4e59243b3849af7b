// Tests of the day's log and the plot's data: line format, day files, writer, reader, series, axes.
#include "History.h"
#include "TempDir.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using History::TLine;
using History::TTime;
using Kind = Measure::TReading::TKind;

// NaN marks a channel with no value: Readings turns it into an Off reading, and in a TLine's
// celsius array it stands for an empty field.
constexpr double Empty = std::numeric_limits<double>::quiet_NaN();

/// Sets TZ for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
protected:
    // tzset makes the C library's local-time functions take up the new TZ at once, so the next
    // conversion uses the zone just set.
    void SetZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the TZ captured when the fixture was built, or unsets TZ if there was none, so one
    // test's zone cannot leak into the next.
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Initialised when the fixture is constructed, which is before any SetZone call, so it holds
    // the process's TZ from before the test.
    std::optional<std::string> saved_ =
        std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

/// Seconds since the epoch of a UTC date and time.
TTime Utc(int y, int mo, int d, int h, int mi, int s = 0) {
    // Zero-initialised, so any field not set below starts at 0. timegm reads the fields as UTC
    // whatever TZ says, so the expected times do not move with the zone a test sets.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return ::timegm(&tm);
}

std::array<Measure::TReading, 4> Readings(double c1, double c2 = Empty, double c3 = Empty,
                                          double c4 = Empty) {
    // The defaults make Readings(20, 21) two Value readings followed by two Off ones. Any NaN
    // argument becomes Off with a zero value, never a Value holding NaN.
    std::array<Measure::TReading, 4> r{};
    const double values[4] = {c1, c2, c3, c4};
    for (int i = 0; i < 4; ++i)
        r[i] = std::isnan(values[i]) ? Measure::TReading{Kind::Off, 0}
                                     : Measure::TReading{Kind::Value, values[i]};
    return r;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, and a final newline adds no empty entry, so a header plus three
    // lines gives four strings.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- the line

TEST_F(ZoneTest, LinesAreWrittenAsGolden) {
    struct Case {
        const char* zone;
        TTime time;
        std::array<Measure::TReading, 4> readings;
        const char* line;
    };
    // Each case gives a moment, the zone it is shown in and the expected line: local time with
    // that zone's offset, then four fields with one decimal. Values round as 19.04 to 19.0, -3.06
    // to -3.1 and 104.96 to 105.0. Off, Failed and Unknown all give an empty field, and 1e15 does
    // too. The -03:30 offset turns 12:00 UTC into 08:30.
    const Case cases[] = {
        {"Europe/Helsinki",
         Utc(2026, 12, 15, 6, 1),
         {{{Kind::Value, 21.5}, {Kind::Value, 19.04}, {Kind::Value, -3.06}, {Kind::Value, 104.96}}},
         "2026-12-15T08:01:00+02:00,21.5,19.0,-3.1,105.0"},
        {"Europe/Helsinki",
         Utc(2026, 7, 1, 9, 0),
         {{{Kind::Value, 25}, {Kind::Off, 0}, {Kind::Failed, 0}, {Kind::Unknown, 0}}},
         "2026-07-01T12:00:00+03:00,25.0,,,"},
        // The sign follows the rounded digits: no "-0.0".
        {"UTC",
         Utc(2026, 1, 2, 3, 4, 5),
         {{{Kind::Off, 0}, {Kind::Value, -0.04}, {Kind::Value, -0.05}, {Kind::Value, 0.04}}},
         "2026-01-02T03:04:05+00:00,,0.0,-0.1,0.0"},
        {"America/St_Johns",
         Utc(2026, 12, 15, 12, 0),
         {{{Kind::Value, -40}, {Kind::Off, 0}, {Kind::Off, 0}, {Kind::Value, 1000.25}}},
         "2026-12-15T08:30:00-03:30,-40.0,,,1000.3"},
        // Halves away from zero, as the window rounds.
        {"UTC",
         Utc(2026, 1, 1, 0, 0),
         {{{Kind::Value, 22.25}, {Kind::Value, -22.25}, {Kind::Value, -0.05}, {Kind::Value, 1e15}}},
         "2026-01-01T00:00:00+00:00,22.3,-22.3,-0.1,"},
        // A temperature that is no number is an empty field too.
        {"UTC",
         Utc(2026, 1, 1, 0, 0),
         {{{Kind::Value, std::numeric_limits<double>::infinity()},
           {Kind::Value, Empty},
           {Kind::Off, 0},
           {Kind::Off, 0}}},
         "2026-01-01T00:00:00+00:00,,,,"},
    };
    for (const Case& c : cases) {
        SetZone(c.zone);
        // The zone must be set before LineOf, because the offset written comes from the zone in
        // force. FormatLine ends the line with a newline.
        EXPECT_EQ(History::FormatLine(History::LineOf(c.time, c.readings)),
                  std::string(c.line) + "\n")
            << c.zone;
    }
}

TEST(HistoryLine, ParsesWhatItWritesAndRefusesTheRest) {
    // Parsing takes the offset back out: 08:01 at +02:00 is 06:01 UTC. Empty fields come back as
    // NaN.
    const std::optional<TLine> line = History::ParseLine("2026-12-15T08:01:00+02:00,21.5,,-3.0,");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->time, Utc(2026, 12, 15, 6, 1));
    EXPECT_EQ(line->celsius[0], 21.5);
    EXPECT_TRUE(std::isnan(line->celsius[1]));
    EXPECT_EQ(line->celsius[2], -3.0);
    EXPECT_TRUE(std::isnan(line->celsius[3]));
    // Another offset, or UTC's Z, names the same moment.
    EXPECT_EQ(History::ParseLine("2026-12-15T09:31:00+03:30,,,,")->time, Utc(2026, 12, 15, 6, 1));
    EXPECT_EQ(History::ParseLine("2026-12-15T06:01:00Z,1,2,3,4")->celsius[3], 4.0);
    // The last days of months and of leap years, across the century rules.
    for (const auto& [text, time] :
         {std::pair{"2028-02-29T12:00:00Z,,,,", Utc(2028, 2, 29, 12, 0)},
          std::pair{"2000-02-29T12:00:00Z,,,,", Utc(2000, 2, 29, 12, 0)},
          std::pair{"2026-04-30T23:59:59Z,,,,", Utc(2026, 4, 30, 23, 59, 59)},
          std::pair{"2026-12-31T23:59:59Z,,,,", Utc(2026, 12, 31, 23, 59, 59)}}) {
        const std::optional<TLine> parsed = History::ParseLine(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->time, time) << text;
    }

    // Refused are the header, every field count but five, a time without T or offset, impossible
    // dates and hours, and values that are not plain decimals with a dot. This includes the words
    // nan and inf and a leading space.
    const char* refused[] = {
        "time,kanava1,kanava2,kanava3,kanava4",
        "",
        "2026-12-15T08:01:00+02:00,21.5,,-3.0",   // four fields
        "2026-12-15T08:01:00+02:00,21.5,,-3.0,,", // six
        "2026-12-15T08:01:00,21.5,,,",            // no offset
        "2026-12-15 08:01:00+02:00,21.5,,,",      // no T
        "2026-02-29T08:01:00+02:00,21.5,,,",      // not a leap year
        "2100-02-29T08:01:00+02:00,21.5,,,",      // nor is a century unless it divides by 400
        "2026-04-31T08:01:00+02:00,21.5,,,",      // April has 30 days
        "2026-13-01T08:01:00+02:00,21.5,,,",      // no such month
        "2026-00-10T08:01:00+02:00,21.5,,,",      //
        "2026-12-00T08:01:00+02:00,21.5,,,",      // no such day
        "2026-12-15T24:00:00+02:00,21.5,,,",      // no such hour
        "2026-12-15T08:01:00+02:00,21,5,,,",      // a decimal comma
        "2026-12-15T08:01:00+02:00,21.5x,,,",     // trailing junk
        "2026-12-15T08:01:00+02:00,nan,,,",       // no number
        "2026-12-15T08:01:00+02:00,inf,,,",       //
        "2026-12-15T08:01:00+02:00, 21.5,,,",     // a space
        "2026-12-15T08:01:00+02:00,2",            // a line cut short
    };
    for (const char* text : refused)
        EXPECT_FALSE(History::ParseLine(text)) << text;
}

TEST(HistoryLine, TornLastLineAndJunkAreSkippedWhenRead) {
    // The text holds the header, a junk line, a line ended by CRLF, and a last line with no
    // newline.
    const std::string text = std::string(History::Header) + "2026-12-15T08:01:00+02:00,21.5,,,\n"
                                                            "garbage\n"
                                                            "2026-12-15T08:02:00+02:00,21.6,,,\r\n"
                                                            "2026-12-15T08:03:00+02:00,21";
    // Only the two good lines come back. The header and the junk are skipped, the line ending in
    // \r is still read, and the torn tail is dropped.
    const std::vector<TLine> lines = History::ParseLog(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].celsius[0], 21.5);
    EXPECT_EQ(lines[1].celsius[0], 21.6);
    EXPECT_EQ(lines[1].time, Utc(2026, 12, 15, 6, 2));
    // A whole last line is read, a last line without its newline is not even when it parses.
    EXPECT_EQ(History::ParseLog("2026-12-15T08:01:00+02:00,21.5,,,\n").size(), 1u);
    // Without its newline, even a line that would parse counts as torn and is dropped.
    EXPECT_EQ(History::ParseLog("2026-12-15T08:01:00+02:00,21.5,,,").size(), 0u);
}

// ---------------------------------------------------------------- where

TEST_F(ZoneTest, LogFolderAndDayFileFollowXdgAndTheLocalDate) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* folder;
    };
    // An absolute XDG value gets pemla/log appended to it. Otherwise the home folder's
    // .local/share is used. With no home, or a relative one, the folder is empty.
    const Case cases[] = {
        {"/data", "/home/u", "/data/pemla/log"},
        {nullptr, "/home/u", "/home/u/.local/share/pemla/log"},
        {"", "/home/u", "/home/u/.local/share/pemla/log"},
        {"relative/data", "/home/u", "/home/u/.local/share/pemla/log"},
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(History::LogFolder(c.xdg, c.home), c.folder)
            << (c.xdg ? c.xdg : "unset") << " " << (c.home ? c.home : "unset");
    SetZone("Europe/Helsinki");
    // 23:30 UTC is already the next day in Helsinki.
    EXPECT_EQ(History::DayFile("/l", Utc(2026, 12, 15, 21, 59)), "/l/2026-12-15.csv");
    EXPECT_EQ(History::DayFile("/l", Utc(2026, 12, 15, 22, 0)), "/l/2026-12-16.csv");
}

// ---------------------------------------------------------------- the writer

/// A log in a scratch folder on a clock the test turns.
class LogTest : public ZoneTest {
protected:
    std::unique_ptr<History::TLog> MakeLog(TTime start, std::string folder = {}) {
        // The clock is set before the log is built, because the log reads the time only through
        // this lambda. The lambdas capture this, so the log must not outlive the fixture. Each
        // trouble message is collected. An empty folder argument means logFolder.
        now = start;
        return std::make_unique<History::TLog>(
            History::TLog::TConfig{folder.empty() ? logFolder : folder, [this] { return now; },
                                   [this](const std::string& text) { troubles.push_back(text); }});
    }
    /// Readouts 1.6 s apart until the clock reaches end; returns the lines written.
    int RunUntil(History::TLog& log, TTime end, double celsius = 20) {
        int written = 0;
        const double start = static_cast<double>(now);
        // Readouts come every 1.6 s from the clock's value until end is reached. From second 0
        // they fall at 0, 1.6, 3.2, 4.8 and 6.4 s.
        for (int k = 0; start + k * 1.6 < static_cast<double>(end); ++k) {
            // Flooring to whole seconds gives times 0, 1, 3, 4 and 6 s, so some seconds have no
            // readout.
            now = static_cast<TTime>(std::floor(start + k * 1.6));
            written += log.Readout(Readings(celsius, celsius + 1));
        }
        // Leaving the clock at end means the next run, or the next log, starts where this one
        // stopped.
        now = end;
        return written;
    }

    TempDir dir;
    // Members are built in declaration order, so dir exists before logFolder names a path inside
    // it. The log folder itself is not created here.
    std::string logFolder = dir.File("data/pemla/log");
    TTime now = 0;
    std::vector<std::string> troubles;
};

TEST_F(LogTest, OneLineAMinuteAtTheFirstReadoutAfterIt) {
    SetZone("Europe/Helsinki");
    // The run goes from 07:59:30 to 08:02:50 Helsinki time. Three minutes start in that stretch,
    // and each gets one line, stamped with the whole minute rather than the readout's second.
    auto log = MakeLog(Utc(2026, 12, 15, 5, 59, 30));
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 2, 50)), 3);
    const std::string file = logFolder + "/2026-12-15.csv";
    // The file takes its name from the local date and begins with the header.
    EXPECT_EQ(ReadText(file), "time,kanava1,kanava2,kanava3,kanava4\n"
                              "2026-12-15T08:00:00+02:00,20.0,21.0,,\n"
                              "2026-12-15T08:01:00+02:00,20.0,21.0,,\n"
                              "2026-12-15T08:02:00+02:00,20.0,21.0,,\n");
    EXPECT_EQ(log->LinesWritten(), 3u);
    EXPECT_TRUE(troubles.empty());
    // The folders were made private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(logFolder.c_str(), &st), 0);
    // The mask keeps only the permission bits, dropping the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second run appends to the same file without a second header.
    auto again = MakeLog(Utc(2026, 12, 15, 6, 3, 30));
    // A new log over the same folder, as after a restart, appends to the file. Only the minute
    // 08:04 begins between 08:03:30 and 08:04:10, so the file ends with the header and four lines.
    EXPECT_EQ(RunUntil(*again, Utc(2026, 12, 15, 6, 4, 10), 22), 1);
    const std::vector<std::string> lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "2026-12-15T08:04:00+02:00,22.0,23.0,,");
}

TEST_F(LogTest, OffWritesNothingAndOnWaitsForTheNextFullMinute) {
    SetZone("UTC");
    auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
    log->SetEnabled(false);
    // While the log is off, not even the folder is made.
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 3, 30)), 0);
    EXPECT_FALSE(std::filesystem::exists(logFolder));
    log->SetEnabled(true);
    // The log is turned on at 06:03:30, but the minute 06:03 has already begun, so nothing is
    // written before 06:04:00.
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 3, 59)), 0);
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 4, 5)), 1);
    EXPECT_EQ(Lines(ReadText(logFolder + "/2026-12-15.csv")).back(),
              "2026-12-15T06:04:00+00:00,20.0,21.0,,");
}

// A readout comes each minute, one second past it, for 49 hours from 30 s before local midnight.
// That covers the day before the change, the change day and part of the next. The day before has
// 24·60 lines. The spring change day has 23·60, since the wall clock skips an hour, and the autumn
// one has 25·60, since an hour repeats.
TEST_F(LogTest, EachLocalDayHasItsFileAlsoAcrossDaylightSavingChanges) {
    SetZone("Europe/Helsinki");
    // Two days around each change, one readout a second after every minute.
    struct Case {
        TTime start;           // local midnight before the change day
        const char* dayBefore; // its file
        const char* changeDay;
        std::size_t changeDayLines; // the header and one line a minute
        const char* aroundChange[2];
    };
    const Case cases[] = {
        {Utc(2026, 3, 27, 22, 0),
         "2026-03-28.csv",
         "2026-03-29.csv",
         1 + 23 * 60,
         {"2026-03-29T02:59:00+02:00", "2026-03-29T04:00:00+03:00"}},
        {Utc(2026, 10, 23, 21, 0),
         "2026-10-24.csv",
         "2026-10-25.csv",
         1 + 25 * 60,
         {"2026-10-25T03:59:00+03:00", "2026-10-25T03:00:00+02:00"}},
    };
    for (const Case& c : cases) {
        auto log = MakeLog(c.start - 30);
        for (TTime minute = 0; minute < 49 * 60; ++minute) {
            // Each readout is the first after its minute, so every readout writes exactly one
            // line.
            now = c.start + minute * 60 + 1;
            ASSERT_TRUE(log->Readout(Readings(minute % 100)));
        }
        const std::vector<std::string> before = Lines(ReadText(logFolder + "/" + c.dayBefore));
        ASSERT_EQ(before.size(), 1u + 24 * 60) << c.dayBefore;
        // Constructing the string with a length of 10 keeps only the date part of the file name.
        EXPECT_EQ(before[1].substr(0, 19), std::string(c.dayBefore, 10) + "T00:00:00");
        EXPECT_EQ(before.back().substr(0, 19), std::string(c.dayBefore, 10) + "T23:59:00");
        const std::vector<std::string> change = Lines(ReadText(logFolder + "/" + c.changeDay));
        ASSERT_EQ(change.size(), c.changeDayLines) << c.changeDay;
        // The header is compared without its trailing newline, because Lines strips newlines.
        EXPECT_EQ(change[0], History::Header.substr(0, History::Header.size() - 1));
        EXPECT_EQ(change[1].substr(0, 19), std::string(c.changeDay, 10) + "T00:00:00");
        // The change itself: the next minute in UTC, an hour apart on the wall clock.
        const auto at = std::find_if(change.begin(), change.end(), [&](const std::string& l) {
            return l.starts_with(c.aroundChange[0]);
        });
        ASSERT_NE(at, change.end()) << c.aroundChange[0];
        ASSERT_NE(at + 1, change.end());
        EXPECT_TRUE((at + 1)->starts_with(c.aroundChange[1])) << *(at + 1);
        // Read back: every minute once, in order.
        const std::vector<TLine> read = History::ReadLog(logFolder, c.start, c.start + 49 * 3600);
        ASSERT_EQ(read.size(), 49u * 60);
        for (std::size_t i = 0; i < read.size(); ++i)
            ASSERT_EQ(read[i].time, c.start + static_cast<TTime>(i) * 60) << i;
        // Removing the folder makes the next case start without any folder or files.
        std::filesystem::remove_all(logFolder);
    }
}

TEST_F(LogTest, ALineCutShortByACrashIsEndedAndReadPast) {
    SetZone("UTC");
    std::filesystem::create_directories(logFolder);
    // The file ends in a torn line, "…,2" with no newline, as a crash mid-write would leave it.
    WriteText(logFolder + "/2026-12-15.csv", std::string(History::Header) +
                                                 "2026-12-15T06:00:00+00:00,20.0,,,\n"
                                                 "2026-12-15T06:01:00+00:00,2");
    auto log = MakeLog(Utc(2026, 12, 15, 6, 1, 30));
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 2, 10), 25), 1);
    // Before appending, the writer ends the torn line with a newline, so the new line starts on
    // its own line. The torn fragment stays in the file.
    EXPECT_EQ(ReadText(logFolder + "/2026-12-15.csv"),
              std::string(History::Header) + "2026-12-15T06:00:00+00:00,20.0,,,\n"
                                             "2026-12-15T06:01:00+00:00,2\n"
                                             "2026-12-15T06:02:00+00:00,25.0,26.0,,\n");
    const std::vector<TLine> read =
        History::ReadLog(logFolder, Utc(2026, 12, 15, 0, 0), Utc(2026, 12, 16, 0, 0));
    // The fragment does not parse, so reading skips it and only the two whole lines remain.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].celsius[0], 20.0);
    EXPECT_EQ(read[1].celsius[0], 25.0);
    // Only the lines in the range are read.
    EXPECT_EQ(History::ReadLog(logFolder, Utc(2026, 12, 15, 6, 1), Utc(2026, 12, 15, 7, 0)).size(),
              1u);
}

TEST_F(LogTest, LiveReadoutsAreThoseSinceTheLastLoggedOneAndBounded) {
    SetZone("UTC");
    auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
    // With the log off, readouts every 1.6 s for nearly ten minutes fill the live buffer. Live
    // keeps only the newest RecentSize of them, oldest first.
    log->SetEnabled(false);
    RunUntil(*log, Utc(2026, 12, 15, 6, 10, 0));
    std::vector<TLine> live = log->Live();
    ASSERT_EQ(live.size(), History::RecentSize);
    // The last readout is at 569.6 s after the start, which floors to 06:09:59.
    EXPECT_EQ(live.back().time, Utc(2026, 12, 15, 6, 9, 59));
    EXPECT_LT(live.front().time, live.back().time);
    log->SetEnabled(true);
    RunUntil(*log, Utc(2026, 12, 15, 6, 11, 5));
    // After the log is turned on at 06:10:00, the next full minute is 06:11. LastLogged holds that
    // line with its whole-minute time, and Live drops every readout up to and including it.
    ASSERT_TRUE(log->LastLogged());
    EXPECT_EQ(log->LastLogged()->time, Utc(2026, 12, 15, 6, 11));
    live = log->Live();
    // The readout at 06:11:00.8 was logged; those at 06:11:02.4 and 06:11:04 followed.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].time, Utc(2026, 12, 15, 6, 11, 2));
}

// A folder that cannot be written: said once, the program runs on, and writing resumes when the
// folder is fixed.
TEST_F(LogTest, UnwritableFolderIsSaidOnceAndTheLogResumesWhenFixed) {
    SetZone("UTC");
    // A file where a folder should be: no user, not even root, can make the folder.
    WriteText(dir.File("data"), "not a folder");
    auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 5, 10)), 0);
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_EQ(troubles[0], "cannot create " + dir.File("data") +
                               "/pemla: Not a directory; Pemla runs on without its log: make the "
                               "folder writable, or turn the log off (File, \"Tallenna loki\")");
    // Trouble reports the current message, the same text that was passed to the callback.
    EXPECT_EQ(log->Trouble(), troubles[0]);
    // Once the file is gone, the next minute can make the folders and write. Trouble then clears,
    // and no further message is sent.
    std::filesystem::remove(dir.File("data"));
    EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 6, 10)), 1);
    EXPECT_TRUE(log->Trouble().empty());
    EXPECT_EQ(troubles.size(), 1u);
}

TEST_F(LogTest, ReadOnlyFolderIsSaidOnceAsAnotherUser) {
    SetZone("UTC");
    std::filesystem::create_directories(logFolder);
    // The log folder is read-only, while the scratch folder is opened to all so another user can
    // reach into it.
    ASSERT_EQ(::chmod(logFolder.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child does the logging and reports "lines written, troubles" and then the first message
    // through the pipe. Exit codes 90 and 91 mark a failed drop of privileges or a short write.
    // _exit ends the child without running destructors or exit handlers on its copy of the
    // process.
    if (child == 0) {
        ::close(fds[0]);
        // Root passes every permission check: the log runs as nobody.
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(90);
        auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
        const int written = RunUntil(*log, Utc(2026, 12, 15, 6, 5, 10));
        std::string report = std::to_string(written) + " " + std::to_string(troubles.size()) +
                             "\n" + (troubles.empty() ? "" : troubles[0]);
        if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size()))
            ::_exit(91);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    // read returns 0 only when every write end is closed. The parent closed its own copy of the
    // write end above, so the loop ends when the child exits.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // A normal exit with status 0 shows the child got through both its setup and its report.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The folder exists but cannot be written, so the failure comes from opening the day file,
    // with EACCES. It is reported once over five minutes.
    EXPECT_EQ(report, "0 1\ncannot open " + logFolder +
                          "/2026-12-15.csv: Permission denied; Pemla runs on without its log: "
                          "make the folder writable, or turn the log off (File, \"Tallenna "
                          "loki\")");
}

// After the first line, each case disturbs the file. The next line must go to whatever the day's
// name points to by then. If the file or the folder was removed, a new file with a header is made.
// After a rename over it, the new file's content is kept and appended to. No trouble is reported
// in any case.
TEST_F(LogTest, ALineGoesToTheFileTheDaysNameLeadsToAfterItIsRemovedOrReplaced) {
    SetZone("UTC");
    const std::string file = logFolder + "/2026-12-15.csv";
    const std::string header(History::Header);
    struct TCase {
        const char* name;
        void (*Upset)(const std::string& folder, const std::string& file);
        std::string before; ///< what the name holds before the next line
    };
    const TCase cases[] = {
        {"file deleted",
         [](const std::string&, const std::string& f) { std::filesystem::remove(f); }, ""},
        {"folder removed",
         [](const std::string& folder, const std::string&) {
             // This removes the whole pemla folder above log, so the writer has to make both
             // levels again.
             std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
         },
         ""},
        {"replaced by a rename",
         [](const std::string&, const std::string& f) {
             // As a sync tool does: a copy of its own, renamed over the file.
             WriteText(f + ".sync", ReadText(f) + "2026-12-15T05:00:00+00:00,1.0,,,\n");
             std::filesystem::rename(f + ".sync", f);
         },
         "kept"},
    };
    for (const TCase& c : cases) {
        // Each case starts with no data folder at all.
        std::filesystem::remove_all(dir.File("data"));
        auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
        ASSERT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 1, 10)), 1) << c.name;
        const std::string first = ReadText(file);
        ASSERT_EQ(first, header + "2026-12-15T06:01:00+00:00,20.0,21.0,,\n") << c.name;
        c.Upset(logFolder, file);
        // When the file is gone, kept is empty and the expected text becomes a fresh header plus
        // the new line.
        const std::string kept = std::filesystem::exists(file) ? ReadText(file) : std::string();
        EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 2, 10), 22), 1) << c.name;
        const std::string line = "2026-12-15T06:02:00+00:00,22.0,23.0,,\n";
        EXPECT_EQ(ReadText(file), (kept.empty() ? header : kept) + line) << c.name;
        EXPECT_TRUE(troubles.empty()) << c.name << ": " << (troubles.empty() ? "" : troubles[0]);
    }
}

/// Runs call on a thread and gives it 5 s; where it is still blocked then (in the open of
/// the named pipe fifo), opens and closes the pipe's other end to free it, and fails.
template <typename Call> void WithinFiveSeconds(const std::string& fifo, Call call) {
    // The promise is set only after call returns, so the future shows whether call finished. The
    // lambda captures locals by reference, so the thread must be joined before this function
    // returns.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        call();
        done.set_value();
    });
    const bool inTime = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Every 50 ms this opens the FIFO for reading and writing without blocking, then closes it.
    // That gives the blocked open a partner, so call can return and the thread can be joined.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (other >= 0) ::close(other);
    }
    thread.join();
    EXPECT_TRUE(inTime) << "blocked in the named pipe " << fifo;
}

TEST_F(LogTest, ANamedPipeNamedLikeADaysFileIsRefusedWithoutWaiting) {
    SetZone("UTC");
    std::filesystem::create_directories(logFolder);
    const std::string fifo = logFolder + "/2026-12-15.csv";
    // The FIFO takes the name of the 15th's day file, while the 14th has a real file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteText(logFolder + "/2026-12-14.csv",
              std::string(History::Header) + "2026-12-14T23:59:00+00:00,5.0,,,\n");
    std::vector<TLine> read;
    std::vector<std::string> readTroubles;
    WithinFiveSeconds(fifo, [&] {
        // ReadLog must not hang on the FIFO. It reports it in readTroubles and still reads the
        // 14th.
        read = History::ReadLog(logFolder, Utc(2026, 12, 14, 12, 0), Utc(2026, 12, 15, 12, 0),
                                &readTroubles);
    });
    ASSERT_EQ(read.size(), 1u) << "the readable day is read all the same";
    EXPECT_EQ(read[0].celsius[0], 5.0);
    EXPECT_EQ(readTroubles, std::vector<std::string>{"cannot read " + fifo +
                                                     ": it is a named pipe (FIFO), not a regular "
                                                     "file; the day is left out"});
    auto log = MakeLog(Utc(2026, 12, 15, 6, 0, 30));
    // The writer must also refuse the FIFO instead of opening it, so no line is written and one
    // trouble is reported.
    WithinFiveSeconds(fifo, [&] { EXPECT_EQ(RunUntil(*log, Utc(2026, 12, 15, 6, 1, 10)), 0); });
    ASSERT_EQ(troubles.size(), 1u);
    // Only the text before the first ';' is compared; the advice that follows is already checked
    // by an earlier test.
    EXPECT_EQ(troubles[0].substr(0, troubles[0].find(';')),
              "cannot write " + fifo + ": it is a named pipe (FIFO), not a regular file");
}

TEST_F(LogTest, ADayFileTooLargeIsLeftOutUnread) {
    SetZone("UTC");
    std::filesystem::create_directories(logFolder);
    const std::string file = logFolder + "/2026-12-15.csv";
    WriteText(file, std::string(History::Header) + "2026-12-15T06:00:00+00:00,5.0,,,\n");
    // One byte over MaxDayFileSize is enough to have the file left out, even though its first line
    // is valid.
    std::filesystem::resize_file(file, History::MaxDayFileSize + 1); // sparse: costs no disk
    std::vector<std::string> readTroubles;
    EXPECT_TRUE(History::ReadLog(logFolder, Utc(2026, 12, 15, 0, 0), Utc(2026, 12, 15, 12, 0),
                                 &readTroubles)
                    .empty());
    EXPECT_EQ(readTroubles, std::vector<std::string>{"cannot read " + file +
                                                     ": it is larger than 16 MiB; the day is left "
                                                     "out"});
}

// ---------------------------------------------------------------- the plot's data

/// A channel's points as "time:value", "~" for a break, times from t0.
std::string Render(const std::vector<History::TPoint>& points, TTime t0) {
    // Points are separated by spaces and shown relative to t0. A NaN point prints as "~". The
    // stream's default format prints 20 and 24.5 with no trailing zeros.
    std::string text;
    for (const History::TPoint& p : points) {
        if (!text.empty()) text += ' ';
        if (std::isnan(p.celsius)) {
            text += '~';
            continue;
        }
        std::ostringstream s;
        s << (p.time - t0) << ':' << p.celsius;
        text += s.str();
    }
    return text;
}

// Lines come first, then live readouts after the last line's time. Consecutive NaNs in a channel
// make one break, and so does the ten-minute gap, as in channel 1. A channel with no values,
// channel 3, is empty. Breaks at either end of the range are not drawn, as channel 4's "60:6"
// shows.
TEST(HistorySeries, LogsThenLiveReadoutsWithBreaksWhereAChannelHadNoValue) {
    const TTime t0 = Utc(2026, 12, 15, 6, 0);
    const std::vector<TLine> logged = {
        {t0 + 0, {20, 10, Empty, 5}},
        {t0 + 60, {21, Empty, Empty, 6}},   // channel 2 failed
        {t0 + 120, {22, 12, Empty, Empty}}, // channel 4 off from here
        {t0 + 180, {23, 13, Empty, Empty}},
        // Pemla did not run for ten minutes.
        {t0 + 780, {24, 14, Empty, Empty}},
    };
    // The live readout at t0+780 has the same time as the last line, so it is left out while lines
    // exist. The two after it are drawn.
    const std::vector<TLine> live = {
        {t0 + 780, {99, 99, 99, 99}}, // the readout that was logged: not drawn twice
        {t0 + 782, {24.5, Empty, Empty, Empty}},
        {t0 + 784, {25, 15, Empty, 8}},
    };
    struct Case {
        TTime from, to;
        std::array<const char*, 4> expected;
    };
    const Case cases[] = {
        {t0,
         t0 + 3600,
         {"0:20 60:21 120:22 180:23 ~ 780:24 782:24.5 784:25",
          "0:10 ~ 120:12 180:13 ~ 780:14 ~ 784:15", "", "0:5 60:6 ~ 784:8"}},
        // The range cuts both ends.
        {t0 + 60,
         t0 + 782,
         {"60:21 120:22 180:23 ~ 780:24 782:24.5", "120:12 180:13 ~ 780:14", "", "60:6"}},
    };
    for (const Case& c : cases) {
        const History::TSeries series = History::BuildSeries(logged, live, c.from, c.to);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(Render(series[ch], t0), c.expected[ch]) << "channel " << ch + 1;
    }
    // Without a log, the live readouts alone.
    const History::TSeries alone = History::BuildSeries({}, live, t0, t0 + 3600);
    // Without lines, the readout at t0+780 is the first point and is drawn.
    EXPECT_EQ(Render(alone[0], t0), "780:99 782:24.5 784:25");
    EXPECT_EQ(Render(alone[1], t0), "780:99 ~ 784:15");
}

TEST(HistorySeries, ThinningKeepsEachColumnsExtremesAndEveryBreak) {
    // Two columns of 100 s over [0, 200); a break in the second.
    std::vector<History::TPoint> points;
    // In the first column every value is 1 except -5 at 30 s and 9 at 60 s.
    for (TTime t = 0; t < 100; t += 10)
        points.push_back({t, t == 30 ? -5.0 : t == 60 ? 9.0 : 1.0});
    points.push_back({100, 2});
    points.push_back({110, 7});
    points.push_back({120, Empty});
    points.push_back({130, 3});
    points.push_back({140, 0});
    points.push_back({150, 4});
    // With two columns, the first keeps its first, smallest, largest and last points in time
    // order. The second keeps all six: first, largest, the break, the point after the break,
    // smallest and last.
    EXPECT_EQ(Render(History::Thin(points, 0, 200, 2), 0),
              "0:1 30:-5 60:9 90:1 100:2 110:7 ~ 130:3 140:0 150:4");
    // Few points: as they are.
    EXPECT_EQ(Render(History::Thin(points, 0, 200, 100), 0), Render(points, 0));
}

TEST_F(ZoneTest, TimeMarksFollowTheLocalWallClock) {
    SetZone("Europe/Helsinki");
    // Joins the tick labels with spaces.
    const auto labels = [](History::TSpan span, TTime from, TTime to) {
        std::string text;
        for (const History::TTick& t : History::TimeTicks(span, from, to))
            text += (text.empty() ? "" : " ") + t.label;
        return text;
    };
    // An hour across midnight; 10-minute marks.
    EXPECT_EQ(labels(History::TSpan::Hour, Utc(2026, 12, 15, 21, 35), Utc(2026, 12, 15, 22, 35)),
              "23:40 23:50 00:00 00:10 00:20 00:30");
    // The autumn change repeats 03:00 to 03:59: its marks come twice, an hour apart.
    EXPECT_EQ(labels(History::TSpan::Hour, Utc(2026, 10, 25, 0, 0), Utc(2026, 10, 25, 1, 25)),
              "03:00 03:10 03:20 03:30 03:40 03:50 03:00 03:10 03:20");
    // The spring change skips 03:00 to 03:59.
    EXPECT_EQ(labels(History::TSpan::Day, Utc(2026, 3, 28, 21, 30), Utc(2026, 3, 29, 8, 0)),
              "29.3. 06:00 09:00");
    EXPECT_EQ(labels(History::TSpan::Day, Utc(2026, 12, 15, 7, 0), Utc(2026, 12, 16, 7, 0)),
              "09:00 12:00 15:00 18:00 21:00 16.12. 03:00 06:00 09:00");
    // The week span has one mark per local midnight, each labelled with its day and date.
    EXPECT_EQ(labels(History::TSpan::Week, Utc(2026, 12, 15, 7, 0), Utc(2026, 12, 22, 7, 0)),
              "ke 16.12. to 17.12. pe 18.12. la 19.12. su 20.12. ma 21.12. ti 22.12.");
    // Each mark is at its wall-clock time.
    const std::vector<History::TTick> week =
        History::TimeTicks(History::TSpan::Week, Utc(2026, 3, 25, 12, 0), Utc(2026, 4, 1, 12, 0));
    ASSERT_EQ(week.size(), 7u);
    // Midnight of the 29th at +02:00 is 22:00 UTC on the 28th, and midnight of the 30th at +03:00
    // is 21:00 UTC on the 29th, so these marks are 23 hours apart.
    EXPECT_EQ(week[3].at, Utc(2026, 3, 28, 22, 0)); // 29.3. 00:00 +02:00
    EXPECT_EQ(week[4].at, Utc(2026, 3, 29, 21, 0)); // 30.3. 00:00 +03:00
}

// A log younger than the span fills the plot from its first value, but an hour at least.
TEST(HistoryAxis, ThePlotStartsAtTheSpanOrAtAYoungerLogsFirstValue) {
    using History::TSpan;
    constexpr History::TTime to = 1'797'000'000, hour = 3600, day = 86400;
    struct Case {
        TSpan span;
        std::optional<History::TTime> oldest;
        History::TTime from;
    };
    // Every case fits from = max(to − span, min(oldest, to − hour)), with to − hour when there is
    // no log. A Day span with oldest at to − 600 gives min(to − 600, to − hour) = to − hour, and
    // max with to − day leaves to − hour.
    const Case cases[] = {
        {TSpan::Day, std::nullopt, to - hour},      // nothing yet: an hour
        {TSpan::Week, std::nullopt, to - hour},     //
        {TSpan::Hour, std::nullopt, to - hour},     //
        {TSpan::Day, to - 2 * hour, to - 2 * hour}, // two hours of log
        {TSpan::Week, to - 2 * day, to - 2 * day},  // two days of log
        {TSpan::Day, to - 600, to - hour},          // ten minutes: still an hour
        {TSpan::Hour, to - 2 * hour, to - hour},    // older than the span: the span
        {TSpan::Day, to - 3 * day, to - day},       //
        {TSpan::Week, to - 7 * day, to - 7 * day},  // exactly the span
    };
    for (const Case& c : cases)
        EXPECT_EQ(History::ShownFrom(c.span, to, c.oldest), c.from)
            << static_cast<int>(c.span) << " " << c.oldest.value_or(-1);

    // The marks suit the length shown, not the span chosen.
    EXPECT_EQ(History::SpanFor(hour), TSpan::Hour);
    EXPECT_EQ(History::SpanFor(hour + 1), TSpan::Day);
    EXPECT_EQ(History::SpanFor(day), TSpan::Day);
    EXPECT_EQ(History::SpanFor(3 * day), TSpan::Week);

    // The oldest value of a channel drawn, not of one that is not.
    const History::TLine lines[] = {
        {100, {NAN, NAN, 5, NAN}},
        {160, {NAN, 7, 5, NAN}},
    };
    // Only non-NaN values in drawn channels count. With channels 1 and 2 drawn, the line at 100
    // has none, so 160 is the oldest.
    EXPECT_EQ(History::OldestValue(lines, {true, true, false, false}), 160);
    EXPECT_EQ(History::OldestValue(lines, {true, true, true, false}), 100);
    // Neither line has a value in channel 1 or 4, so there is no oldest value.
    EXPECT_EQ(History::OldestValue(lines, {true, false, false, true}), std::nullopt);
}

TEST(HistoryAxis, ValueMarksAreRoundAndTheRangeHoldsPointsAndLimits) {
    struct Case {
        double low, high;
        const char* labels;
    };
    // The marks are round steps inside [low, high]: 1, 10, 0.2, 0.2 and 200 here. They print with
    // no trailing zeros, and zero prints as "0".
    const Case cases[] = {
        {18.3, 24.7, "19 20 21 22 23 24"},     {-12, 31, "-10 0 10 20 30"},
        {20, 21, "20 20.2 20.4 20.6 20.8 21"}, {-0.5, 0.5, "-0.4 -0.2 0 0.2 0.4"},
        {0, 1000, "0 200 400 600 800 1000"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const History::TTick& t : History::ValueTicks(c.low, c.high))
            text += (text.empty() ? "" : " ") + t.label;
        EXPECT_EQ(text, c.labels) << c.low << ".." << c.high;
    }
    History::TSeries series;
    // Only channel 1 has points. The NaN point in the middle is ignored when the range is worked
    // out.
    series[0] = {{0, 20.5}, {60, Empty}, {120, 23.5}};
    History::TValueRange r = History::ValueRange(series, {});
    EXPECT_LE(r.low, 20.5);
    EXPECT_GE(r.high, 23.5);
    EXPECT_GT(r.low, 19);
    // Lines alone give some margin around 20.5 to 23.5, but the range stays within 19 to 25.
    EXPECT_LT(r.high, 25);
    const double limits[] = {-5, 30};
    // Limits widen the range so that both -5 and 30 are inside it.
    r = History::ValueRange(series, limits);
    EXPECT_LE(r.low, -5);
    EXPECT_GE(r.high, 30);
    // Limits no thermistor reaches, from a hand-edited file, leave the axis to the lines.
    const double extreme[] = {-2147483648.0, 2147483647.0, -300, 1001};
    r = History::ValueRange(series, extreme);
    EXPECT_GT(r.low, 19);
    EXPECT_LT(r.high, 25);
    // With no points and no limits, the axis falls back to 0 to 30.
    r = History::ValueRange({}, {});
    EXPECT_EQ(r.low, 0);
    EXPECT_EQ(r.high, 30);
}

} // namespace
