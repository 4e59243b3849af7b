// A plain HTTP/1.1 client over a socket, for the metrics tests: requests of any shape, and waits.
#pragma once

#include "UniqueFd.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace HttpTest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// A connection to 127.0.0.1:port from the loopback address from, with socket buffers of
/// about bufferSize bytes where that is not 0; throws where it cannot be made.
inline sys::UniqueFd Connect(std::uint16_t port, int bufferSize = 0,
                             const char* from = "127.0.0.1") {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket failed");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        throw std::runtime_error(std::string("cannot connect from ") + from);
    if (bufferSize > 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

/// Sends all of text; false where the peer closed or reset the connection first.
inline bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// What arrived until the peer closed the connection, or until limit passed (closed is then
/// false).
struct TReceived {
    std::string data;
    bool closed = false;
};
inline TReceived ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
    TReceived received;
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return received;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return received;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            received.closed = true; // end of stream or reset
            return received;
        }
        received.data.append(buffer, static_cast<std::size_t>(n));
    }
}

/// A response taken apart.
struct TResponse {
    int status = 0;   ///< 0: no status line came
    std::string head; ///< status line and headers
    std::string body;

    /// The value of a header (name as sent), or empty.
    std::string Header(std::string_view name) const {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return {};
        const auto start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};
inline TResponse Parse(const std::string& data) {
    TResponse response;
    const auto end = data.find("\r\n\r\n");
    if (data.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return response;
    response.head = data.substr(0, end + 2);
    response.body = data.substr(end + 4);
    response.status = std::stoi(data.substr(9, 3));
    return response;
}

/// One response read from fd: until its body is as long as its Content-Length says, the
/// connection is closed, or limit passes (status is then 0 where the head was not all in).
inline TResponse ReadResponse(int fd, std::chrono::milliseconds limit) {
    std::string data;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        TResponse r = Parse(data);
        if (r.status != 0) {
            const std::string length = r.Header("Content-Length");
            if (!length.empty() && r.body.size() >= std::stoul(length)) return r;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return r;
        if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
    }
}

/// One request with "Connection: close" from the loopback address from, answered within limit.
inline TResponse Request(std::uint16_t port, std::string_view method, std::string_view target,
                         std::chrono::milliseconds limit = 5000ms, const char* from = "127.0.0.1") {
    const sys::UniqueFd fd = Connect(port, 0, from);
    std::string request(method);
    request.append(" ").append(target).append(
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (!SendAll(fd.get(), request)) return {};
    const TReceived received = ReadUntilClosed(fd.get(), limit);
    return Parse(received.data);
}

} // namespace HttpTest
