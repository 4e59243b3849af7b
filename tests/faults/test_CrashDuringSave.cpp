// Kills fault_saver at random moments of its saves: the file must hold one whole table each time.
#include "FaultTables.h"
#include "JoyInit.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Faults::TableA;
using Faults::TableB;
using Faults::TTable;

/// Kills per place: 1000, or PEMLA_KILLS where a slower build (the sanitizers', whose every
/// process start costs tens of milliseconds) runs fewer.
int KillCount() {
    const char* set = std::getenv("PEMLA_KILLS");
    const int kills = set ? std::atoi(set) : 0;
    return kills > 0 ? kills : 1000;
}

/// Lines that are not ours: every save must keep them.
constexpr const char* Seed = "; Pemla settings, notes kept by hand\n[OTHER]\nKeep=this line\n";

/// The text one save of table leaves in a file that held Seed.
std::string SavedText(const std::string& path, const TTable& table) {
    WriteText(path, Seed);
    JoyInit::LoadSettings(path);
    JoyInit::Kanavat = table;
    JoyInit::SaveSettings();
    return ReadText(path);
}

/// Names of the files in folder that end in ".tmp": a save's temporary files.
std::vector<std::string> TmpFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

/// Removes the temporary files a killed save left in folder.
void RemoveTmpFiles(const std::filesystem::path& folder) {
    for (const std::string& name : TmpFiles(folder))
        std::filesystem::remove(folder / name);
}

/// fault_saver running on one settings file; its standard output comes through a pipe.
struct TSaver {
    pid_t pid = -1;
    int out = -1;
};

TSaver StartSaver(const std::string& ini, const std::string& counter) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl(FAULT_SAVER_PATH, "fault_saver", ini.c_str(), counter.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

/// Waits up to 10 s for the saver's "ready" line; false when it ended or stayed silent.
bool WaitReady(int fd) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == "ready\n";
}

