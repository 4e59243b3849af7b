// libFuzzer target: the settings text reader and writer, integer conversion and the load/save round
// trip.
#include "JoyInit.h"
#include "Profile.h"
#include "Sensors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using JoyInit::detail::TIniText;

void RemoveScratch();

/// Stops the run at a broken invariant; libFuzzer and the replay both report it.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz_settings: check failed at line %d: %s\n", __LINE__, #cond); \
            RemoveScratch();                                                                       \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

constexpr std::size_t MaxFileInput = 64 * 1024;

constexpr std::array<const char*, 4> Sections = {"KANAVA1", "KANAVA2", "KANAVA3", "KANAVA4"};
constexpr std::array<const char*, 7> Keys = {"Use",   "Count0", "Count1", "Count2",
                                             "Temp1", "Temp2",  "BVakio"};

// ---------------------------------------------------------------------------
// Small helpers written independently of the code under test.

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

/// The text's lines without their '\n'; a final line without '\n' counts too.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

/// The key name of a "name=value" line, if the line is one (not a section
/// header, not a comment). A byte-order mark is skipped on the first line.
std::optional<std::string_view> KeyNameOf(std::string_view line, bool first) {
    if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = Trimmed(line);
    if (line.empty() || line.front() == '[' || line.front() == ';') return std::nullopt;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Trimmed(line.substr(0, eq));
}

/// Decimal and "$" hex conversion following the documented rules, written
/// without reference to the implementation: digits are counted after
/// leading zeros are dropped, and the value is checked in 64 bits.
std::optional<std::int32_t> ReferenceParse(std::string_view text, bool allowCPrefix) {
    std::string converted;
    if (allowCPrefix && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        converted = "$" + std::string(text.substr(2));
        text = converted;
    }
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);

    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };

    if (text.front() == '$') {
        std::string_view digits = text.substr(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits)
            if (hexValue(c) < 0) return std::nullopt;
        const std::size_t firstNonZero = digits.find_first_not_of('0');
        if (firstNonZero == std::string_view::npos) return 0;
        digits.remove_prefix(firstNonZero);
        if (digits.size() > 8) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits)
            value = value * 16 + static_cast<std::uint64_t>(hexValue(c));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const std::size_t firstNonZero = text.find_first_not_of('0');
    if (firstNonZero == std::string_view::npos) return 0;
    text.remove_prefix(firstNonZero);
    if (text.size() > 10) return std::nullopt; // beyond any 32-bit magnitude
    std::int64_t magnitude = 0;
    for (char c : text)
        magnitude = magnitude * 10 + (c - '0');
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string HexText(std::int32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "$%X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(value)));
    return buffer;
}

// ---------------------------------------------------------------------------
// Integer conversion.

void CheckParseInt(std::string_view text) {
    for (const bool cPrefix : {false, true}) {
        const std::optional<std::int32_t> got = JoyInit::ParseInt(text, cPrefix);
        FUZZ_CHECK(got == ReferenceParse(text, cPrefix));

        // Leading spaces are skipped; with the C prefix only where the text
        // does not itself start "0x", which a leading space would hide.
        const bool startsCPrefix =
            text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (!cPrefix || !startsCPrefix)
            FUZZ_CHECK(JoyInit::ParseInt(" " + std::string(text), cPrefix) == got);

        // Nothing may follow the number.
        FUZZ_CHECK(!JoyInit::ParseInt(std::string(text) + "x", cPrefix).has_value());

        if (got) {
            const std::string decimal = std::to_string(*got);
            FUZZ_CHECK(JoyInit::ParseInt(decimal, false) == got);
            FUZZ_CHECK(JoyInit::ParseInt(decimal, true) == got);
            FUZZ_CHECK(JoyInit::ParseInt(HexText(*got), false) == got);
        }
    }
    // Without the C prefix a "0x" text is never a number.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        FUZZ_CHECK(!JoyInit::ParseInt(text, false).has_value());
}

