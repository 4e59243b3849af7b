// The alarm command's runner: commands run without a shell, reaped, and ended after a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Alarms {

/// Runs commands without a shell and watches them.
class TCommandRunner {
public:
    static constexpr std::chrono::milliseconds DefaultTimeLimit{30000};

    explicit TCommandRunner(std::chrono::milliseconds timeLimit = DefaultTimeLimit);
    /// Ends the commands still running (their process groups are killed) and
    /// reaps them.
    ~TCommandRunner();
    TCommandRunner(const TCommandRunner&) = delete;
    TCommandRunner& operator=(const TCommandRunner&) = delete;

    /// Starts argv[0] (looked up in PATH when it has no slash) with argv, at
    /// once and without waiting: standard input, output and error on
    /// /dev/null, a process group of its own, default signal handling and no
    /// signal blocked. A thread of the runner kills its process group when the
    /// group (the command, or what it started and left running) lasts longer
    /// than the time limit, and reaps the command once the group has ended.
    /// A process that left the group (setsid) is out of reach. Returns its
    /// process id. Throws std::system_error saying which command did not
    /// start and why.
    pid_t Run(const std::vector<std::string>& argv);
    /// Commands started whose process group has not ended yet.
    int Running() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace Alarms
