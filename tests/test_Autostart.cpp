// Tests of the autostart entry: where it goes, how the program's path is quoted, writing and
// removing it.
#include "Autostart.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>

namespace {

// Each case pairs an XDG config value and a home folder with the expected entry path. An unset,
// empty or relative XDG value falls back to the home folder's .config. With neither value set, the
// path is empty.
TEST(AutostartEntryPath, FollowsXdgConfigHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart/pemla.desktop"},
        {nullptr, "/home/u", "/home/u/.config/autostart/pemla.desktop"},
        {"", "/home/u", "/home/u/.config/autostart/pemla.desktop"},
        {"relative/cfg", "/home/u", "/home/u/.config/autostart/pemla.desktop"},
        {nullptr, nullptr, ""},
    };
    // The message names the XDG value, or "(unset)" when it is null, so a failing case can be told
    // apart from the others.
    for (const Case& c : cases)
        EXPECT_EQ(Autostart::EntryPath(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
}

TEST(AutostartEntryText, QuotesTheProgramsPathAsDesktopEntriesRequire) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/pemla", R"(Exec="/usr/bin/pemla")"},
        {"/home/u/My Programs/pemla", R"(Exec="/home/u/My Programs/pemla")"},
        {"/opt/$x/pemla", R"(Exec="/opt/\\$x/pemla")"},
        {"/opt/a\"b/pemla", R"(Exec="/opt/a\\"b/pemla")"},
        {"/opt/a`b/pemla", R"(Exec="/opt/a\\`b/pemla")"},
        {"/opt/a\\b/pemla", R"(Exec="/opt/a\\\\b/pemla")"},
        {"/opt/100%/pemla", R"(Exec="/opt/100%%/pemla")"},
    };
    for (const Case& c : cases) {
        const std::string text = Autostart::EntryText(c.path);
        // Searching with a newline on both sides makes the Exec line match only as a whole line,
        // so a prefix or suffix on it fails. The message prints the full text.
        EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.path << "\n"
                                                                                   << text;
        // rfind with position 0 can only match at the start, so the text must begin with exactly
        // these three lines.
        EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Pemla\n", 0), 0u);
    }
}

TEST(AutostartSet, WritesTheEntryWithItsFoldersAndRemovesIt) {
    TempDir dir;
    // With no home folder given, the entry lands in an autostart folder under the scratch cfg
    // folder. That folder does not exist yet, so Set has to create it.
    const std::string entry = Autostart::EntryPath(dir.File("cfg").c_str(), nullptr);
    EXPECT_FALSE(Autostart::Enabled(entry));
    Autostart::Set(entry, "/usr/bin/pemla", true);
    EXPECT_TRUE(Autostart::Enabled(entry));
    EXPECT_EQ(ReadText(entry), Autostart::EntryText("/usr/bin/pemla"));
    // A second enable must leave the same content, neither appending to the file nor failing
    // because it already exists.
    Autostart::Set(entry, "/usr/bin/pemla", true); // again: the same file
    EXPECT_EQ(ReadText(entry), Autostart::EntryText("/usr/bin/pemla"));
    Autostart::Set(entry, "/usr/bin/pemla", false);
    EXPECT_FALSE(Autostart::Enabled(entry));
    EXPECT_NO_THROW(Autostart::Set(entry, "/usr/bin/pemla", false)) << "removing what is not there";
}

TEST(AutostartSet, FailureNamesThePathAndKeepsErrno) {
    TempDir dir;
    // A plain file named cfg stands where a folder must be, so making the autostart folder beneath
    // it fails with ENOTDIR.
    WriteText(dir.File("cfg"), "a file where the folder should be");
    const std::string entry = Autostart::EntryPath(dir.File("cfg").c_str(), nullptr);
    try {
        Autostart::Set(entry, "/usr/bin/pemla", true);
        FAIL() << "the entry was written through a file";
    } catch (const std::system_error& e) {
        // The error keeps its errno as an std::errc code, and its message must contain the path of
        // the file in the way.
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
        EXPECT_NE(std::string(e.what()).find(dir.File("cfg")), std::string::npos) << e.what();
    }
}

} // namespace
