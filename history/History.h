// The face of history/: the day's log on disk and the plot's data, in plain C++ without Qt.
//
// Here: the log's CSV line ("time,kanava1,kanava2,kanava3,kanava4", local time with its offset,
// one decimal with a dot, empty fields), where the day files live, the writer that appends one
// line a minute, the recent readouts kept in memory since the last logged line, the reader that
// reads a time range back (skipping a torn last line), and the plot's series and axis ticks built
// from both. Internals are in History.cpp.
#pragma once

#include "Measure.h"
#include "Text.h"
#include "UniqueFd.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace History {

/// Seconds since the epoch.
using TTime = std::int64_t;

/// The first line of every day file.
inline constexpr std::string_view Header = "time,kanava1,kanava2,kanava3,kanava4\n";

/// One line of the log, or one readout: a time and each channel's °C, NaN where the
/// channel was out of use, failed or had no temperature.
struct TLine {
    TTime time = 0;
    std::array<double, 4> celsius{};
};

/// The readout's values as a line: Value's celsius, NaN for every other kind.
TLine LineOf(TTime time, const std::array<Measure::TReading, 4>& readings);

/// "2026-12-15T08:01:00+02:00": the local time (TZ) of t with its offset from UTC.
std::string FormatTime(TTime t);

/// One line of the log with its newline: the time as FormatTime writes it, then each
/// channel's value rounded to one decimal, halves away from zero, with a dot whatever the
/// locale ("21.5", "-3.0", never "-0.0"), an empty field where the value is NaN, infinite
/// or beyond 10^14.
std::string FormatLine(const TLine& line);

/// Reads one line (without its newline) as FormatLine writes it; the time may carry any
/// offset or "Z", a value any decimal number. Empty for the header or anything malformed.
std::optional<TLine> ParseLine(std::string_view text);

/// The lines of a file's text in file order. The header and malformed lines are skipped,
/// and so is a last line without its newline: a write cut short by a crash.
std::vector<TLine> ParseLog(std::string_view text);

/// The log folder: <xdgDataHome>/pemla/log, or <home>/.local/share/pemla/log where
/// xdgDataHome is unset, empty or relative. Empty where neither gives an absolute path.
std::string LogFolder(const char* xdgDataHome, const char* home);

/// The day file of t in folder: "<folder>/YYYY-MM-DD.csv" with t's local date.
std::string DayFile(const std::string& folder, TTime t);

/// Largest day file read; a day has some 90 KB.
inline constexpr std::size_t MaxDayFileSize = std::size_t{16} << 20;

/// The lines of the day files that cover [from, to] whose time lies in it, sorted by time.
/// Missing files count as empty. A file that cannot be read, is no regular file (never
/// waited for: a named pipe is refused) or is larger than MaxDayFileSize counts as empty
/// too, and is named in troubles ("cannot read <file>: <reason>; ...") where given.
std::vector<TLine> ReadLog(const std::string& folder, TTime from, TTime to,
                           std::vector<std::string>* troubles = nullptr);

/// The clock the log runs by; the real one by default.
using TClock = std::function<TTime()>;
/// The system's real-time clock.
TTime SystemNow();

/// The last readouts with their times, newest last, in fixed storage.
inline constexpr std::size_t RecentSize = 64;

/// The day's log and the readouts since its last line.
///
/// After each readout, Readout() keeps the readings in memory and, at the first readout
/// after each full minute while enabled, appends one line stamped with that minute to the
/// day file of the minute's local date: one write() to a descriptor opened with O_APPEND.
/// Before each line the file's name is checked to still lead to the open file (same device
/// and inode); a file deleted, moved away or replaced is opened by its name again, so no
/// line goes to a file without a name. A name that is no regular file is refused.
/// A new day file gets the header in the same write; the folders are made first. A file
/// whose last line was cut short is ended with a newline before the first new line. When
/// the folder or file cannot be written, the trouble is told once (until a line is
/// written again) and the log tries again at the next minute; Readout never throws.
class TLog {
public:
    struct TConfig {
        std::string folder; ///< empty: nowhere to log (told once)
        TClock clock;       ///< empty: SystemNow
        /// Told what kept the log from being written: "cannot <action> <path>:
        /// <reason>; <what the user can do>". Empty: "pemla: <text>" on standard error.
        std::function<void(const std::string& text)> troubleSink;
    };
    /// Reads the clock: the first line is written at the first readout after the next
    /// full minute.
    explicit TLog(TConfig config);
    ~TLog();
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    /// Turns the writing on and off (on at first); off closes the day file and forgets the
    /// trouble, on waits for the next full minute.
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    /// Call after each readout with what it found. Returns true when a line was written.
    /// Allocates only when it writes (once a minute at most).
    bool Readout(const std::array<Measure::TReading, 4>& readings) noexcept;

