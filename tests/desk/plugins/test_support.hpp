#pragma once

#include "desk/plugins/xdg.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace desk::plugins::testing {

// A fresh private folder (mode 0700, from mkdtemp) removed with everything in it at the end.
class temp_dir {
public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "desk-plugins-XXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = name.data();
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return m_path / name;
    }

private:
    std::filesystem::path m_path;
};

// An environment that holds exactly these variables.
inline env_lookup fake_env(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Values that other threads hand to the test, in the order they came.
template <class T>
class arrivals {
public:
    void add(T value) {
        std::lock_guard guard(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }

    [[nodiscard]] std::vector<T> values() {
        std::lock_guard guard(m_mutex);
        return m_values;
    }

    // The values once there are `count`, or those there are after a minute (a hang).
    [[nodiscard]] std::vector<T> wait_for(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::minutes(1),
                           [&] { return m_values.size() >= count; });
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

// The address of a Unix socket at `path`.
inline sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connection to the Unix socket at `path`, or -1.
inline int connect_unix(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Something of the user's that listens at a single-instance socket and hangs up on the first
// launch that connects, without an answer.
class impostor_socket {
public:
    explicit impostor_socket(const std::filesystem::path& path)
        : m_server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        auto address = unix_address(path);
        if (::bind(m_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_server, 4) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
        m_thread =
            std::thread([server = m_server] { ::close(::accept(server, nullptr, nullptr)); });
    }
    impostor_socket(const impostor_socket&) = delete;
    impostor_socket& operator=(const impostor_socket&) = delete;
    // Ends the wait for a launch, if none came.
    ~impostor_socket() {
        ::shutdown(m_server, SHUT_RDWR);
        m_thread.join();
        ::close(m_server);
    }

private:
    int m_server;
    std::thread m_thread;
};

} // namespace desk::plugins::testing
