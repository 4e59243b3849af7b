// Tests of the private-profile text: reads from odd files and writes that keep the rest.
#include "Profile.h"

#include "TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>
#include <vector>

using JoyInit::detail::TIniText;

namespace {

using namespace std::string_literals;

/// The code of the std::system_error that call throws; an empty code when it
/// throws none.
template <typename Call> std::error_code ErrorOf(Call call) {
    // Only std::system_error is caught; any other exception leaves the test. A call that returns
    // normally gives a default-constructed code.
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

// Each case reads one key with the fallback "fb", so "fb" in `expected` means the key was not
// found.
TEST(IniRead, FindsKeysInOddlyShapedFiles) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        std::string expected;
    };
    // Texts holding NULs use the `s` suffix so the string keeps every byte past the first `\0`.
    // Section and key names match regardless of case. Only the first of duplicate sections is
    // searched, so a key present only in the second is missed. A lone CR does not end a line. A
    // 5000-character value comes back cut to 1023 characters, and a 1 MiB junk line does not stop
    // later sections being found.
    const Case cases[] = {
        {"plain", "[A]\nk=v\n", "A", "k", "v"},
        {"case of names", "[kAnAvA1]\nCOUNT0=5\n", "KANAVA1", "count0", "5"},
        {"blanks trimmed", "  [ A ]  \n   k  =  v w  \n", "A", "k", "v w"},
        {"CRLF", "[A]\r\nk=v\r\n", "A", "k", "v"},
        {"byte-order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
        {"no final newline", "[A]\nk=v", "A", "k", "v"},
        {"first duplicate key wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
        {"first duplicate section wins", "[A]\nk=1\n[A]\nk=2\n", "A", "k", "1"},
        {"key only in second duplicate", "[A]\nx=1\n[A]\nk=2\n", "A", "k", "fb"},
        {"key outside any section", "k=0\n[A]\nk=1\n", "A", "k", "1"},
        {"key before sections only", "k=0\n", "A", "k", "fb"},
        {"missing section", "[B]\nk=1\n", "A", "k", "fb"},
        {"missing key", "[A]\nj=1\n", "A", "k", "fb"},
        {"empty file", "", "A", "k", "fb"},
        {"comment is no key", "[A]\n;k=1\n", "A", "k", "fb"},
        {"key in next section", "[A]\n[B]\nk=1\n", "A", "k", "fb"},
        {"empty value", "[A]\nk=\n", "A", "k", ""},
        {"equals in value", "[A]\nk=a=b\n", "A", "k", "a=b"},
        {"NUL in value",
         "[A]\nk=1\0"s
         "2\n",
         "A", "k",
         "1\0"s
         "2"},
        {"NUL elsewhere", "\0\0\n[A]\nk=3\n"s, "A", "k", "3"},
        {"binary junk", "\xff\xfe\x01[\x80]\n[A]\nk=4\n\xff", "A", "k", "4"},
        {"unclosed header", "[A\nk=1\n", "A", "k", "fb"},
        {"CR only", "[A]\rk=1\r", "A", "k", "fb"},
        {"long value cut", "[A]\nk=" + std::string(5000, 'x') + "\n", "A", "k",
         std::string(1023, 'x')},
        {"long junk line", std::string(1 << 20, 'j') + "\n[A]\nk=5\n", "A", "k", "5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TIniText(c.text).Read(c.section, c.key, "fb"), c.expected) << c.what;
}

// Each text gets `k=9` written under `[A]`. The whole text is then compared, and the key is read
// back with the names in other letter case.
TEST(IniWrite, ChangesOnlyTheKeyWritten) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // An existing key is replaced in place with its own line ending. A new key goes after the
    // section's last key, ahead of any blank line. A missing final newline is added before
    // appending, and a new section goes at the end using the file's CRLF or LF. The BOM, NULs and
    // keys outside sections stay untouched.
    const Case cases[] = {
        {"new file", "", "[A]\nk=9\n"},
        {"replace", "; c\n[A]\nj=1\nk=2\n\n[B]\nk=3\n", "; c\n[A]\nj=1\nk=9\n\n[B]\nk=3\n"},
        {"replace keeps CRLF", "[A]\r\nk=2\r\nj=1\r\n", "[A]\r\nk=9\r\nj=1\r\n"},
        {"add key after the last key", "[A]\nj=1\n\n[B]\n", "[A]\nj=1\nk=9\n\n[B]\n"},
        {"add key to empty section", "[A]\n[B]\nx=1\n", "[A]\nk=9\n[B]\nx=1\n"},
        {"add key at end without newline", "[A]\nj=1", "[A]\nj=1\nk=9\n"},
        {"add section without newline", "[B]\nx=1", "[B]\nx=1\n[A]\nk=9\n"},
        {"add section in CRLF file", "[B]\r\nx=1\r\n", "[B]\r\nx=1\r\n[A]\r\nk=9\r\n"},
        {"first duplicate changes", "[A]\nk=1\n[A]\nk=2\n", "[A]\nk=9\n[A]\nk=2\n"},
        {"after byte-order mark", "\xEF\xBB\xBF[A]\nk=1\n", "\xEF\xBB\xBF[A]\nk=9\n"},
        {"NULs kept", "\0x\n[A]\nk=1\n"s, "\0x\n[A]\nk=9\n"s},
        {"key outside sections kept", "k=1\n[A]\n", "k=1\n[A]\nk=9\n"},
    };
    for (const Case& c : cases) {
        TIniText ini(c.before);
        ini.Write("A", "k", "9");
        EXPECT_EQ(ini.Text(), c.after) << c.what;
        EXPECT_EQ(ini.Read("a", "K", "fb"), "9") << c.what;
    }
}

// The key's line goes together with its line break. When the key is the last line and has no
// break, the break before it stays, so "[A]\nj=1\nk=2" becomes "[A]\nj=1\n". A missing key or
// section leaves the text unchanged.
TEST(IniErase, RemovesOnlyThatKeysLine) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"middle key", "[A]\nj=1\nk=2\nl=3\n", "[A]\nj=1\nl=3\n"},
        {"CRLF", "[A]\r\nk=2\r\nj=1\r\n", "[A]\r\nj=1\r\n"},
        {"last line without break", "[A]\nj=1\nk=2", "[A]\nj=1\n"},
        {"other section's key stays", "[B]\nk=1\n[A]\nk=2\n", "[B]\nk=1\n[A]\n"},
        {"first duplicate only", "[A]\nk=1\nk=2\n", "[A]\nk=2\n"},
        {"missing key", "[A]\nj=1\n", "[A]\nj=1\n"},
        {"missing section", "[B]\nk=1\n", "[B]\nk=1\n"},
    };
    for (const Case& c : cases) {
        TIniText ini(c.before);
        ini.Erase("a", "K");
        EXPECT_EQ(ini.Text(), c.after) << c.what;
    }
}

