// Settings the window cannot write (read-only, size limit, full disk): it says so and goes on.
#include "WindowFixture.h"

#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

/// Set in the copy of this program that runs one case; unset in the one that starts it.
constexpr const char* ChildVariable = "PEMLA_FAULTS_CHILD";
constexpr uid_t Nobody = 65534;

/// How the process that runs a case is set up before it starts.
enum class TIsolation {
    /// As uid and gid 65534 when started as root, so that permission bits count; else as is.
    AsNobody,
    /// Root only: in a mount namespace of its own, a 64 KiB tmpfs as its temporary folder.
    TinyTmpfs,
    /// A process of its own, as the same user.
    AsIs,
};

/// One way the settings become unwritable, and the way the user puts it right.
struct TUnwritableCase {
    const char* name;
    TIsolation isolation;
    void (*Break)(const std::string& folder, const std::string& ini);
    void (*Fix)(const std::string& folder, const std::string& ini);
};

void ChangeMode(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

rlimit SavedFileSize{};

void LimitFileSize(const std::string&, const std::string&) {
    // A write past the limit then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &SavedFileSize), 0);
    rlimit small = SavedFileSize;
    // The new text is longer: its first page is written, then the limit is hit.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
}

void UnlimitFileSize(const std::string&, const std::string&) {
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &SavedFileSize), 0);
}

void FillDisk(const std::string& folder, const std::string&) {
    struct statfs fs {};
    ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC)) << folder << " is no tmpfs";
    ASSERT_LE(fs.f_blocks * fs.f_bsize, 64u * 1024) << folder << " is not the small tmpfs";
    ASSERT_GE(fs.f_bavail, 1u);
    // Leave one page free: the new text needs two, so the disk fills during the write.
    WriteText(folder + "/filler", std::string((fs.f_bavail - 1) * fs.f_bsize, 'f'));
    ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 1u);
}

void EmptyDisk(const std::string& folder, const std::string&) {
    ASSERT_TRUE(std::filesystem::remove(folder + "/filler"));
}

const TUnwritableCase Cases[] = {
    {"ReadOnlyFile", TIsolation::AsNobody,
     [](const std::string&, const std::string& ini) { ChangeMode(ini, 0444); },
     [](const std::string&, const std::string& ini) { ChangeMode(ini, 0644); }},
    {"ReadOnlyFolderAndFile", TIsolation::AsNobody,
     [](const std::string& folder, const std::string& ini) {
         ChangeMode(ini, 0444);
         ChangeMode(folder, 0555);
     },
     [](const std::string& folder, const std::string& ini) {
         ChangeMode(folder, 0755);
         ChangeMode(ini, 0644);
     }},
    {"FileSizeLimit", TIsolation::AsIs, LimitFileSize, UnlimitFileSize},
    {"FullTmpfs", TIsolation::TinyTmpfs, FillDisk, EmptyDisk},
};

/// A settings file that can be written though not in the usual way.
struct TWritableCase {
    const char* name;
    TIsolation isolation;
    /// Before the file is written: where it lives (ini may become a link).
    void (*Place)(const std::string& folder, const std::string& ini);
    /// After it is written: the permissions the save meets.
    void (*Lock)(const std::string& folder, const std::string& ini);
    /// The path of the file itself, which the save must change.
    std::string (*Target)(const std::string& folder, const std::string& ini);
    bool inPlace; ///< the file keeps its inode: no temporary file could be made
};

void LinkToRealFolder(const std::string& folder, const std::string& ini) {
    std::filesystem::create_directory(folder + "/real");
    std::filesystem::create_symlink("real/pemla.INI", ini);
}
std::string SameFile(const std::string&, const std::string& ini) {
    return ini;
}
std::string RealFile(const std::string& folder, const std::string&) {
    return folder + "/real/pemla.INI";
}

const TWritableCase WritableCases[] = {
    {"WritableFileInReadOnlyFolder", TIsolation::AsNobody,
     [](const std::string&, const std::string&) {},
     [](const std::string& folder, const std::string&) { ChangeMode(folder, 0555); }, SameFile,
     true},
    {"LinkToAFileElsewhere", TIsolation::AsIs, LinkToRealFolder,
     [](const std::string&, const std::string&) {}, RealFile, false},
    {"LinkToAWritableFileInAReadOnlyFolder", TIsolation::AsNobody, LinkToRealFolder,
     [](const std::string& folder, const std::string&) { ChangeMode(folder + "/real", 0555); },
     RealFile, true},
};

