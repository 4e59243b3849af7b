// Private-profile text: parsing, in-place writes and the all-or-nothing file replacement.
#include "Profile.h"

#include "Text.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace JoyInit::detail {
namespace {

constexpr std::string_view Bom = "\xEF\xBB\xBF";

/// What a line's name and value are trimmed of.
constexpr std::string_view Blanks = " \t\r\v\f";

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

/// One line of the text: [begin, end) without its line break, next is where
/// the following line starts.
struct Line {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;  // section or key name, trimmed
    std::string_view value; // key value, trimmed
};

Line LineAt(const std::string& text, std::size_t pos) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return {pos, text.size(), text.size()};
    return {pos, nl, nl + 1};
}

Parsed Parse(const std::string& text, const Line& line) {
    std::string_view s(text.data() + line.begin, line.end - line.begin);
    if (line.begin == 0 && s.substr(0, Bom.size()) == Bom) s.remove_prefix(Bom.size());
    s = sys::Trim(s, Blanks);
    Parsed p;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close != std::string_view::npos) {
            p.kind = Kind::Section;
            p.name = sys::Trim(s.substr(1, close - 1), Blanks);
        }
        return p;
    }
    if (!s.empty() && s.front() == ';') return p;
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return p;
    p.kind = Kind::Key;
    p.name = sys::Trim(s.substr(0, eq), Blanks);
    p.value = sys::Trim(s.substr(eq + 1), Blanks);
    return p;
}

/// Where a section's lines are: the header line and the end of its last key.
struct SectionSpan {
    bool found = false;
    std::size_t afterHeader = 0;  // start of the line after the header
    std::size_t afterLastKey = 0; // start of the line after the last key line
    bool keyFound = false;
    Line key{};
};

SectionSpan Find(const std::string& text, std::string_view section, std::string_view key) {
    SectionSpan span;
    bool inside = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Line line = LineAt(text, pos);
        const Parsed p = Parse(text, line);
        if (p.kind == Kind::Section) {
            if (inside) break; // the first matching section ends here
            if (SameName(p.name, section)) {
                inside = true;
                span.found = true;
                span.afterHeader = span.afterLastKey = line.next;
            }
        } else if (inside && p.kind == Kind::Key) {
            span.afterLastKey = line.next;
            if (!span.keyFound && SameName(p.name, key)) {
                span.keyFound = true;
                span.key = line;
            }
        }
        pos = line.next;
    }
    return span;
}

std::string_view LineBreakOf(const std::string& text) {
    const std::size_t nl = text.find('\n');
    return (nl != std::string::npos && nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = sys::RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) throw sys::SystemError("write", path, errno);
        if (n == 0) throw sys::SystemError("write", path, EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// The file that path names, symbolic links followed, so that a save goes to
/// that file and the link stays a link. Where a link leads nowhere, the path
/// it names is returned; a loop is left for the open to report.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0) return current;
        target.resize(static_cast<std::size_t>(n));
        current = target.front() == '/' ? target : sys::FolderOf(current) + "/" + target;
    }
    return current;
}

/// Writes contents over the open file from its start in one write, cuts the
/// file to that length and flushes it: for a writable file in a folder that
/// does not let a temporary file be made beside it.
void RewriteInPlace(int fd, const std::string& path, std::string_view contents, off_t oldSize) {
    // Room for a longer text first, so that a full disk fails before the old
    // text is touched (where the file system can say so in advance).
    if (static_cast<off_t>(contents.size()) > oldSize &&
        sys::RetryEintr([&] {
            return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(contents.size()));
        }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        throw sys::SystemError("make room in", path, errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = sys::RetryEintr([&] {
            return ::pwrite(fd, contents.data() + done, contents.size() - done,
                            static_cast<off_t>(done));
        });
        if (n < 0) throw sys::SystemError("write", path, errno);
        if (n == 0) throw sys::SystemError("write", path, EIO);
        done += static_cast<std::size_t>(n);
    }
    if (sys::RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(contents.size())); }) != 0)
        throw sys::SystemError("cut to length", path, errno);
    if (sys::RetryEintr([&] { return ::fsync(fd); }) != 0)
        throw sys::SystemError("flush", path, errno);
}

