// Move-only owner of a file descriptor, EINTR retries, and the texts and errors of failed calls.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace sys {

/// Owns one file descriptor and closes it exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    /// Closes the descriptor held (if any) and takes fd. A close that fails
    /// here cannot be reported; use close() where the result matters.
    void reset(int fd = -1) noexcept {
        // Not retried on EINTR: Linux releases the descriptor even then, and
        // a second close could hit a descriptor another thread just opened.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    /// Closes the descriptor and returns 0, or the errno of a failed close.
    /// The descriptor is given up either way.
    int close() noexcept {
        if (fd_ < 0) return 0;
        // Not retried on EINTR, as in reset(): the descriptor is gone already.
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

namespace detail {

inline std::string Attempt(std::string_view action, std::string_view path) {
    std::string text = "cannot ";
    text.append(action).append(" ").append(path);
    return text;
}

} // namespace detail

/// "cannot <action> <path>: <reason>", for error messages.
inline std::string Describe(std::string_view action, std::string_view path, int err) {
    return detail::Attempt(action, path) + ": " + std::generic_category().message(err);
}

/// The exception for a call that failed with err: code() is err in the
/// generic category, what() reads as Describe(action, path, err).
inline std::system_error SystemError(std::string_view action, std::string_view path, int err) {
    // std::system_error appends ": <reason>" to the text it is given.
    return std::system_error(err, std::generic_category(), detail::Attempt(action, path));
}

/// The folder a path lies in: "." for a bare name, "/" for a name in the root.
inline std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// An XDG base folder: xdgValue (as $XDG_CONFIG_HOME or $XDG_DATA_HOME
/// gives it) where it is an absolute path, else home/homeRelative where home
/// is; empty where neither is absolute.
inline std::string XdgFolder(const char* xdgValue, const char* home,
                             std::string_view homeRelative) {
    if (xdgValue && xdgValue[0] == '/') return xdgValue;
    if (home && home[0] == '/') return std::string(home) + "/" + std::string(homeRelative);
    return {};
}

/// Makes the folders above path that are missing, private to the user (0700).
/// Throws SystemError naming the folder that could not be made.
inline void MakeFoldersFor(const std::string& path) {
    const std::string folder = FolderOf(path);
    if (folder == "." || folder == "/" || ::access(folder.c_str(), F_OK) == 0) return;
    MakeFoldersFor(folder);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw SystemError("create", folder, errno);
}

/// Repeats a system call while it fails with EINTR.
template <typename Call> auto RetryEintr(Call call) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
    }
}

/// A failed call whose reason is a text of its own (what() is exactly that text), with
/// err as its code.
class FileError : public std::system_error {
public:
    FileError(int err, std::string text)
        : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

/// What a file of that mode is, for a message: "a folder", "a named pipe (FIFO)", ...
inline const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

/// Opens a regular file for reading (a symbolic link to one is followed) without ever
/// blocking in open: a named pipe, a device, a folder or a socket is refused. Throws
/// SystemError ("cannot open <path>: <reason>"), or FileError ("cannot read <path>: it is
/// a named pipe (FIFO), not a regular file") with EINVAL (EISDIR for a folder). With
/// missingIsEmpty, a file that does not exist gives an invalid descriptor instead.
inline UniqueFd OpenRegularForReading(const std::string& path, bool missingIsEmpty) {
    UniqueFd fd(RetryEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        if (missingIsEmpty && errno == ENOENT) return fd;
        throw SystemError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw SystemError("examine", path, errno);
    if (!S_ISREG(st.st_mode))
        throw FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "cannot read " + path + ": it is " +
                                                                   KindOf(st.st_mode) +
                                                                   ", not a regular file");
    return fd;
}

/// Reads the open file whole, refusing one over maxBytes (FileError with EFBIG, "cannot read
/// <path>: it is larger than <n> MiB") without reading more than that. Throws SystemError
/// for a failed read.
inline std::string ReadAtMost(int fd, const std::string& path, std::size_t maxBytes) {
    const auto tooLarge = [&] {
        return FileError(EFBIG, "cannot read " + path + ": it is larger than " +
                                    std::to_string(maxBytes >> 20) + " MiB");
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemError("examine", path, errno);
    if (st.st_size > static_cast<off_t>(maxBytes)) throw tooLarge();
    // Room for one byte more than the size said: the file may have grown since.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > maxBytes) throw tooLarge();
            text.resize(std::min(maxBytes + 1, used + std::max<std::size_t>(used, 4096)));
        }
        const ssize_t n =
            RetryEintr([&] { return ::read(fd, text.data() + used, text.size() - used); });
        if (n < 0) throw SystemError("read", path, errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > maxBytes) throw tooLarge();
    text.resize(used);
    return text;
}

/// This program's own path (/proc/self/exe); empty where the system does not say.
inline std::string ExecutablePath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n =
            RetryEintr([&] { return ::readlink("/proc/self/exe", path.data(), path.size()); });
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

/// Blocks SIGTERM, SIGINT and SIGHUP in this thread, and so in every thread it starts
/// later, and returns a signalfd that reads them, so that an event loop ends the program
/// in good order. Call before any other thread starts. Empty where that failed: then the
/// signals are left as they were and end the program as they do by default.
inline UniqueFd TakeTerminationSignals() {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&wanted, s);
    if (sigprocmask(SIG_BLOCK, &wanted, nullptr) != 0) return {};
    UniqueFd fd(::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
    return fd;
}

} // namespace sys
