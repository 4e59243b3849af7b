// The lock beside a settings file that keeps a second Pemla from using it.
#include "JoyInit.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace JoyInit {

namespace {

/// The process id written in a lock file, or empty.
std::string LockHolder(int fd) {
    char text[32] = {};
    const ssize_t n = sys::RetryEintr([&] { return ::pread(fd, text, sizeof text - 1, 0); });
    if (n <= 0) return {};
    std::string pid(text, static_cast<std::size_t>(n));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

} // namespace

std::string CanonicalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? std::filesystem::absolute(path).lexically_normal().string() : canonical.string();
}

std::string LockPath(const std::string& settingsFile) {
    return settingsFile + ".lock";
}

TSettingsLock LockSettings(const std::string& canonicalPath) {
    TSettingsLock result;
    const std::string lockPath = LockPath(canonicalPath);
    sys::UniqueFd fd(sys::RetryEintr(
        [&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666); }));
    if (!fd) // a lock file that cannot be written locks as well
        fd = sys::UniqueFd(sys::RetryEintr(
            [&] { return ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        result.state = TSettingsLock::TState::Unavailable;
        result.error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return result;
    }
    if (sys::RetryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            result.state = TSettingsLock::TState::Unavailable;
            result.error = "cannot lock " + lockPath + ": " + std::strerror(err);
            return result;
        }
        result.state = TSettingsLock::TState::HeldByOther;
        result.holder = LockHolder(fd.get());
        return result;
    }
    // Who holds it, for the message of a later start.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (sys::RetryEintr([&] { return ::ftruncate(fd.get(), 0); }) == 0)
        (void)sys::RetryEintr([&] { return ::pwrite(fd.get(), pid.data(), pid.size(), 0); });
    result.state = TSettingsLock::TState::Held;
    result.fd = std::move(fd);
    return result;
}

} // namespace JoyInit