/// Notes of the user's, long enough that the file takes two pages.
const std::string Notes = "; " + std::string(6000, 'n') + "\n";
const std::string OldText = Notes + "[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n";

/// The text with the user's notes cut short, for failure messages.
std::string Abridged(const std::string& text) {
    return text.rfind(Notes, 0) == 0 ? "; <the notes>\n" + text.substr(Notes.size()) : text;
}

std::vector<std::string> TmpFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

void PrintTo(const TUnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

/// Runs the current test again in a new process of this program, set up as isolation says,
/// and fails unless that process ran the test and it passed. Skips when the setup is not
/// possible here (exit status 77 before the program starts). scratch: a folder for the tmpfs.
void RunInChild(TIsolation isolation, const TempDir& scratch) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string full = std::string(info->test_suite_name()) + "." + info->name();
    const std::string mountPoint = scratch.File("tmpfs");
    if (isolation == TIsolation::TinyTmpfs) std::filesystem::create_directory(mountPoint);
    const bool dropPrivileges = isolation == TIsolation::AsNobody && ::getuid() == 0;

    // Everything the child needs is made before fork: it only makes system calls.
    std::vector<std::string> args = {"test_Unwritable", "--gtest_filter=" + full,
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("TMPDIR=") || v.starts_with(ChildVariable) ||
            (dropPrivileges && (v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR="))))
            continue;
        env.emplace_back(v);
    }
    env.push_back(std::string(ChildVariable) + "=1");
    if (isolation == TIsolation::TinyTmpfs) env.push_back("TMPDIR=" + mountPoint);
    if (dropPrivileges) {
        env.push_back("TMPDIR=/tmp");
        env.push_back("HOME=/tmp");
    }
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The program is opened as the user who started it: a folder on the way
    // to it may be closed to uid 65534.
    const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(exe, 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        auto fail = [](const char* what, int status) {
            const char* reason = ::strerrordesc_np(errno); // no locale, no allocation
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, what, std::strlen(what));
            n = ::write(STDERR_FILENO, ": ", 2);
            n = ::write(STDERR_FILENO, reason, std::strlen(reason));
            n = ::write(STDERR_FILENO, "\n", 1);
            ::_exit(status);
        };
        if (dropPrivileges) {
            if (::setgroups(0, nullptr) != 0) fail("setgroups", 70);
            if (::setgid(Nobody) != 0) fail("setgid 65534", 70);
            if (::setuid(Nobody) != 0) fail("setuid 65534", 70);
            if (::chdir("/") != 0) fail("chdir /", 70);
        }
        if (isolation == TIsolation::TinyTmpfs) {
            if (::getuid() != 0) {
                errno = EPERM;
                fail("SKIP: mounting a tmpfs needs root", 77);
            }
            if (::unshare(CLONE_NEWNS) != 0) fail("SKIP: unshare(CLONE_NEWNS)", 77);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail("SKIP: making / private", 77);
            if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
                fail("SKIP: mount -t tmpfs", 77);
        }
        ::fexecve(exe, argv.data(), envp.data());
        fail("fexecve", 71);
    }
    ::close(fds[1]);
    ::close(exe);
    ASSERT_GT(pid, 0);

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            output += "\n(no end after 60 s: killed)\n";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::printf("---- %s in its own process%s ----\n%s---- end ----\n", full.c_str(),
                dropPrivileges ? " as uid 65534" : "", output.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "the setup is not possible here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(output.find("[       OK ] " + full), std::string::npos)
        << "the child did not run and pass " << full;
}

class Unwritable : public WindowTest, public ::testing::WithParamInterface<TUnwritableCase> {};

TEST_P(Unwritable, SaveFailsWithItsMessageAndTheWindowGoesOn) {
    const TUnwritableCase& c = GetParam();
    if (!std::getenv(ChildVariable)) {
        RunInChild(c.isolation, dir);
        return;
    }
    const std::string folder = dir.Path().string();
    Start(OldText);
    Restore();
    Ticks(32);
    ASSERT_EQ(Title(), "   25   25 °C");

    c.Break(folder, ini);
    if (HasFatalFailure()) return;
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    Ctl<QCheckBox>("CheckBox2")->click();
    ASSERT_TRUE(JoyInit::Changed);
    EXPECT_FALSE(form->close()) << "the save succeeded";
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(errors, std::vector<std::string>{"Unable to write to " + ini});
    EXPECT_EQ(Abridged(ReadText(ini)), Abridged(OldText));
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(TmpFiles(folder), std::vector<std::string>{});

    // The window goes on: a readout still reaches the title.
    port.SetWindowSum(0, 300000);
    Ticks(48); // a readout after a whole window of the new readings
    EXPECT_EQ(Title(), "   41   25   25 °C");

    // Put right, the next close saves the change that failed, the user's notes with it.
    c.Fix(folder, ini);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(form->close());
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(form->SettingsLost());
    EXPECT_EQ(ReadText(ini).rfind(Notes, 0), 0u);
    EXPECT_EQ(TmpFiles(folder), std::vector<std::string>{});
    JoyInit::Kanavat = {};
    JoyInit::LoadSettings(ini);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(JoyInit::Kanavat[i].Use, i < 3) << "channel " << i + 1;
}

std::string CaseName(const ::testing::TestParamInfo<TUnwritableCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, Unwritable, ::testing::ValuesIn(Cases), CaseName);

void PrintTo(const TWritableCase& c, std::ostream* os) {
    *os << c.name;
}

class Writable : public WindowTest {};

TEST_F(Writable, OwnerAndGroupOfAnotherUserAreKept) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Start(OldText);
    ASSERT_EQ(::chown(ini.c_str(), Nobody, Nobody), 0) << std::strerror(errno);
    ChangeMode(ini, 0640);
    Ctl<QCheckBox>("CheckBox2")->click();
    EXPECT_TRUE(form->close());
    EXPECT_EQ(errors, std::vector<std::string>{});
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, Nobody);
    EXPECT_EQ(after.st_gid, Nobody);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(ReadText(ini).find("[KANAVA2]\nUse=1"), std::string::npos);
}

