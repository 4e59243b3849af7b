// Private-profile text: parsing, in-place writes and the all-or-nothing file replacement.
#include "Profile.h"

#include "UniqueFd.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace JoyInit::detail {
namespace {

constexpr std::string_view Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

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
    s = Trim(s);
    Parsed p;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close != std::string_view::npos) {
            p.kind = Kind::Section;
            p.name = Trim(s.substr(1, close - 1));
        }
        return p;
    }
    if (!s.empty() && s.front() == ';') return p;
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return p;
    p.kind = Kind::Key;
    p.name = Trim(s.substr(0, eq));
    p.value = Trim(s.substr(eq + 1));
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

std::string Fail(std::string_view action, const std::string& path, int err) {
    return sys::Describe(action, path, err);
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = sys::RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) throw std::runtime_error(Fail("write", path, errno));
        if (n == 0) throw std::runtime_error(Fail("write", path, EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

std::string TIniText::Read(std::string_view section, std::string_view key,
                           std::string_view fallback) const {
    const SectionSpan span = Find(text_, section, key);
    if (!span.keyFound) return std::string(fallback);
    const Parsed p = Parse(text_, span.key);
    return std::string(p.value.substr(0, MaxValueLength));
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
        if (at == text_.size() && !text_.empty() && text_.back() != '\n') insert += br;
        insert += entry;
        insert += br;
        text_.insert(at, insert);
        return;
    }
    if (!text_.empty() && text_.back() != '\n') text_ += br;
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
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string ReadWholeFile(const std::string& path) {
    sys::UniqueFd fd(
        sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        if (errno == ENOENT) return {};
        throw std::runtime_error(Fail("open", path, errno));
    }
    // Read straight into the string: a large buffer on the stack would stay
    // resident for the life of the program.
    std::string text;
    std::size_t used = 0;
    for (;;) {
        if (text.size() - used < 4096) text.resize(used + std::max<std::size_t>(4096, used));
        const ssize_t n = sys::RetryEintr(
            [&] { return ::read(fd.get(), text.data() + used, text.size() - used); });
        if (n < 0) throw std::runtime_error(Fail("read", path, errno));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

void ReplaceFile(const std::string& path, std::string_view contents) {
    const std::string temp = path + ".tmp";
    mode_t mode = 0666; // narrowed by the umask for a new file
    bool keepMode = false;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        keepMode = true;
        // A file the user made read-only stays as it is, though the folder
        // would let a rename replace it.
        sys::UniqueFd probe(sys::RetryEintr(
            [&] { return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
        if (!probe) throw std::runtime_error(Fail("open for writing", path, errno));
    }
    sys::UniqueFd fd(sys::RetryEintr([&] {
        return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (!fd) throw std::runtime_error(Fail("create", temp, errno));
    try {
        if (keepMode && ::fchmod(fd.get(), mode) != 0)
            throw std::runtime_error(Fail("set permissions of", temp, errno));
        WriteAll(fd.get(), contents, temp);
        if (sys::RetryEintr([&] { return ::fsync(fd.get()); }) != 0)
            throw std::runtime_error(Fail("flush", temp, errno));
        if (const int err = fd.close(); err != 0)
            throw std::runtime_error(Fail("close", temp, err));
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw std::runtime_error(Fail("rename " + temp + " to", path, errno));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable. The new file is in place already, so a
    // directory that cannot be flushed (some file systems refuse) is no failure.
    sys::UniqueFd dir(sys::RetryEintr(
        [&] { return ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir) sys::RetryEintr([&] { return ::fsync(dir.get()); });
}

} // namespace JoyInit::detail
