// The day's log (format, files, writer, reader) and the plot's series and axis marks.
#include "History.h"

#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace History {

namespace {

// Marks a value that is missing. It is stored in a line's celsius, and it breaks a plotted series.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// What the user can do about a log that cannot be written.
constexpr std::string_view Advice =
    "; Pemla runs on without its log: make the folder writable, or turn the log off "
    "(File, \"Tallenna loki\")";

/// The minute t lies in, counted from the epoch.
std::int64_t MinuteOf(TTime t) {
    // Floors rather than truncating, so a time before the epoch lands in the right minute. For t =
    // -30, -30 / 60 is 0, the remainder -30 is negative, and the result is -1. For t = 90 the
    // result is 1.
    return t / 60 - (t % 60 < 0);
}

std::tm LocalTime(TTime t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // If the conversion fails, the result is an all-zero tm rather than garbage.
    if (!::localtime_r(&tt, &tm)) tm = {};
    return tm;
}

/// The local calendar date t lies in.
std::chrono::year_month_day LocalDate(TTime t) {
    const std::tm tm = LocalTime(t);
    return std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
}

/// Appends value in decimal, zero-padded to at least width digits.
void AppendPadded(std::string& out, unsigned long long value, std::size_t width) {
    char digits[20]; // 2^64 - 1 has 20
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    // Pads but never cuts. Value 7 at width 2 gives "07", and value 123 at width 2 gives "123".
    if (n < width) out.append(width - n, '0');
    out.append(digits, end);
}

/// Reads exactly n digits at text[at..] as a number.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int& value) {
    if (at + n > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

/// "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM" / "-HH:MM", as seconds since the epoch.
std::optional<TTime> ParseTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    // The fixed part is 19 characters and the zone needs at least one more, hence the minimum size
    // of 20.
    if (text.size() < 20 || !Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) ||
        text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
        text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month(mo),
                                           std::chrono::day(d)};
    // date.ok() rejects days such as the 30th of February. A seconds value of 60 is let through
    // for a leap second.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    int offset = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !Digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // A "+02:00" zone gives 7200, which is subtracted, so 12:00:00+02:00 becomes 10:00:00 UTC.
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    const std::int64_t day = std::chrono::sys_days{date}.time_since_epoch().count();
    return day * 86400 + h * 3600 + mi * 60 + s - offset;
}