// ---------------------------------------------------------------------------
// Reads.

/// The name with its letters' case flipped, which must not change a lookup.
std::string FlipCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = AsciiUpper(c);
        else if (c >= 'A' && c <= 'Z')
            c = AsciiLower(c);
    }
    return out;
}

/// A found value is trimmed, on one line and at most MaxValueLength bytes.
void CheckReadResult(const TIniText& ini, std::string_view section, std::string_view key) {
    const std::string a = ini.Read(section, key, "\x01 fallback A");
    const std::string b = ini.Read(section, key, "\x02 fallback B");
    if (a != b) { // the key is missing: each read gave its own fallback
        FUZZ_CHECK(a == "\x01 fallback A");
        FUZZ_CHECK(b == "\x02 fallback B");
    } else {
        FUZZ_CHECK(a.size() <= JoyInit::detail::MaxValueLength);
        FUZZ_CHECK(a.find('\n') == std::string::npos);
        FUZZ_CHECK(a.size() == JoyInit::detail::MaxValueLength || Trimmed(a).size() == a.size());
        if (!a.empty()) FUZZ_CHECK(!IsBlank(a.front()));
    }
    FUZZ_CHECK(ini.Read(FlipCase(section), FlipCase(key), "\x01 fallback A") == a);
}

/// Section and key names taken from the text itself (a few of each), so that
/// reads also reach sections that are not ours.
struct Names {
    std::vector<std::string> sections;
    std::vector<std::string> keys;
};

Names NamesIn(std::string_view text) {
    Names names;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = Trimmed(line);
        if (!line.empty() && line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos && names.sections.size() < 4)
                names.sections.emplace_back(Trimmed(line.substr(1, close - 1)));
        } else if (const auto key = KeyNameOf(lines[i], i == 0); key && names.keys.size() < 4) {
            names.keys.emplace_back(*key);
        }
        if (names.sections.size() >= 4 && names.keys.size() >= 4) break;
    }
    return names;
}

std::vector<std::string> OddSections() {
    return {"",
            " ",
            "KANAVA",
            "KANAVA0",
            "KANAVA5",
            "KANAVA10",
            "[KANAVA1]",
            "KANAVA1 ",
            std::string("KANAVA1\0", 8),
            "\xEF\xBB\xBF"
            "KANAVA1",
            "=",
            ";KANAVA1"};
}

std::vector<std::string> OddKeys() {
    return {"",       " ",    "U", "Use ", "Use=",  "Count",
            "Count3", "Temp", "B", ";Use", "[Use]", std::string("Use\0", 4)};
}

/// A byte-order mark in front, or CRLF for every LF, changes no read.
void CheckSameReads(std::string_view input, const TIniText& ini, const Names& found) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* section : Sections)
        for (const char* key : Keys)
            pairs.emplace_back(section, key);
    for (const std::string& section : found.sections)
        for (const std::string& key : found.keys)
            pairs.emplace_back(section, key);

    if (input.substr(0, 3) != "\xEF\xBB\xBF") {
        const TIniText withBom{"\xEF\xBB\xBF" + std::string(input)};
        for (const auto& [section, key] : pairs)
            FUZZ_CHECK(withBom.Read(section, key, "\x01") == ini.Read(section, key, "\x01"));
    }
    std::string crlf;
    crlf.reserve(input.size() * 2);
    for (char c : input) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const TIniText withCrlf{std::move(crlf)};
    for (const auto& [section, key] : pairs)
        FUZZ_CHECK(withCrlf.Read(section, key, "\x01") == ini.Read(section, key, "\x01"));
}

void CheckReads(const TIniText& ini, const Names& found) {
    for (const char* section : Sections)
        for (const char* key : Keys)
            CheckReadResult(ini, section, key);
    for (const std::string& section : OddSections())
        CheckReadResult(ini, section, "Use");
    for (const std::string& key : OddKeys())
        CheckReadResult(ini, "KANAVA1", key);
    for (const std::string& section : found.sections)
        for (const std::string& key : found.keys)
            CheckReadResult(ini, section, key);
}