/// The temporary file's name after the settings file's: X stands for a random letter or digit.
constexpr std::string_view TemporarySuffix = ".XXXXXX.tmp";

/// Creates the temporary file beside file, named file + TemporarySuffix with
/// the X made random, anew: never an existing file or a link planted there,
/// so that two saves of one file never share it. mode is narrowed by the
/// umask. Sets temp to its name; an invalid descriptor and errno when it
/// cannot be made.
sys::UniqueFd MakeTemporary(const std::string& file, mode_t mode, std::string& temp) {
    static constexpr std::string_view Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::minstd_rand fallback(static_cast<unsigned>(::getpid()) ^
                                     static_cast<unsigned>(::time(nullptr)));
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random)
            for (unsigned char& r : random)
                r = static_cast<unsigned char>(fallback());
        temp = file;
        temp += TemporarySuffix;
        const std::size_t at = file.size() + 1;
        for (std::size_t i = 0; i < sizeof random; ++i)
            temp[at + i] = Alphabet[random[i] % Alphabet.size()];
        sys::UniqueFd fd(sys::RetryEintr([&] {
            return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        }));
        if (fd || errno != EEXIST) return fd;
    }
    return {};
}

} // namespace

std::string TIniText::Read(std::string_view section, std::string_view key,
                           std::string_view fallback) const {
    const SectionSpan span = Find(text_, section, key);
    if (!span.keyFound) return std::string(fallback);
    const Parsed p = Parse(text_, span.key);
    return std::string(p.value.substr(0, MaxValueLength));
}

void TIniText::Erase(std::string_view section, std::string_view key) {
    const SectionSpan span = Find(text_, section, key);
    if (span.keyFound) text_.erase(span.key.begin, span.key.next - span.key.begin);
}

bool TIniText::Has(std::string_view section, std::string_view key) const {
    return Find(text_, section, key).keyFound;
}

/// What ends the text's last line before more is appended: nothing after a
/// line feed, a line feed after a lone CR (which then makes a CRLF break of
/// it, not a stray CR in the middle of a line), else the file's own break.
static std::string_view EndOfLastLine(const std::string& text, std::string_view br) {
    if (text.empty() || text.back() == '\n') return {};
    if (text.back() == '\r') return "\n";
    return br;
}

void TIniText::Write(std::string_view section, std::string_view key, std::string_view value) {
    std::string entry(key);
    entry += '=';
    for (char c : value)
        entry += (c == '\r' || c == '\n') ? ' ' : c;

    const SectionSpan span = Find(text_, section, key);
    const std::string_view br = LineBreakOf(text_);
    if (span.keyFound) {
        std::size_t stop = span.key.end; // keep the CR of a CRLF line break
        if (stop > span.key.begin && text_[stop - 1] == '\r') --stop;
        text_.replace(span.key.begin, stop - span.key.begin, entry);
        return;
    }
    if (span.found) {
        std::size_t at = span.afterLastKey;
        std::string insert;
        if (at == text_.size()) insert += EndOfLastLine(text_, br);
        insert += entry;
        insert += br;
        text_.insert(at, insert);
        return;
    }
    text_ += EndOfLastLine(text_, br);
    text_ += '[';
    text_ += section;
    text_ += ']';
    text_ += br;
    text_ += entry;
    text_ += br;
}