// An empty field is a value that was missing when written, and it becomes NaN. Exponents, trailing
// text and infinities give nullopt, which makes the whole line rejected.
std::optional<double> ParseValue(std::string_view field) {
    if (field.empty()) return NaN;
    const char* end = field.data() + field.size();
    double value = 0;
    const auto [stop, ec] = std::from_chars(field.data(), end, value, std::chars_format::fixed);
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

/// Calls each(date) for the local dates from first's to last's, in order.
template <typename Each> void ForEachLocalDate(TTime first, TTime last, Each each) {
    const std::chrono::sys_days end{LocalDate(last)};
    std::chrono::sys_days day{LocalDate(first)};
    // The guard stops the walk after 400 days, however far apart first and last are.
    for (int guard = 0; day <= end && guard < 400; ++guard, day += std::chrono::days{1})
        each(std::chrono::year_month_day{day});
}

std::string DateText(std::chrono::year_month_day date) {
    std::string text;
    AppendPadded(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    text += '-';
    AppendPadded(text, static_cast<unsigned>(date.month()), 2);
    text += '-';
    AppendPadded(text, static_cast<unsigned>(date.day()), 2);
    return text;
}

/// The smallest step of 1, 2 or 5 times a power of ten that puts at most maxTicks marks
/// into [low, high].
double NiceStep(double low, double high, int maxTicks) {
    // Starts one decade below span / maxTicks and tries 1, 2 and 5 times each power of ten. For 0
    // to 10 with 8 marks, the start is 0.1. Steps 0.1, 0.2 and 0.5 give 101, 51 and 21 marks, step
    // 1 gives 11, and step 2 gives 6, which is returned.
    maxTicks = std::max(maxTicks, 2);
    const double span = std::max(high - low, 1e-9);
    double power = std::pow(10.0, std::floor(std::log10(span / maxTicks)) - 1);
    for (int guard = 0; guard < 40; ++guard, power *= 10)
        for (const double m : {1.0, 2.0, 5.0}) {
            const double step = m * power;
            // Counts the multiples of step inside [low, high]. The 1e-9 tolerances keep a bound
            // that lies exactly on a multiple from being lost to rounding.
            const double count = std::floor(high / step + 1e-9) - std::ceil(low / step - 1e-9) + 1;
            if (count <= maxTicks) return step;
        }
    return span;
}

} // namespace

// A reading that is not a value, of whatever kind, is logged as an empty field through NaN.
TLine LineOf(TTime time, const std::array<Measure::TReading, 4>& readings) {
    TLine line{time, {}};
    for (std::size_t i = 0; i < 4; ++i)
        line.celsius[i] =
            readings[i].kind == Measure::TReading::TKind::Value ? readings[i].celsius : NaN;
    return line;
}

std::string FormatTime(TTime t) {
    const std::tm tm = LocalTime(t);
    std::string text =
        DateText(std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday);
    text += 'T';
    AppendPadded(text, tm.tm_hour, 2);
    text += ':';
    AppendPadded(text, tm.tm_min, 2);
    text += ':';
    AppendPadded(text, tm.tm_sec, 2);
    // tm_gmtoff includes daylight saving time. An offset of -9000 seconds is written as "-02:30":
    // 9000 / 3600 is 2, and 150 % 60 is 30.
    const long offset = tm.tm_gmtoff;
    text += offset < 0 ? '-' : '+';
    const long magnitude = offset < 0 ? -offset : offset;
    AppendPadded(text, magnitude / 3600, 2);
    text += ':';
    AppendPadded(text, magnitude / 60 % 60, 2);
    return text;
}

std::string FormatLine(const TLine& line) {
    std::string text = FormatTime(line.time);
    for (const double value : line.celsius) {
        // The comma comes before the check, so a NaN value leaves its field empty and the line
        // keeps its five fields.
        text += ',';
        // Tenths, halves away from zero as the window rounds; no temperature is that large.
        const double tenths = std::round(value * 10);
        if (!std::isfinite(tenths) || std::fabs(tenths) >= 1e15) continue;
        // std::round sends halves away from zero, so -5.25 becomes -53 tenths and is written
        // "-5.3". -0.04 rounds to zero and is written "0.0" without a sign.
        const auto n = static_cast<long long>(tenths);
        if (n < 0) text += '-';
        const auto magnitude = static_cast<unsigned long long>(n < 0 ? -n : n);
        AppendPadded(text, magnitude / 10, 1);
        text += '.';
        AppendPadded(text, magnitude % 10, 1);
    }
    text += '\n';
    return text;
}

std::optional<TLine> ParseLine(std::string_view text) {
    std::array<std::string_view, 5> fields;
    std::size_t n = 0;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // Checked before storing, so a sixth field rejects the line before fields overflows.
        if (n == fields.size()) return std::nullopt;
        // With no further comma, npos as the length takes the rest of the text.
        fields[n++] = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Fewer than five fields is also a rejection. The time and the four values are parsed only
    // after that.
    if (n != fields.size()) return std::nullopt;
    const std::optional<TTime> time = ParseTime(fields[0]);
    if (!time) return std::nullopt;
    TLine line{*time, {}};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<double> value = ParseValue(fields[i + 1]);
        if (!value) return std::nullopt;
        line.celsius[i] = *value;
    }
    return line;
}

std::vector<TLine> ParseLog(std::string_view text) {
    std::vector<TLine> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // Only lines ending in a newline count, so a line that a crash left unfinished is never
        // read.
        if (end == std::string_view::npos) break; // cut short by a crash
        std::string_view line = text.substr(start, end - start);
        // A CRLF ending is accepted as well. Any line that does not parse is skipped silently.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const std::optional<TLine> parsed = ParseLine(line)) lines.push_back(*parsed);
        start = end + 1;
    }
    return lines;
}

std::string LogFolder(const char* xdgDataHome, const char* home) {
    const std::string data = sys::XdgFolder(xdgDataHome, home, ".local/share");
    // An empty folder is passed on, and it stops both reading and writing.
    return data.empty() ? data : data + "/pemla/log";
}

// The file is named after the local date of t, so each local day has its own file.
std::string DayFile(const std::string& folder, TTime t) {
    return folder + "/" + DateText(LocalDate(t)) + ".csv";
}