// ---------------------------------------------------------------------------
// Writes.

struct Written {
    std::string section;
    std::string key;
    std::string value;
};

/// Every line of before is in after, in order, except key lines of the
/// written keys, which may be replaced by their new "Key=value" line. After
/// may also hold added "Key=value" lines and "[Section]" headers. A final line
/// that had no line break may have gained the CR of a CRLF break. The lines of
/// the erased keys (those a save removes where the program holds no value, and
/// writes where it holds one) are left out on both sides, in every section: a
/// loose check there, whose values the caller checks by reading them back.
void CheckOtherLinesKept(std::string_view before, std::string_view after,
                         const std::vector<Written>& writes,
                         const std::vector<std::string>& erased) {
    const auto without = [&](std::string_view text) {
        std::vector<std::string_view> lines = SplitLines(text);
        std::vector<std::string_view> kept;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto key = KeyNameOf(lines[i], i == 0);
            if (!key || std::none_of(erased.begin(), erased.end(),
                                     [&](const std::string& e) { return EqualNoCase(*key, e); }))
                kept.push_back(lines[i]);
        }
        return kept;
    };
    const std::vector<std::string_view> old = without(before);
    const std::vector<std::string_view> now = without(after);
    const bool lastOpen = !before.empty() && before.back() != '\n';

    auto writtenKeyOf = [&](std::string_view line) -> std::optional<std::string_view> {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const Written& w : writes)
            if (line.size() == w.key.size() + 1 + w.value.size() &&
                line.substr(0, w.key.size()) == w.key && line[w.key.size()] == '=' &&
                line.substr(w.key.size() + 1) == w.value)
                return std::string_view(w.key);
        return std::nullopt;
    };
    auto isAddedHeader = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const Written& w : writes)
            if (line == "[" + w.section + "]") return true;
        return false;
    };

    std::size_t i = 0;
    std::size_t replaced = 0;
    for (std::size_t j = 0; j < now.size(); ++j) {
        if (i < old.size() &&
            (now[j] == old[i] ||
             (lastOpen && i + 1 == old.size() && now[j].size() == old[i].size() + 1 &&
              now[j].substr(0, old[i].size()) == old[i] && now[j].back() == '\r'))) {
            ++i;
            continue;
        }
        if (const auto key = writtenKeyOf(now[j])) {
            if (i < old.size()) {
                const auto oldKey = KeyNameOf(old[i], i == 0);
                if (oldKey && EqualNoCase(*oldKey, *key)) { // an old value replaced
                    ++i;
                    ++replaced;
                }
            }
            continue;
        }
        FUZZ_CHECK(isAddedHeader(now[j])); // otherwise a line was changed or lost
    }
    FUZZ_CHECK(i == old.size());
    FUZZ_CHECK(replaced <= writes.size());
}

std::uint32_t Fnv(std::string_view data, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : data)
        h = (h ^ c) * 16777619u;
    return h;
}