std::optional<std::string> TryReadWholeFile(const std::string& path) {
    try {
        return ReadWholeFile(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::string ReadWholeFile(const std::string& path) {
    sys::UniqueFd fd(
        sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        if (errno == ENOENT) return {};
        throw sys::SystemError("open", path, errno);
    }
    // Read straight into the string: a large buffer on the stack would stay
    // resident for the life of the program.
    std::string text;
    std::size_t used = 0;
    for (;;) {
        if (text.size() - used < 4096) text.resize(used + std::max<std::size_t>(4096, used));
        const ssize_t n = sys::RetryEintr(
            [&] { return ::read(fd.get(), text.data() + used, text.size() - used); });
        if (n < 0) throw sys::SystemError("read", path, errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

void ReplaceFile(const std::string& path, std::string_view contents) {
    const std::string file = FollowLinks(path);
    mode_t mode = 0666; // narrowed by the umask for a new file
    struct stat old {};
    const bool exists = ::stat(file.c_str(), &old) == 0;
    sys::UniqueFd existing;
    if (exists) {
        mode = old.st_mode & 07777;
        // A file the user made read-only stays as it is, though the folder
        // would let a rename replace it.
        existing = sys::UniqueFd(sys::RetryEintr(
            [&] { return ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
        if (!existing) throw sys::SystemError("open for writing", file, errno);
    }
    std::string temp;
    sys::UniqueFd fd = MakeTemporary(file, mode, temp);
    if (!fd) {
        const int err = errno;
        // The folder is closed to us but the file is not (an administrator's
        // setup): write the file itself, as a plain rewrite would.
        if (existing && (err == EACCES || err == EPERM)) {
            RewriteInPlace(existing.get(), file, contents, old.st_size);
            if (const int closeErr = existing.close(); closeErr != 0)
                throw sys::SystemError("close", file, closeErr);
            return;
        }
        throw sys::SystemError("create", file + std::string(TemporarySuffix), err);
    }
    existing.reset();
    try {
        if (exists) {
            // The new file keeps the old one's owner and group where we may
            // give it them (root may; a user may keep a group of theirs).
            // Where we may not, the file becomes ours: that is no failure.
            if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
                sys::RetryEintr([&] { return ::fchown(fd.get(), old.st_uid, old.st_gid); }) != 0)
                (void)sys::RetryEintr(
                    [&] { return ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid); });
            if (sys::RetryEintr([&] { return ::fchmod(fd.get(), mode); }) != 0)
                throw sys::SystemError("set permissions of", temp, errno);
        }
        WriteAll(fd.get(), contents, temp);
        if (sys::RetryEintr([&] { return ::fsync(fd.get()); }) != 0)
            throw sys::SystemError("flush", temp, errno);
        if (const int err = fd.close(); err != 0) throw sys::SystemError("close", temp, err);
        if (sys::RetryEintr([&] { return ::rename(temp.c_str(), file.c_str()); }) != 0) {
            const int err = errno; // before the text is built
            throw sys::SystemError("rename " + temp + " to", file, err);
        }
    } catch (...) {
        // The failure being reported matters more than a leftover that the
        // next save truncates anyway.
        (void)sys::RetryEintr([&] { return ::unlink(temp.c_str()); });
        throw;
    }
    // Make the rename itself durable. The new file is in place already, so a
    // directory that cannot be flushed (some file systems refuse) is no failure.
    sys::UniqueFd dir(sys::RetryEintr(
        [&] { return ::open(sys::FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir) (void)sys::RetryEintr([&] { return ::fsync(dir.get()); });
}

void RemoveLeftoverTemporaries(const std::string& path) {
    const std::string file = FollowLinks(path);
    const std::string folder = sys::FolderOf(file);
    const std::string name = file.substr(file.rfind('/') + 1);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entryName = entry->d_name;
        if (entryName.size() != name.size() + TemporarySuffix.size() ||
            entryName.substr(0, name.size()) != name ||
            entryName.substr(entryName.size() - 4) != ".tmp" || entryName[name.size()] != '.')
            continue;
        const std::string_view random = entryName.substr(name.size() + 1, 6);
        if (!std::all_of(random.begin(), random.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        const std::string leftover = folder + "/" + std::string(entryName);
        struct stat st {};
        if (::lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            (void)::unlink(leftover.c_str());
    }
}

} // namespace JoyInit::detail