std::vector<TLine> ReadLog(const std::string& folder, TTime from, TTime to,
                           std::vector<std::string>* troubles) {
    std::vector<TLine> lines;
    if (folder.empty() || to < from) return lines;
    // A day either side: a line's offset may differ from today's.
    ForEachLocalDate(from - 86400, to + 86400, [&](std::chrono::year_month_day date) {
        const std::string file = folder + "/" + DateText(date) + ".csv";
        std::string text;
        try {
            const sys::UniqueFd fd = sys::OpenRegularForReading(file, true);
            // A null descriptor skips the day without any trouble being reported.
            if (!fd) return;
            text = sys::ReadAtMost(fd.get(), file, MaxDayFileSize);
        } catch (const std::system_error& e) {
            // Reading errors leave the day out and keep the others. They are collected only when
            // the caller asked for them.
            if (troubles) troubles->push_back(e.what() + std::string("; the day is left out"));
            return;
        }
        for (const TLine& line : ParseLog(text))
            if (line.time >= from && line.time <= to) lines.push_back(line);
    });
    // Days are read in date order, but offsets can interleave their lines. The stable sort orders
    // by time and keeps file order among equal times.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TLine& a, const TLine& b) { return a.time < b.time; });
    return lines;
}

TTime SystemNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// ---------------------------------------------------------------- the writer

TLog::TLog(TConfig config) : config_(std::move(config)) {
    // A clock in the configuration replaces the system clock, which is used when none is given.
    if (!config_.clock) config_.clock = SystemNow;
    // The first line follows the first full minute of the run.
    lastMinute_ = MinuteOf(Now());
}

TLog::~TLog() = default;

TTime TLog::Now() const {
    return config_.clock();
}

void TLog::SetEnabled(bool enabled) {
    // Repeating the current setting keeps the open file and the pending trouble.
    if (enabled == enabled_) return;
    enabled_ = enabled;
    fd_.reset();
    openFile_.clear();
    trouble_.Forget();
    if (enabled) {
        // After re-enabling, the next line is written only once the minute changes, never within
        // the current minute.
        lastMinute_ = MinuteOf(Now());
    }
}

// Every readout goes into the recent ring, even while the log is off. A line is written at most
// once per minute change, stamped at the start of the new minute. Readouts at 59 s and 61 s fall
// in minutes 0 and 1, so the second writes a line stamped 60. Returns true only when a line was
// written.
bool TLog::Readout(const std::array<Measure::TReading, 4>& readings) noexcept {
    const TTime now = Now();
    {
        const std::lock_guard lock(keptMutex_);
        // The ring overwrites its oldest entry once readouts_ passes RecentSize.
        recent_[readouts_ % RecentSize] = LineOf(now, readings);
        ++readouts_;
    }
    const std::int64_t minute = MinuteOf(now);
    if (!enabled_ || minute == lastMinute_) return false;
    lastMinute_ = minute;
    try {
        Write(LineOf(minute * 60, readings));
        const std::lock_guard lock(keptMutex_);
        // Marks the readouts so far as covered by the log, so that Live() leaves them out.
        loggedReadout_ = readouts_;
        return true;
    } catch (const std::system_error& e) {
        // Readout is noexcept, so a failure inside Tell is swallowed too.
        try {
            Tell(std::string(e.what()) + std::string(Advice));
        } catch (...) {
        }
    } catch (...) {
    }
    // Closing the file makes the next attempt reopen it and check its ending again.
    fd_.reset(); // opened again, and its end checked, at the next minute
    openFile_.clear();
    return false;
}

