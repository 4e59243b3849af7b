// Tests of one Pemla per settings file: the file's one name, its bus name, and the lock without a
// bus.
#include "Instance.h"
#include "JoyInit.h"
#include "TempDir.h"

#include <QCoreApplication>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Instance, EveryNameOfOneSettingsFileGivesOnePath) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "sub");
    WriteText(dir.File("pemla.INI"), "");
    std::filesystem::create_symlink(dir.File("pemla.INI"), dir.File("link.INI"));
    // The link at sub/up points back to the temp folder, so sub/up/pemla.INI reaches the same file
    // through a folder link, not only a file link.
    std::filesystem::create_directory_symlink(dir.Path(), dir.File("sub/up"));
    // The expected value is canonicalised as well, because the temp folder's own path may pass
    // through links; comparing with dir.File directly could fail even when CanonicalPath is right.
    const std::string real = std::filesystem::canonical(dir.File("pemla.INI")).string();
    for (const std::string& name :
         {dir.File("pemla.INI"), dir.File("./sub/../pemla.INI"), dir.File("link.INI"),
          dir.File("sub/up/pemla.INI"), dir.File("sub//../pemla.INI")})
        EXPECT_EQ(JoyInit::CanonicalPath(name), real) << name;
    // A file (and folders) not made yet: the path as far as it exists, the rest as written.
    EXPECT_EQ(JoyInit::CanonicalPath(dir.File("sub/up/new/./x.INI")),
              std::filesystem::canonical(dir.Path()).string() + "/new/x.INI");
    // Relative to the working folder.
    const auto cwd = std::filesystem::current_path();
    // This changes the whole process's working folder, so it must be put back before the test
    // ends; EXPECT_EQ does not return early, so the restore below always runs.
    std::filesystem::current_path(dir.Path() / "sub");
    EXPECT_EQ(JoyInit::CanonicalPath("../pemla.INI"), real);
    std::filesystem::current_path(cwd);
}

TEST(Instance, TheBusNameIsTheHashOfThePath) {
    // The 64-bit FNV-1a hash's published values: a later Pemla must find an earlier one.
    EXPECT_EQ(Instance::BusName(""), "fi.pemla.Pemla.icbf29ce484222325");
    // These expectations are fixed constants, so any change to the hash or to how it is printed
    // breaks this test.
    EXPECT_EQ(Instance::BusName("a"), "fi.pemla.Pemla.iaf63dc4c8601ec8c");
    EXPECT_EQ(Instance::BusName("foobar"), "fi.pemla.Pemla.i85944171f73967e8");
    // Only one pair of paths is checked, so this shows that the path feeds the name, not that
    // names never collide.
    EXPECT_NE(Instance::BusName("/home/a/pemla.INI"), Instance::BusName("/home/b/pemla.INI"));
    // The lock sits beside the settings file, at its path with ".lock" added.
    EXPECT_EQ(JoyInit::LockPath("/home/a/pemla.INI"), "/home/a/pemla.INI.lock");
}

TEST(Instance, WithoutABusTheLockStopsASecondClaimUntilTheFirstEnds) {
    TempDir dir;
    const std::string ini = dir.File("pemla.INI");
    std::string message;
    // This is held through a pointer so that it can be destroyed partway through the test, which
    // releases its claim before the third claim.
    auto first = std::make_unique<Instance::TInstance>();
    // ASSERT rather than EXPECT, because every later step assumes this process holds the lock.
    ASSERT_EQ(first->Claim(ini, message), Instance::TClaim::First) << message;
    EXPECT_EQ(message, "");
    // The lock file holds the holder's process id and a newline; the refusal message below quotes
    // that id.
    EXPECT_EQ(ReadText(ini + ".lock"), std::to_string(::getpid()) + "\n");

    // Another name of the same file is the same claim.
    std::filesystem::create_symlink(ini, dir.File("link.INI"));
    // The link was made to a file that did not exist yet; writing the file lets the link resolve,
    // so its canonical path becomes ini.
    WriteText(ini, "");
    Instance::TInstance second;
    // Both claims are made in one process, so the id in the message is this test's own.
    EXPECT_EQ(second.Claim(dir.File("link.INI"), message), Instance::TClaim::OtherRuns);
    EXPECT_NE(message.find("running with the settings file " + ini + " already (process " +
                           std::to_string(::getpid()) + ")"),
              std::string::npos)
        << message;

    // A different settings file has its own lock, unaffected by the one still held.
    Instance::TInstance other;
    EXPECT_EQ(other.Claim(dir.File("other.INI"), message), Instance::TClaim::First) << message;

    first.reset();
    Instance::TInstance third;
    EXPECT_EQ(third.Claim(ini, message), Instance::TClaim::First) << message;
}

