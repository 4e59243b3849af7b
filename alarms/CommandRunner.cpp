// The alarm command's runner: posix_spawn without a shell, a thread per command that reaps it or
// kills it at the time limit.
#include "CommandRunner.h"

#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace Alarms {

namespace {

/// The attributes and file actions of one spawn.
struct TSpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attrMade = false;
    bool actionsMade = false;
    int failed = 0; ///< the error of the call that failed, else 0

    TSpawnSetup() {
        if ((failed = posix_spawnattr_init(&attr))) return;
        attrMade = true;
        if ((failed = posix_spawn_file_actions_init(&actions))) return;
        actionsMade = true;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The program blocks its termination signals to read them from a
        // signalfd; a command must not inherit that, or it could not be stopped.
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        int rc = posix_spawnattr_setflags(&attr, flags);
        if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
        if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
        if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
        if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
        failed = rc;
    }
    ~TSpawnSetup() {
        if (actionsMade) posix_spawn_file_actions_destroy(&actions);
        if (attrMade) posix_spawnattr_destroy(&attr);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

/// Kills a command's process group and the command, and reaps it.
void KillAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    sys::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
}

/// Whether a process other than the leader is in the process group leader (which it leads):
/// from /proc, where each process's stat names its group.
bool OthersInGroup(pid_t leader) {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return true; // cannot tell: the time limit ends them
    char path[64];
    char stat[512];
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == leader) continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const sys::UniqueFd fd(sys::RetryEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
        if (!fd) continue;
        const ssize_t n = sys::RetryEintr([&] { return ::read(fd.get(), stat, sizeof stat - 1); });
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
        const char* close = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0, group = 0;
        if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3 &&
            group == leader && state != 'Z')
            return true;
    }
    return false;
}

/// Waits for pid's process group to end, at most until deadline or until stop is set (and
/// wake readable); then kills the group. The leader is left unreaped (a zombie) until then,
/// so that its id, which names the group, cannot be given to another process while what it
/// started still runs. Reaps it either way.
void Watch(pid_t pid, std::chrono::steady_clock::time_point deadline, int wake,
           const std::atomic<bool>& stop) {
    // A pidfd becomes readable when the process ends; where the kernel has
    // none, the wait polls every 50 ms. After the leader, the group is looked for
    // every 100 ms.
    const sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool leaderEnded = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (stop.load() || left.count() <= 0) break;
        int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (leaderEnded || !pidfd) {
            fds[0].fd = -1; // ignored by poll
            timeout = std::min(timeout, leaderEnded ? 100 : 50);
        }
        sys::RetryEintr([&] { return ::poll(fds, 2, timeout); });
        if (!leaderEnded) {
            siginfo_t info{};
            if (sys::RetryEintr([&] {
                    return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                    WEXITED | WNOHANG | WNOWAIT);
                }) != 0)
                return; // not ours to wait for any more
            leaderEnded = info.si_pid == pid;
        }
        if (leaderEnded && !OthersInGroup(pid)) {
            int status = 0;
            sys::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
            return;
        }
    }
    // Still running: the command and whatever it started, also after the command ended.
    KillAndReap(pid);
}

} // namespace

struct TCommandRunner::TImpl {
    struct TChild {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    std::chrono::milliseconds timeLimit;
    sys::UniqueFd wake;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::list<TChild> children;

    /// Joins the threads of commands that have been reaped.
    void Prune() {
        for (auto it = children.begin(); it != children.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = children.erase(it);
            } else {
                ++it;
            }
        }
    }
};

TCommandRunner::TCommandRunner(std::chrono::milliseconds timeLimit)
    : impl_(std::make_unique<TImpl>()) {
    impl_->timeLimit = timeLimit;
    impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wake) throw sys::SystemError("create", "an eventfd for the alarm command", errno);
}

TCommandRunner::~TCommandRunner() {
    impl_->stop = true;
    const std::uint64_t one = 1;
    // Readable for every watcher, since nobody reads it.
    (void)sys::RetryEintr([&] { return ::write(impl_->wake.get(), &one, sizeof one); });
    std::lock_guard lock(impl_->mutex);
    for (TImpl::TChild& child : impl_->children)
        child.thread.join();
}

pid_t TCommandRunner::Run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("no command to run");
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    TSpawnSetup setup;
    if (setup.failed) throw sys::SystemError("prepare to run", argv[0], setup.failed);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw sys::SystemError("run", argv[0], rc);

    std::lock_guard lock(impl_->mutex);
    impl_->Prune();
    TImpl::TChild& child = impl_->children.emplace_back();
    const auto deadline = std::chrono::steady_clock::now() + impl_->timeLimit;
    try {
        child.thread = std::thread(
            [pid, deadline, wake = impl_->wake.get(), &stop = impl_->stop, &done = child.done] {
                Watch(pid, deadline, wake, stop);
                done = true;
            });
    } catch (const std::system_error& e) {
        impl_->children.pop_back();
        KillAndReap(pid); // nobody would watch it
        throw sys::SystemError("watch", argv[0], e.code().value());
    }
    return pid;
}

int TCommandRunner::Running() const {
    std::lock_guard lock(impl_->mutex);
    int running = 0;
    for (const TImpl::TChild& child : impl_->children)
        if (!child.done.load()) ++running;
    return running;
}

} // namespace Alarms