void TLog::Write(const TLine& line) {
    if (config_.folder.empty())
        throw std::system_error(ENOENT, std::generic_category(),
                                "cannot find a folder for the log: neither XDG_DATA_HOME nor "
                                "HOME is an absolute path");
    // The file follows the line's local date, so the first line of a new day switches files.
    std::string file = DayFile(config_.folder, line.time);
    std::string text;
    if (fd_ && file == openFile_) {
        // The day's file deleted, its folder removed or the file replaced by a rename (a
        // sync or backup tool): the open file has no name any more, so open the name again.
        struct stat named {
        }, open{};
        if (::fstat(fd_.get(), &open) != 0) throw sys::SystemError("examine", file, errno);
        // A changed device or inode means the name now refers to another file, and a failing stat
        // means the file is gone. Either way the file is reopened.
        if (::stat(file.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
            named.st_ino != open.st_ino) {
            fd_.reset();
            openFile_.clear();
        }
    }
    if (file != openFile_ || !fd_) {
        fd_.reset();
        openFile_.clear();
        sys::MakeFoldersFor(file);
        // Without blocking: a named pipe put there must not stop the readouts.
        sys::UniqueFd fd(sys::RetryEintr([&] {
            // With O_APPEND, every write goes to the current end, even if something else appends
            // too.
            return ::open(file.c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
        }));
        if (!fd) throw sys::SystemError("open", file, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw sys::SystemError("examine", file, errno);
        // Anything other than a regular file is refused. A directory reports EISDIR and everything
        // else EINVAL.
        if (!S_ISREG(st.st_mode))
            throw sys::FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                 "cannot write " + file + ": it is " + sys::KindOf(st.st_mode) +
                                     ", not a regular file");
        // A new or empty file gets Header first.
        if (st.st_size == 0) {
            text = Header;
        } else {
            char last = '\n';
            // Reads the file's last byte to see whether the previous run ended its line.
            if (sys::RetryEintr([&] { return ::pread(fd.get(), &last, 1, st.st_size - 1); }) != 1)
                throw sys::SystemError("read", file, errno);
            if (last != '\n') text = "\n"; // ends the line a crash cut short
        }
        fd_ = std::move(fd);
        openFile_ = std::move(file);
    }
    text += FormatLine(line);
    std::size_t done = 0;
    while (done < text.size()) {
        // One write; a second only where the file system took part of the line.
        const ssize_t n = sys::RetryEintr(
            [&] { return ::write(fd_.get(), text.data() + done, text.size() - done); });
        if (n < 0) throw sys::SystemError("write", openFile_, errno);
        // A write of zero bytes would loop forever, so it is reported as a full disk.
        if (n == 0) throw sys::SystemError("write", openFile_, ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    // Only the kept values take the lock. The file work above runs without it, so readers never
    // wait on the disk.
    const std::lock_guard lock(keptMutex_);
    lastLogged_ = line;
    ++written_;
    // A successful write clears the pending trouble, so the next failure is told again.
    trouble_.Forget();
}

void TLog::Tell(const std::string& text) {
    trouble_.Tell(text, config_.troubleSink);
}

std::optional<TLine> TLog::LastLogged() const {
    const std::lock_guard lock(keptMutex_);
    return lastLogged_;
}

std::uint64_t TLog::LinesWritten() const {
    const std::lock_guard lock(keptMutex_);
    return written_;
}

std::vector<TLine> TLog::Live() const {
    const std::lock_guard lock(keptMutex_);
    // Live() returns the readouts since the last logged line, oldest first, limited to those the
    // ring still holds. With readouts_ at 10, loggedReadout_ at 7 and a RecentSize of at least 3,
    // it returns the entries for readouts 7, 8 and 9.
    const std::uint64_t kept = std::min<std::uint64_t>(readouts_, RecentSize);
    // Taking the larger bound keeps the walk away from entries that have already been overwritten.
    const std::uint64_t first = std::max(readouts_ - kept, loggedReadout_);
    std::vector<TLine> lines;
    lines.reserve(static_cast<std::size_t>(readouts_ - first));
    for (std::uint64_t k = first; k < readouts_; ++k)
        lines.push_back(recent_[k % RecentSize]);
    return lines;
}

// ---------------------------------------------------------------- the plot's data

TSeries BuildSeries(std::span<const TLine> logged, std::span<const TLine> live, TTime from,
                    TTime to) {
    TSeries series;
    // With no logged lines, the lowest time lets every live line through.
    const TTime lastLogged =
        logged.empty() ? std::numeric_limits<TTime>::min() : logged.back().time;
    for (std::size_t c = 0; c < 4; ++c) {
        std::vector<TPoint>& out = series[c];
        // Keeps points within [from, to]. A missing value closes an open run with one NaN break. A
        // gap longer than MaxJoin also inserts a break, so the line is not drawn across it.
        const auto add = [&](const TLine& line) {
            if (line.time < from || line.time > to) return;
            const double value = line.celsius[c];
            const bool open = !out.empty() && !std::isnan(out.back().celsius);
            if (!std::isfinite(value)) {
                if (open) out.push_back({line.time, NaN});
                return;
            }
            if (open && line.time - out.back().time > MaxJoin) out.push_back({line.time, NaN});
            out.push_back({line.time, value});
        };
        for (const TLine& line : logged)
            add(line);
        // Live lines at or before the last logged time are already in the log and are skipped.
        for (const TLine& line : live)
            if (line.time > lastLogged) add(line);
        // A trailing break draws nothing, so it is dropped.
        if (!out.empty() && std::isnan(out.back().celsius)) out.pop_back();
    }
    return series;
}

std::vector<TPoint> Thin(const std::vector<TPoint>& points, TTime from, TTime to, int columns) {
    // At most two points per column, or an empty range, returns the points unchanged.
    if (columns <= 0 || to <= from || points.size() <= 2 * static_cast<std::size_t>(columns))
        return points;
    std::vector<TPoint> out;
    out.reserve(4 * static_cast<std::size_t>(columns) + 16);
    // Columns per second. With 0 to 3600 over 360 columns this is 0.1, so a point at t = 125 falls
    // in column floor(12.5), which is 12.
    const double perColumn = static_cast<double>(columns) / static_cast<double>(to - from);
    std::size_t first = 0, low = 0, high = 0, last = 0;
    bool open = false;
    long column = 0;
    const auto flush = [&] {
        if (!open) return;
        std::size_t kept[4] = {first, low, high, last};
        // Sorting the indexes keeps each column's points in time order. The duplicate check keeps
        // a point that is both first and lowest, for example, only once.
        std::sort(std::begin(kept), std::end(kept));
        for (std::size_t k = 0; k < 4; ++k)
            if (k == 0 || kept[k] != kept[k - 1]) out.push_back(points[kept[k]]);
        open = false;
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TPoint& p = points[i];
        // A break ends the column's group and is kept, so the gaps survive thinning.
        if (std::isnan(p.celsius)) {
            flush();
            out.push_back(p);
            continue;
        }
        const auto c =
            static_cast<long>(std::floor(static_cast<double>(p.time - from) * perColumn));
        if (open && c != column) flush();
        if (!open) {
            open = true;
            column = c;
            first = low = high = i;
        }
        if (p.celsius < points[low].celsius) low = i;
        if (p.celsius > points[high].celsius) high = i;
        last = i;
    }
    flush();
    return out;
}

TTime SpanSeconds(TSpan span) {
    switch (span) {
    case TSpan::Hour:
        return 3600;
    case TSpan::Day:
        return 86400;
    case TSpan::Week:
        return 7 * 86400;
    }
    // Reached only for a value outside the enumerators.
    return 3600;
}

TSpan SpanFor(TTime length) {
    // For example, 3600 seconds gives Hour and 5000 gives Day. Anything over a day gives Week.
    for (const TSpan span : {TSpan::Hour, TSpan::Day})
        if (length <= SpanSeconds(span)) return span;
    return TSpan::Week;
}

TTime ShownFrom(TSpan span, TTime to, std::optional<TTime> oldest) {
    constexpr TTime Hour = 3600;
    const TTime start = to - SpanSeconds(span);
    // With no value at all, an hour is shown, since no span is shorter than that.
    if (!oldest) return to - std::min(Hour, SpanSeconds(span));
    if (*oldest <= start) return start;
    // Data starting inside the span is shown from its start, but at least an hour back. For a day
    // to 100000, oldest 90000 gives 90000, and oldest 99000 gives 96400.
    return std::min(*oldest, to - Hour);
}

std::optional<TTime> OldestValue(std::span<const TLine> lines, const std::array<bool, 4>& drawn) {
    // Returns the time of the first line in the given order that has a value on a drawn channel.
    // It is the oldest only when the lines are sorted, as ReadLog returns them.
    for (const TLine& line : lines)
        for (std::size_t i = 0; i < line.celsius.size(); ++i)
            if (drawn[i] && !std::isnan(line.celsius[i])) return line.time;
    return std::nullopt;
}

std::vector<TTick> TimeTicks(TSpan span, TTime from, TTime to) {
    static constexpr const char* WeekDays[7] = {"su", "ma", "ti", "ke", "to", "pe", "la"};
    // Marks every 10 minutes for an hour, every 3 hours for a day, and at midnight for a week.
    const int step = span == TSpan::Hour ? 10 : span == TSpan::Day ? 180 : 1440;
    std::vector<TTick> ticks;
    ForEachLocalDate(from, to, [&](std::chrono::year_month_day date) {
        const int y = static_cast<int>(date.year());
        const int m = static_cast<int>(static_cast<unsigned>(date.month()));
        const int d = static_cast<int>(static_cast<unsigned>(date.day()));
        for (int minute = 0; minute < 1440; minute += step)
            // A wall-clock time may come twice (the hour repeated in autumn) or not at all
            // (the hour skipped in spring): each occurrence that exists is a mark.
            for (const int dst : {0, 1}) {
                std::tm tm{};
                tm.tm_year = y - 1900;
                tm.tm_mon = m - 1;
                tm.tm_mday = d;
                tm.tm_hour = minute / 60;
                tm.tm_min = minute % 60;
                tm.tm_isdst = dst;
                const std::time_t t = std::mktime(&tm);
                if (t == static_cast<std::time_t>(-1) || t < from || t > to) continue;
                const std::tm back = LocalTime(t);
                // mktime normalises a skipped wall-clock time, or a wrong daylight-saving guess,
                // to another time. The round trip keeps only times that really occur on that day.
                if (back.tm_mday != d || back.tm_hour * 60 + back.tm_min != minute) continue;
                std::string label;
                if (span == TSpan::Week) label = std::string(WeekDays[back.tm_wday % 7]) + " ";
                // A week mark has the weekday from WeekDays and then day.month. A day-span
                // midnight mark has day.month. Every other mark is "HH:MM".
                if (span == TSpan::Week || (span == TSpan::Day && minute == 0)) {
                    label += std::to_string(d) + "." + std::to_string(m) + ".";
                } else {
                    AppendPadded(label, back.tm_hour, 2);
                    label += ':';
                    AppendPadded(label, back.tm_min, 2);
                }
                ticks.push_back({static_cast<double>(t), std::move(label)});
            }
    });
    // Where there is no daylight-saving ambiguity, both dst tries yield the same instant, and the
    // duplicate is removed after sorting.
    std::sort(ticks.begin(), ticks.end(),
              [](const TTick& a, const TTick& b) { return a.at < b.at; });
    ticks.erase(std::unique(ticks.begin(), ticks.end(),
                            [](const TTick& a, const TTick& b) { return a.at == b.at; }),
                ticks.end());
    return ticks;
}

TValueRange ValueRange(const TSeries& series, std::span<const double> limits) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    const auto take = [&](double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    };
    for (const auto& points : series)
        for (const TPoint& p : points)
            take(p.celsius);
    // A limit no thermistor reaches (a hand-edited file, outside -273 to 1000 °C, the
    // temperatures a readout can give) would squash the lines flat: it is left out.
    for (const double v : limits)
        if (v >= -273 && v <= 1000) take(v);
    // Nothing finite was taken, so the range stays at its default.
    if (low > high) return {};
    // Values 20 and 20.5 become 19.25 to 21.25 and, with 5% room, 19.15 to 21.35. NiceStep then
    // gives 0.5, and the returned range is 19 to 21.5.
    if (high - low < 2) {
        const double middle = (low + high) / 2;
        low = middle - 1;
        high = middle + 1;
    }
    const double room = (high - low) * 0.05;
    low -= room;
    high += room;
    const double step = NiceStep(low, high, 8);
    return {std::floor(low / step) * step, std::ceil(high / step) * step};
}

std::vector<TTick> ValueTicks(double low, double high, int maxTicks) {
    std::vector<TTick> ticks;
    if (!std::isfinite(low) || !std::isfinite(high) || high <= low) return ticks;
    const double step = NiceStep(low, high, maxTicks);
    // The number of decimals comes from the step. Step 0.5 gives 1 and step 2 gives 0.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    const auto first = static_cast<long long>(std::ceil(low / step - 1e-9));
    const auto last = static_cast<long long>(std::floor(high / step + 1e-9));
    for (long long k = first; k <= last; ++k) {
        const double at = static_cast<double>(k) * step;
        char buffer[64];
        const auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), at,
                                             std::chars_format::fixed, decimals);
        // A failed conversion leaves the label empty rather than unset.
        std::string label(buffer, ec == std::errc() ? end : buffer);
        // Trimming only happens when there is a point, so "20" is never cut to "2", while "19.0"
        // becomes "19".
        if (label.find('.') != std::string::npos) {
            label.erase(label.find_last_not_of('0') + 1);
            if (label.ends_with('.')) label.pop_back();
        }
        // A mark slightly below zero can print as "-0", which is shown as "0".
        if (label == "-0") label = "0";
        ticks.push_back({at, std::move(label)});
    }
    return ticks;
}

} // namespace History
