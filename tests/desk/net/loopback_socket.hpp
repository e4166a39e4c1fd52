#pragma once

// Plain-socket helpers for loopback test servers and benchmarks that answer with raw bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace desk::net::loopback {

struct listener {
    int fd = -1;
    int port = 0;
};

inline listener listen_on_loopback() {
    listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(l.fd, 64) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (l.fd >= 0)
            ::close(l.fd);
        throw std::runtime_error("no listening socket on 127.0.0.1");
    }
    l.port = ntohs(address.sin_port);
    return l;
}

// Reads up to the blank line that ends a request head; none when the peer goes first.
inline std::optional<std::string> read_request_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

// Writes all of `bytes`; false once the peer has gone.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace desk::net::loopback