TEST(IniWrite, LineBreaksInAValueCannotMakeNewLines) {
    TIniText ini;
    ini.Write("A", "k", "1\n[B]\r\nx=2");
    // Each CR or LF in the value becomes a space, so "\r\n" turns into two spaces and no `[B]`
    // section is created.
    EXPECT_EQ(ini.Text(), "[A]\nk=1 [B]  x=2\n");
    EXPECT_EQ(ini.Read("B", "x", "fb"), "fb");
}

TEST(ReplaceFile, WritesNewAndReplacesOld) {
    TempDir dir;
    const std::string path = dir.File("s.INI");
    JoyInit::detail::ReplaceFile(path, "one");
    EXPECT_EQ(ReadText(path), "one");
    JoyInit::detail::ReplaceFile(path, "two");
    EXPECT_EQ(ReadText(path), "two");
    // After two saves only `s.INI` remains in the folder.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"s.INI"}) << "a temporary file was left";
}

// `s.INI` is a link into `real/`, and cleanup works in the target's folder. Only regular files
// named after the target, then a dot, six letters or digits and `.tmp`, are removed. Names with
// five characters, a hyphen, no middle part, another base or extra text survive. A directory and a
// link with matching names survive too, as does a matching file beside the link.
TEST(ReplaceFile, LeftoversOfKilledSavesGoAndNothingElse) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "real");
    const std::string path = dir.File("s.INI");
    std::filesystem::create_symlink(dir.File("real/s.INI"), path);
    WriteText(dir.File("real/s.INI"), "settings");
    WriteText(dir.File("elsewhere"), "x");
    const std::pair<const char*, bool> files[] = {
        // name in real/, removed
        {"s.INI.Ab3x9Z.tmp", true},  {"s.INI.000000.tmp", true},   {"s.INI.tmp", false},
        {"s.INI.backup", false},     {"s.INI.Ab3x9.tmp", false},   {"s.INI.Ab-x9Z.tmp", false},
        {"t.INI.Ab3x9Z.tmp", false}, {"s.INI.Ab3x9Z.tmpx", false}, {"xs.INI.Ab3x9Z.tmp", false},
    };
    for (auto [name, removed] : files)
        WriteText(dir.File(std::string("real/") + name), "left");
    std::filesystem::create_directory(dir.Path() / "real" / "s.INI.Dir000.tmp");
    std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("real/s.INI.Link00.tmp"));
    WriteText(dir.File("s.INI.Beside.tmp"), "beside the link, not the file");

    JoyInit::detail::RemoveLeftoverTemporaries(path);
    for (auto [name, removed] : files)
        EXPECT_EQ(std::filesystem::exists(dir.File(std::string("real/") + name)), !removed) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("real/s.INI.Dir000.tmp")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("real/s.INI.Link00.tmp")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("s.INI.Beside.tmp")));
    // Neither the settings the link points to nor the file the planted link points to is changed.
    EXPECT_EQ(ReadText(dir.File("real/s.INI")), "settings");
    EXPECT_EQ(ReadText(dir.File("elsewhere")), "x");
}

// A symlink already sits at `s.INI.tmp`, pointing at another file. The save still lands in
// `s.INI`, and the linked file keeps its text.
TEST(ReplaceFile, WritesNothingThroughALinkPlantedBesideTheFile) {
    TempDir dir;
    const std::string path = dir.File("s.INI");
    const std::string victim = dir.File("victim");
    WriteText(victim, "precious");
    std::filesystem::create_symlink(victim, path + ".tmp");
    JoyInit::detail::ReplaceFile(path, "new");
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(ReadText(victim), "precious");
}

// A missing file reads as an empty string, while reading a directory throws std::system_error with
// `is_a_directory`.
TEST(ReadWholeFile, MissingFileIsEmptyAndAFolderIsAnError) {
    TempDir dir;
    EXPECT_EQ(JoyInit::detail::ReadWholeFile(dir.File("none")), "");
    EXPECT_EQ(ErrorOf([&] { JoyInit::detail::ReadWholeFile(dir.Path().string()); }),
              std::make_error_code(std::errc::is_a_directory));
}

} // namespace
