// Move-only owner of a file descriptor, and the checked system calls built on it.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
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
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    /// Closes the descriptor and returns 0, or the errno of a failed close.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

/// "cannot <action> <path>: <reason>", for error messages.
inline std::string Describe(std::string_view action, std::string_view path, int err) {
    std::string text = "cannot ";
    text.append(action).append(" ").append(path).append(": ");
    text += std::generic_category().message(err);
    return text;
}

/// Repeats a system call while it fails with EINTR.
template <typename Call> auto RetryEintr(Call call) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
    }
}

} // namespace sys