    /// The clock's time now.
    TTime Now() const;
    const std::string& Folder() const { return config_.folder; }
    /// The last line written in this run; empty before the first.
    std::optional<TLine> LastLogged() const;
    /// Counts the lines written in this run.
    std::uint64_t LinesWritten() const;
    /// The kept readouts after the one last written to the log (all kept ones when none
    /// was), oldest first, at most RecentSize.
    /// These three, Now and Folder may be called on another thread than Readout's.
    std::vector<TLine> Live() const;
    /// The trouble last told; empty while the log is being written or off.
    const std::string& Trouble() const { return trouble_.Told(); }

private:
    void Write(const TLine& line);
    void Tell(const std::string& text);

    TConfig config_;
    bool enabled_ = true;
    std::int64_t lastMinute_ = INT64_MIN;
    sys::UniqueFd fd_;
    std::string openFile_;
    std::optional<TLine> lastLogged_;
    std::uint64_t written_ = 0;
    sys::TToldOnce trouble_;

    /// Guards what the readers on another thread read: lastLogged_, written_, recent_,
    /// readouts_ and loggedReadout_. Held only to copy, never across a write to disk.
    mutable std::mutex keptMutex_;
    std::array<TLine, RecentSize> recent_{};
    std::uint64_t readouts_ = 0;      ///< readouts kept so far; the newest is readouts_ - 1
    std::uint64_t loggedReadout_ = 0; ///< 1 + the number of the readout last written, 0: none
};

// ---------------------------------------------------------------- the plot's data

/// A point of a channel's line; NaN celsius is a break in the line.
struct TPoint {
    TTime time = 0;
    double celsius = 0;
};
using TSeries = std::array<std::vector<TPoint>, 4>;

/// Two points further apart than this are not joined (Pemla was not running).
inline constexpr TTime MaxJoin = 150;

/// Each channel's line over [from, to] from the logged lines and then the live readouts
/// after the last of them, both in time order. A channel without a value at a time, and
/// two points more than MaxJoin apart, break the line there (a NaN point); no series
/// starts or ends with a break, nor has two in a row.
TSeries BuildSeries(std::span<const TLine> logged, std::span<const TLine> live, TTime from,
                    TTime to);

/// The points of one channel thinned for a plot columns wide over [from, to]: of the points
/// falling into one column, the first, the lowest, the highest and the last, in time order;
/// every break kept. Fewer than two points a column are returned as they are.
std::vector<TPoint> Thin(const std::vector<TPoint>& points, TTime from, TTime to, int columns);

/// The time spans the plot offers.
enum class TSpan { Hour, Day, Week };
/// The span's length in seconds.
TTime SpanSeconds(TSpan span);

/// The smallest span at least length seconds long (Week for anything longer): the marks
/// that suit a plot of that length.
TSpan SpanFor(TTime length);

/// Where a plot of the span ending at to starts: the span's start, or the oldest point
/// (a time with a value) where that is younger, but never less than an hour before to;
/// an hour before to where there is no point. A new log then fills the plot instead of
/// sitting at its right edge.
TTime ShownFrom(TSpan span, TTime to, std::optional<TTime> oldest);

/// The time of the first line with a value of a channel drawn, in time order; none without.
std::optional<TTime> OldestValue(std::span<const TLine> lines, const std::array<bool, 4>& drawn);

/// A labelled mark on an axis.
struct TTick {
    double at = 0; ///< a time (seconds) or a temperature (°C)
    std::string label;
};

/// The marks of the local-time axis over [from, to]: every 10 minutes "HH:MM" (Hour),
/// every 3 hours "HH:MM" with "D.M." at midnight (Day), each midnight "ti 15.12." (Week).
/// Wall-clock times of the local zone, so a daylight-saving change moves no mark.
std::vector<TTick> TimeTicks(TSpan span, TTime from, TTime to);

/// The °C range the plot shows: the points' and the limits' range, widened to whole marks
/// of ValueTicks with room above and below; 0 to 30 when there is nothing.
struct TValueRange {
    double low = 0;
    double high = 30;
};
TValueRange ValueRange(const TSeries& series, std::span<const double> limits);

/// Marks at a round step (1, 2 or 5 times a power of ten) so that at most maxTicks fit in
/// [low, high]; labels without needless decimals ("-5", "2.5").
std::vector<TTick> ValueTicks(double low, double high, int maxTicks = 8);

} // namespace History