void CheckWrites(std::string_view input, const Names& found) {
    TIniText ini{std::string(input)};

    // Probes outside our keys: their values must not move.
    std::vector<std::pair<std::string, std::string>> probes;
    for (const std::string& section : found.sections)
        for (const std::string& key : found.keys) {
            bool ours = false;
            for (const char* s : Sections)
                for (const char* k : Keys)
                    ours = ours || (EqualNoCase(section, s) && EqualNoCase(key, k));
            if (!ours) probes.emplace_back(section, key);
        }
    probes.emplace_back("KANAVA1", "Other");
    probes.emplace_back("KANAVA5", "Use");
    std::vector<std::string> probeValues;
    for (const auto& [section, key] : probes)
        probeValues.push_back(ini.Read(section, key, "\x01 none"));

    std::vector<Written> writes;
    const std::uint32_t seed = Fnv(input, 0);
    for (std::size_t s = 0; s < Sections.size(); ++s)
        for (std::size_t k = 0; k < Keys.size(); ++k) {
            const auto value =
                static_cast<std::int32_t>(Fnv(input, seed + static_cast<std::uint32_t>(s * 7 + k)));
            writes.push_back({Sections[s], Keys[k], std::to_string(value)});
        }
    for (const Written& w : writes)
        ini.Write(w.section, w.key, w.value);

    for (const Written& w : writes) {
        FUZZ_CHECK(ini.Read(w.section, w.key, "\x01 none") == w.value);
        FUZZ_CHECK(JoyInit::ParseInt(ini.Read(w.section, w.key, ""), true) ==
                   ReferenceParse(w.value, false));
    }
    for (std::size_t p = 0; p < probes.size(); ++p)
        FUZZ_CHECK(ini.Read(probes[p].first, probes[p].second, "\x01 none") == probeValues[p]);
    CheckOtherLinesKept(input, ini.Text(), writes, {});

    // Writing the same values again changes nothing.
    const std::string once = ini.Text();
    for (const Written& w : writes)
        ini.Write(w.section, w.key, w.value);
    FUZZ_CHECK(ini.Text() == once);

    // A line break in a value becomes a space and cannot start a new line.
    TIniText broken{std::string(input)};
    broken.Write("KANAVA2", "Temp1", "1\n[KANAVA3]\r\nUse=9");
    FUZZ_CHECK(broken.Read("KANAVA2", "Temp1", "") == "1 [KANAVA3]  Use=9");
    FUZZ_CHECK(broken.Read("KANAVA3", "Use", "\x01") ==
               TIniText{std::string(input)}.Read("KANAVA3", "Use", "\x01"));
}

// ---------------------------------------------------------------------------
// The settings file: load, save, load.

std::string g_dir;
std::string g_file;

void RemoveScratch() {
    if (g_file.empty()) return;
    ::unlink(g_file.c_str());
    ::unlink((g_file + ".tmp").c_str());
    ::rmdir(g_dir.c_str());
}

/// Made once per process; a RAM-backed place is preferred so that the
/// flushes of every save stay cheap.
const std::string& ScratchFile() {
    if (g_file.empty()) {
        std::string base = "/dev/shm";
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base = (tmp && *tmp) ? tmp : "/tmp";
        }
        std::string pattern = base + "/pemla-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("fuzz_settings: mkdtemp");
            std::abort();
        }
        g_dir = pattern;
        g_file = g_dir + "/PEMLA.INI";
        std::atexit(RemoveScratch);
    }
    return g_file;
}

void WriteFileOrDie(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        FUZZ_CHECK(n > 0);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    FUZZ_CHECK(::close(fd) == 0);
}

/// The text SaveSettings must have written for one table entry.
std::array<std::string, 7> SavedValues(const JoyInit::TKanava& k) {
    using JoyInit::KelvinOffset;
    using JoyInit::WrapAdd;
    using JoyInit::WrapSub;
    return {k.Use ? "1" : "0",
            std::to_string(k.Count0),
            std::to_string(WrapAdd(k.Count1, k.Count0)),
            std::to_string(WrapAdd(k.Count2, k.Count0)),
            std::to_string(WrapSub(k.Temp1, KelvinOffset)),
            std::to_string(WrapSub(k.Temp2, KelvinOffset)),
            std::to_string(k.BVakio)};
}

void CheckJoyFlags() {
    // A channel counts for its joystick when in use and reading the game port.
    const auto port = [](std::size_t i) {
        return JoyInit::Kanavat[i].Use &&
               Sensors::ParseSource(JoyInit::Sources[i]).kind == Sensors::TSource::TKind::GamePort;
    };
    FUZZ_CHECK(JoyInit::Joy1Use == (port(0) || port(1)));
    FUZZ_CHECK(JoyInit::Joy2Use == (port(2) || port(3)));
}