TEST(Instance, ALockNameThatIsNotTheLockIsNeverWritten) {
    TempDir dir;
    const std::string ini = dir.File("pemla.INI");
    const std::string victim = dir.File("victim");
    struct TCase {
        const char* name;
        // Captureless lambdas convert to this plain function pointer, which keeps TCase an
        // aggregate.
        void (*Plant)(const std::string& lock, const std::string& victim);
        JoyInit::TSettingsLock::TState state;
        std::string error;
    };
    using TState = JoyInit::TSettingsLock::TState;
    // A symbolic link and a named pipe are refused with a message. A hard link and a file of other
    // text end up held. In every case the victim must still read "precious" afterwards.
    const TCase cases[] = {
        {"symbolic link to another file",
         [](const std::string& lock, const std::string& v) {
             std::filesystem::create_symlink(v, lock);
         },
         TState::Unavailable,
         "cannot use " + ini + ".lock as the lock: it is a symbolic link; remove it"},
        {"hard link to another file",
         [](const std::string& lock, const std::string& v) {
             std::filesystem::create_hard_link(v, lock);
         },
         TState::Held, ""},
        {"a file of other text",
         [](const std::string& lock, const std::string&) { WriteText(lock, "notes"); },
         TState::Held, ""},
        {"named pipe",
         [](const std::string& lock, const std::string&) {
             ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         },
         TState::Unavailable,
         "cannot use " + ini + ".lock as the lock: it is not a regular file; remove it"},
    };
    for (const TCase& c : cases) {
        // Each case starts fresh: the victim is rewritten and the previous lock name is removed.
        // Removing a link or pipe deletes only the entry, not what it points to.
        WriteText(victim, "precious");
        std::filesystem::remove(ini + ".lock");
        c.Plant(ini + ".lock", victim);
        // With no runtime folder there is no other place to lock, so the result depends only on
        // the name planted at ini.lock.
        const JoyInit::TSettingsLock lock = JoyInit::LockSettings(ini, nullptr);
        EXPECT_EQ(lock.state, c.state) << c.name;
        EXPECT_EQ(lock.error, c.error) << c.name;
        EXPECT_EQ(ReadText(victim), "precious") << c.name;
    }
}

/// Runs body with folder read-only to it, and returns what it returned: as root in a child
/// process with folder bound read-only in a mount namespace of its own, else with the
/// folder's write permission taken away. Empty when that cannot be done here.
std::string InReadOnlyFolder(const std::string& folder, const std::function<std::string()>& body) {
    // Root ignores permission bits, so only a non-root user can be stopped this way. Root needs
    // the read-only bind mount further down.
    if (::geteuid() != 0) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
        std::string result = body();
        std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        return result;
    }
    int fds[2];
    // O_CLOEXEC keeps the pipe out of any program that body might start.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Making / private before the bind keeps the read-only mount inside the child's namespace.
        // Any failure exits with 77, which the parent reports as empty so the test is skipped.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0)
            ::_exit(77);
        // body runs in the child, where gtest failures would never reach the parent, so it reports
        // through the returned text instead.
        const std::string result = body();
        const bool written =
            ::write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A nonzero exit, including 77, or death by a signal yields empty, even if part of the text
    // arrived.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : std::string();
}

TEST(Instance, AReadOnlySettingsFolderIsLockedInTheRuntimeFolderByTheFilesIdentity) {
    TempDir dir;
    const std::string folder = dir.File("etc");
    const std::string runtime = dir.File("runtime");
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(runtime);
    const std::string ini = folder + "/pemla.INI";
    WriteText(ini, "[KANAVA1]\nUse=1\n");
    std::filesystem::create_symlink(ini, dir.File("link.INI"));
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The name is built from the device and inode numbers, so every path to the same file maps to
    // one lock, whatever name it is reached by.
    const std::string expected = runtime + "/pemla-settings-" + std::to_string(st.st_dev) + "-" +
                                 std::to_string(st.st_ino) + ".lock";
    const std::string report = InReadOnlyFolder(folder, [&] {
        using TState = JoyInit::TSettingsLock::TState;
        const auto Text = [](const JoyInit::TSettingsLock& l) {
            return std::string(l.state == TState::Held          ? "held "
                               : l.state == TState::HeldByOther ? "other "
                                                                : "unavailable ") +
                   l.path + " " + l.holder + l.error + "\n";
        };
        const JoyInit::TSettingsLock first = JoyInit::LockSettings(ini, runtime.c_str());
        // Through another name, as a second service would come: the same lock.
        const JoyInit::TSettingsLock second =
            JoyInit::LockSettings(JoyInit::CanonicalPath(dir.File("link.INI")), runtime.c_str());
        const JoyInit::TSettingsLock without = JoyInit::LockSettings(ini, nullptr);
        return Text(first) + Text(second) + Text(without);
    });
    if (report.empty()) GTEST_SKIP() << "no read-only folder can be made here";
    std::istringstream lines(report);
    std::string first, second, without;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, without);
    EXPECT_EQ(first, "held " + expected + " ");
    // Only the prefix is compared, because the rest carries the holder, which this test does not
    // fix.
    EXPECT_EQ(second.substr(0, 6 + expected.size()), "other " + expected) << second;
    // The lock in the runtime folder must be the only one; nothing may be left beside the
    // read-only settings.
    EXPECT_FALSE(std::filesystem::exists(ini + ".lock"));
    // Without a runtime folder: the true cause, and the remedy.
    const std::string cause = ::geteuid() == 0 ? "Read-only file system" : "Permission denied";
    EXPECT_EQ(without, "unavailable " + ini + ".lock cannot create " + ini + ".lock: " + cause +
                           "; set XDG_RUNTIME_DIR to a folder this user may write, or let this "
                           "user write the settings folder");
}

} // namespace

int main(int argc, char** argv) {
    // No session bus: the lock alone decides.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pemla-test-bus", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // This is made after InitGoogleTest, which removes the gtest flags from argc and argv, so Qt
    // sees only the rest.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