class WritableCase : public WindowTest, public ::testing::WithParamInterface<TWritableCase> {};

TEST_P(WritableCase, SaveGoesToTheFileAndKeepsWhatIsAroundIt) {
    const TWritableCase& c = GetParam();
    if (!std::getenv(ChildVariable)) {
        RunInChild(c.isolation, dir);
        return;
    }
    const std::string folder = dir.Path().string();
    c.Place(folder, ini);
    Start(OldText);
    c.Lock(folder, ini);
    if (HasFatalFailure()) return;
    const std::string target = c.Target(folder, ini);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    struct stat link {};
    ASSERT_EQ(::lstat(ini.c_str(), &link), 0);

    Ctl<QCheckBox>("CheckBox2")->click();
    EXPECT_TRUE(form->close()) << "the save failed";
    EXPECT_EQ(errors, std::vector<std::string>{});
    const std::string text = ReadText(target);
    EXPECT_EQ(text.rfind(Notes, 0), 0u) << "the user's notes were lost";
    EXPECT_NE(text.find("[KANAVA2]\nUse=1"), std::string::npos) << Abridged(text);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, static_cast<off_t>(text.size()));
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.inPlace) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    }
    struct stat linkAfter {};
    ASSERT_EQ(::lstat(ini.c_str(), &linkAfter), 0);
    EXPECT_EQ(S_ISLNK(linkAfter.st_mode), S_ISLNK(link.st_mode)) << "a link must stay a link";
    EXPECT_EQ(TmpFiles(folder), std::vector<std::string>{});
    if (target != ini) {
        EXPECT_EQ(TmpFiles(std::filesystem::path(target).parent_path()),
                  std::vector<std::string>{});
    }
    // The next start reads back what was saved.
    JoyInit::Kanavat = {};
    JoyInit::LoadSettings(ini);
    EXPECT_TRUE(JoyInit::Kanavat[1].Use);
}

std::string WritableName(const ::testing::TestParamInfo<TWritableCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, WritableCase, ::testing::ValuesIn(WritableCases), WritableName);

} // namespace