void CheckLoadSaveLoad(std::string_view input) {
    const std::string& path = ScratchFile();
    ::unlink(path.c_str());
    if (!input.empty()) WriteFileOrDie(path, input); // empty input: no file at all

    JoyInit::LoadSettings(path);
    FUZZ_CHECK(JoyInit::IniName == path);
    CheckJoyFlags();
    const std::array<JoyInit::TKanava, 4> first = JoyInit::Kanavat;
    const std::array<std::string, 4> sources = JoyInit::Sources;
    const std::array<JoyInit::TAlarmLimits, 4> limits = JoyInit::Limits;

    // The table comes from the file's first KANAVAn sections.
    const TIniText original{std::string(input)};
    for (std::size_t s = 0; s < Sections.size(); ++s) {
        const auto use = JoyInit::ParseInt(original.Read(Sections[s], "Use", ""), true);
        if (use) FUZZ_CHECK(first[s].Use == (*use != 0));
        const auto count0 = JoyInit::ParseInt(original.Read(Sections[s], "Count0", ""), true);
        if (count0) FUZZ_CHECK(first[s].Count0 == *count0);
    }

    JoyInit::Changed = true;
    try {
        JoyInit::SaveSettings();
    } catch (const JoyInit::EIniFileException& e) {
        std::fprintf(stderr, "fuzz_settings: save failed: %s: %s\n", e.what(), e.reason().c_str());
        std::abort();
    }
    FUZZ_CHECK(!JoyInit::Changed);
    FUZZ_CHECK(JoyInit::Kanavat == first);
    FUZZ_CHECK(::access((path + ".tmp").c_str(), F_OK) != 0);

    const std::string saved = JoyInit::detail::ReadWholeFile(path);
    const TIniText savedIni{saved};
    std::vector<Written> writes;
    std::vector<std::string> erased;
    for (std::size_t s = 0; s < Sections.size(); ++s) {
        const std::array<std::string, 7> values = SavedValues(first[s]);
        for (std::size_t k = 0; k < Keys.size(); ++k) {
            FUZZ_CHECK(savedIni.Read(Sections[s], Keys[k], "\x01 none") == values[k]);
            writes.push_back({Sections[s], Keys[k], values[k]});
        }
        // Written where the program holds a value, removed where it holds none. A value is
        // written on one line: a CR or LF in it (a lone CR is no line break) becomes a space.
        std::string source = sources[s];
        std::replace(source.begin(), source.end(), '\r', ' ');
        std::replace(source.begin(), source.end(), '\n', ' ');
        const std::pair<const char*, std::optional<std::string>> optional[] = {
            {"Source", source.empty() ? std::nullopt : std::optional(source)},
            {"AlarmLow",
             limits[s].Low ? std::optional(std::to_string(*limits[s].Low)) : std::nullopt},
            {"AlarmHigh",
             limits[s].High ? std::optional(std::to_string(*limits[s].High)) : std::nullopt},
        };
        for (const auto& [key, value] : optional) {
            FUZZ_CHECK(savedIni.Read(Sections[s], key, "\x01 none") == value.value_or("\x01 none"));
            erased.push_back(key);
        }
    }
    CheckOtherLinesKept(input, saved, writes, erased);

    // Everything else in the table must survive the round trip unchanged.
    JoyInit::Kanavat = {};
    JoyInit::LoadSettings(path);
    CheckJoyFlags();
    for (std::size_t s = 0; s < Sections.size(); ++s)
        FUZZ_CHECK(JoyInit::Kanavat[s] == first[s]);

    // A second save of the same table writes the same bytes.
    JoyInit::SaveSettings();
    FUZZ_CHECK(JoyInit::detail::ReadWholeFile(path) == saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    CheckParseInt(input);
    CheckParseInt(Trimmed(input));

    const TIniText ini{std::string(input)};
    const Names found = NamesIn(input);
    CheckReads(ini, found);
    CheckSameReads(input, ini, found);
    CheckWrites(input, found);

    if (size <= MaxFileInput) CheckLoadSaveLoad(input);
    return 0;
}
