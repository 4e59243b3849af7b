// Tests of one Pemla per settings file: the file's one name, its bus name, and the lock without a
// bus.
#include "Instance.h"
#include "JoyInit.h"
#include "TempDir.h"

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(Instance, EveryNameOfOneSettingsFileGivesOnePath) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "sub");
    WriteText(dir.File("pemla.INI"), "");
    std::filesystem::create_symlink(dir.File("pemla.INI"), dir.File("link.INI"));
    std::filesystem::create_directory_symlink(dir.Path(), dir.File("sub/up"));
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
    std::filesystem::current_path(dir.Path() / "sub");
    EXPECT_EQ(JoyInit::CanonicalPath("../pemla.INI"), real);
    std::filesystem::current_path(cwd);
}

TEST(Instance, TheBusNameIsTheHashOfThePath) {
    // The 64-bit FNV-1a hash's published values: a later Pemla must find an earlier one.
    EXPECT_EQ(Instance::BusName(""), "fi.pemla.Pemla.icbf29ce484222325");
    EXPECT_EQ(Instance::BusName("a"), "fi.pemla.Pemla.iaf63dc4c8601ec8c");
    EXPECT_EQ(Instance::BusName("foobar"), "fi.pemla.Pemla.i85944171f73967e8");
    EXPECT_NE(Instance::BusName("/home/a/pemla.INI"), Instance::BusName("/home/b/pemla.INI"));
    EXPECT_EQ(JoyInit::LockPath("/home/a/pemla.INI"), "/home/a/pemla.INI.lock");
}

TEST(Instance, WithoutABusTheLockStopsASecondClaimUntilTheFirstEnds) {
    TempDir dir;
    const std::string ini = dir.File("pemla.INI");
    std::string message;
    auto first = std::make_unique<Instance::TInstance>();
    ASSERT_EQ(first->Claim(ini, message), Instance::TClaim::First) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(ReadText(ini + ".lock"), std::to_string(::getpid()) + "\n");

    // Another name of the same file is the same claim.
    std::filesystem::create_symlink(ini, dir.File("link.INI"));
    WriteText(ini, "");
    Instance::TInstance second;
    EXPECT_EQ(second.Claim(dir.File("link.INI"), message), Instance::TClaim::OtherRuns);
    EXPECT_NE(message.find("running with the settings file " + ini + " already (process " +
                           std::to_string(::getpid()) + ")"),
              std::string::npos)
        << message;

    Instance::TInstance other;
    EXPECT_EQ(other.Claim(dir.File("other.INI"), message), Instance::TClaim::First) << message;

    first.reset();
    Instance::TInstance third;
    EXPECT_EQ(third.Claim(ini, message), Instance::TClaim::First) << message;
}

TEST(Instance, AFolderClosedToTheLockStillRuns) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
    TempDir dir;
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    std::string message;
    Instance::TInstance instance;
    EXPECT_EQ(instance.Claim(dir.File("pemla.INI"), message), Instance::TClaim::First);
    EXPECT_NE(message.find("cannot open " + dir.File("pemla.INI.lock")), std::string::npos)
        << message;
}

} // namespace

int main(int argc, char** argv) {
    // No session bus: the lock alone decides.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pemla-test-bus", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