std::uint64_t ReadCounter(const std::string& path) {
    const std::string bytes = ReadText(path);
    std::uint64_t value = 0;
    if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

/// Where in its save the saver was when the kill landed, told by what it left behind.
struct TPhases {
    int beforeTmp = 0;   ///< old table, no .tmp: reading the old file, making the text
    int inTmp = 0;       ///< old table, a .tmp: writing, flushing or closing it
    int afterRename = 0; ///< the new table: the rename was done, the save had not returned
};

/// A scratch folder under base, removed with everything in it afterwards.
class TScratch {
public:
    explicit TScratch(const std::filesystem::path& base) {
        std::string pattern = (base / "pemla-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TScratch() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Where the settings file lies: on the disk, where each save waits for fsync, or in
/// memory, where fsync costs nothing and the other steps of a save get their share of kills.
struct TPlace {
    const char* name;
    std::filesystem::path (*Base)();
    bool hitsEveryPhase; ///< the short phase before the .tmp is made gets kills too
};

std::filesystem::path OnDisk() {
    return std::filesystem::temp_directory_path();
}

std::filesystem::path InMemory() {
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return {};
    return "/dev/shm";
}

class CrashDuringSave : public ::testing::TestWithParam<TPlace> {};

TEST_P(CrashDuringSave, EveryKillLeavesOneWholeTableAndAFreshStartRecovers) {
    const auto started = Clock::now();
    const std::filesystem::path base = GetParam().Base();
    if (base.empty()) GTEST_SKIP() << "/dev/shm is no tmpfs here";
    const TScratch dir(base);
    ASSERT_FALSE(dir.Path().empty()) << "cannot make a folder in " << base;
    const std::string ini = (dir.Path() / "pemla.INI").string();

    TempDir expectedDir;
    const std::string textA = SavedText(expectedDir.File("a.INI"), TableA);
    const std::string textB = SavedText(expectedDir.File("b.INI"), TableB);
    ASSERT_NE(textA, textB);
    ASSERT_EQ(textA.rfind(Seed, 0), 0u) << "the save dropped lines that are not ours:\n" << textA;
    // A load gives each table back exactly, so a later start can be compared field by field.
    JoyInit::LoadSettings(expectedDir.File("a.INI"));
    ASSERT_EQ(JoyInit::Kanavat, TableA);
    JoyInit::LoadSettings(expectedDir.File("b.INI"));
    ASSERT_EQ(JoyInit::Kanavat, TableB);

    // How long one save takes here: the random kill times cover a few saves.
    WriteText(ini, textA);
    JoyInit::LoadSettings(ini);
    constexpr int Timed = 50;
    const auto t0 = Clock::now();
    for (int i = 0; i < Timed; ++i) {
        JoyInit::Kanavat = i % 2 ? TableA : TableB;
        JoyInit::SaveSettings();
    }
    const double saveMicros =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / Timed;
    ASSERT_EQ(ReadText(ini), textA);
    const double maxDelayMicros = std::clamp(4 * saveMicros, 200.0, 20000.0);

    const std::string counter = (dir.Path() / "saves.count").string();
    WriteText(counter, std::string(sizeof(std::uint64_t), '\0'));
    std::mt19937_64 random(std::random_device{}());
    // Log-uniform from 1 µs: as many kills in the first microseconds as in the last milliseconds.
    std::uniform_real_distribution<double> logDelay(0, std::log(maxDelayMicros));
    int keptOld = 0, tookNew = 0;
    TPhases phases;
    bool holdsA = true;
    const int kills = KillCount();
    for (int run = 0; run < kills; ++run) {
        const TSaver saver = StartSaver(ini, counter);
        ASSERT_GT(saver.pid, 0) << "cannot start " << FAULT_SAVER_PATH;
        const bool ready = WaitReady(saver.out);
        if (ready) {
            const auto until = Clock::now() + std::chrono::duration<double, std::micro>(
                                                  std::exp(logDelay(random)));
            while (Clock::now() < until) {
            }
        }
        ::kill(saver.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(saver.pid, &status, 0), saver.pid);
        ::close(saver.out);
        ASSERT_TRUE(ready) << "run " << run << ": fault_saver ended before its first save";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "run " << run << ": fault_saver ended by itself, status " << status;

        const std::uint64_t saves = ReadCounter(counter);
        ASSERT_GE(saves, 1u) << "run " << run;
        // Save k wrote the table the file did not hold when k is odd.
        const bool lastSavedA = (saves % 2 == 1) ? !holdsA : holdsA;
        const std::string text = ReadText(ini);
        // Each kill leaves at most the temporary file of its own save, named anew.
        const std::vector<std::string> left = TmpFiles(dir.Path());
        ASSERT_LE(left.size(), 1u) << "run " << run;
        const bool tmpLeft = !left.empty();
        RemoveTmpFiles(dir.Path());
        ASSERT_TRUE(text == textA || text == textB)
            << "run " << run << ": the settings file is neither table after the kill ("
            << text.size() << " bytes):\n"
            << text;
        holdsA = text == textA;
        if (holdsA == lastSavedA) {
            ++keptOld;
            ++(tmpLeft ? phases.inTmp : phases.beforeTmp);
        } else {
            // The save in progress had renamed its file over the old one.
            ++tookNew;
            ++phases.afterRename;
            ASSERT_FALSE(tmpLeft) << "run " << run
                                  << ": a .tmp beside a file that was already replaced";
        }
    }
    std::printf(
        "%s (%s): %d kills: the file kept the old table %d times and held the new one %d times\n"
        "  phases: before the .tmp %d, writing or flushing the .tmp %d, after the rename %d\n"
        "  one save took %.0f us; kills came 1 to %.0f us after the first save; %.1f s\n",
        GetParam().name, dir.Path().c_str(), kills, keptOld, tookNew, phases.beforeTmp,
        phases.inTmp, phases.afterRename, saveMicros, maxDelayMicros,
        std::chrono::duration<double>(Clock::now() - started).count());
    // Kills that all landed in one phase would prove little. Where fsync takes most
    // of a save, the few microseconds before the .tmp is made are hit only now and then.
    EXPECT_GT(phases.inTmp, 0);
    EXPECT_GT(phases.afterRename, 0);
    if (GetParam().hitsEveryPhase) {
        EXPECT_GT(phases.beforeTmp, 0);
    }

    // A fresh start beside a half-written temporary file, as a kill leaves
    // it: loads the file, removes the leftover (as the program does once it
    // holds the file), saves, and leaves no temporary file.
    const std::string stale = ini + ".Stale1.tmp";
    WriteText(stale, "[KANAVA1]\nUse=1\nCount0=12");
    const TTable& held = holdsA ? TableA : TableB;
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(JoyInit::Kanavat, held);
    JoyInit::RemoveLeftoverSaves();
    ASSERT_NO_THROW(JoyInit::SaveSettings());
    EXPECT_EQ(TmpFiles(dir.Path()), std::vector<std::string>{});
    EXPECT_EQ(ReadText(ini), holdsA ? textA : textB);

    // A later start is not misled by a stale one that holds a whole other table.
    WriteText(stale, holdsA ? textB : textA);
    JoyInit::Kanavat = {};
    JoyInit::LoadSettings(ini);
    EXPECT_EQ(JoyInit::Kanavat, held);
    JoyInit::RemoveLeftoverSaves();
    JoyInit::Kanavat = holdsA ? TableB : TableA;
    ASSERT_NO_THROW(JoyInit::SaveSettings());
    EXPECT_EQ(ReadText(ini), holdsA ? textB : textA);
    EXPECT_EQ(TmpFiles(dir.Path()), std::vector<std::string>{});
}

TEST(TwoSavers, SavingOneFileAtOnceNeitherFailsNorMixesTheTables) {
    // Two programs saving one file at the same moment: each save has a
    // temporary file of its own, so none finds its file gone or written by
    // the other, and the file always holds one whole table.
    TempDir dir;
    const std::string ini = dir.File("pemla.INI");
    const std::string textA = SavedText(dir.File("a.INI"), TableA);
    const std::string textB = SavedText(dir.File("b.INI"), TableB);
    WriteText(ini, textA);
    std::vector<TSaver> savers;
    for (const char* counter : {"one.count", "two.count"}) {
        WriteText(dir.File(counter), std::string(sizeof(std::uint64_t), '\0'));
        savers.push_back(StartSaver(ini, dir.File(counter)));
        ASSERT_GT(savers.back().pid, 0) << "cannot start " << FAULT_SAVER_PATH;
    }
    for (const TSaver& saver : savers)
        EXPECT_TRUE(WaitReady(saver.out));
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
        const std::string text = ReadText(ini);
        ASSERT_TRUE(text == textA || text == textB) << text;
    }
    for (const TSaver& saver : savers) {
        ::kill(saver.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(saver.pid, &status, 0), saver.pid);
        ::close(saver.out);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "a saver ended by itself (a save failed), status " << status;
    }
    const std::uint64_t saves[] = {ReadCounter(dir.File("one.count")),
                                   ReadCounter(dir.File("two.count"))};
    EXPECT_GT(saves[0], 10u);
    EXPECT_GT(saves[1], 10u);
    std::printf("two savers at once: %llu and %llu saves in 1 s\n",
                static_cast<unsigned long long>(saves[0]),
                static_cast<unsigned long long>(saves[1]));
}

const TPlace Places[] = {{"OnDisk", OnDisk, false}, {"InMemory", InMemory, true}};

INSTANTIATE_TEST_SUITE_P(Settings, CrashDuringSave, ::testing::ValuesIn(Places),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
