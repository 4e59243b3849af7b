// The lock that keeps a second Pemla from using a settings file: beside it, or in the runtime
// folder.
#include "JoyInit.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace JoyInit {

namespace {

/// Longest text a lock file holds: a process id and a newline.
constexpr std::size_t MaxLockText = 31;

/// The text of a lock file, at most MaxLockText + 1 bytes of it; empty where it cannot be read.
std::string LockText(int fd) {
    char text[MaxLockText + 1] = {};
    const ssize_t n = sys::RetryEintr([&] { return ::pread(fd, text, sizeof text, 0); });
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

/// The process id a lock file's text names, or empty.
std::string HolderIn(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.size() <= MaxLockText && text.find_first_not_of("0123456789") == std::string::npos
               ? text
               : std::string();
}

/// Opens a lock file without following a link at its name and without blocking, writable
/// where it may be, made where missing. An invalid descriptor and errno where it cannot
/// be opened at all; createErr is the errno of the attempt to open it writable.
sys::UniqueFd OpenLockFile(const std::string& path, int& createErr) {
    constexpr int Flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    sys::UniqueFd fd(
        sys::RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | Flags, 0666); }));
    createErr = fd ? 0 : errno;
    if (fd || createErr == ELOOP) return fd;
    // A lock file that cannot be written locks as well.
    fd = sys::UniqueFd(sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | Flags); }));
    if (!fd && errno == ENOENT) errno = createErr; // the folder is closed: say that
    return fd;
}

/// Locks the open lock file at path; result.fd and the state are set.
void Lock(TSettingsLock& result, sys::UniqueFd fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.error = sys::Describe("examine", path, errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = "cannot use " + path + " as the lock: it is not a regular file; remove it";
        return;
    }
    if (sys::RetryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            result.error = sys::Describe("lock", path, err);
            return;
        }
        result.state = TSettingsLock::TState::HeldByOther;
        result.holder = HolderIn(LockText(fd.get()));
        return;
    }
    // Who holds it, for the message of a later start: written only over what a lock holds
    // (nothing or a process id), never over a file that is something else.
    const std::string text = LockText(fd.get());
    const bool ours = st.st_nlink == 1 && (text.empty() || !HolderIn(text).empty());
    const int mode = ::fcntl(fd.get(), F_GETFL);
    if (ours && mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (sys::RetryEintr([&] { return ::ftruncate(fd.get(), 0); }) == 0)
            (void)sys::RetryEintr([&] { return ::pwrite(fd.get(), pid.data(), pid.size(), 0); });
    }
    result.state = TSettingsLock::TState::Held;
    result.fd = std::move(fd);
}

/// The runtime folder's lock for the settings file: named by the file's device and inode
/// (a file that does not exist yet: its folder's and its name), so that every name of the
/// file gives one lock. Empty where the file's identity cannot be had.
std::string RuntimeLockPath(const std::string& canonicalPath, const std::string& runtimeDir) {
    struct stat st {};
    std::string key;
    if (::stat(canonicalPath.c_str(), &st) == 0) {
        key = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
    } else if (::stat(sys::FolderOf(canonicalPath).c_str(), &st) == 0) {
        std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a of the name
        for (const char c : canonicalPath.substr(canonicalPath.rfind('/') + 1)) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3u;
        }
        key = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" +
              std::to_string(hash);
    } else {
        return {};
    }
    return runtimeDir + "/pemla-settings-" + key + ".lock";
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

TSettingsLock LockSettings(const std::string& canonicalPath, const char* runtimeDir) {
    TSettingsLock result;
    const std::string besidePath = LockPath(canonicalPath);
    int createErr = 0;
    sys::UniqueFd fd = OpenLockFile(besidePath, createErr);
    if (fd) {
        result.path = besidePath;
        Lock(result, std::move(fd), besidePath);
        return result;
    }
    const int err = errno;
    if (err == ELOOP) {
        result.path = besidePath;
        result.error =
            "cannot use " + besidePath + " as the lock: it is a symbolic link; remove it";
        return result;
    }
    // The folder lets no lock be made (a read-only settings folder): the runtime folder,
    // which every program of this user can write, holds it instead.
    const bool folderClosed = err == EACCES || err == EPERM || err == EROFS;
    if (folderClosed && runtimeDir && runtimeDir[0] == '/') {
        const std::string runtimePath = RuntimeLockPath(canonicalPath, runtimeDir);
        if (!runtimePath.empty()) {
            result.path = runtimePath;
            fd = OpenLockFile(runtimePath, createErr);
            if (fd)
                Lock(result, std::move(fd), runtimePath);
            else
                result.error = sys::Describe("open", runtimePath, errno) +
                               "; make XDG_RUNTIME_DIR a folder this user may write";
            return result;
        }
    }
    result.path = besidePath;
    result.error = sys::Describe("create", besidePath, err) +
                   (folderClosed ? "; set XDG_RUNTIME_DIR to a folder this user may write, or "
                                   "let this user write the settings folder"
                                 : "");
    return result;
}

} // namespace JoyInit
