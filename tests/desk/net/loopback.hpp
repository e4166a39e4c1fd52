#pragma once

// Loopback servers and a coroutine runner for the HTTP client's tests.

#include "tests/desk/net/loopback_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace desk::net::loopback {

// Runs `task` on a fresh io_context driven by the calling thread until it ends.
inline void run(std::function<asio::awaitable<void>()> task) {
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
}

// Awaits one awaitable on a fresh io_context and returns its result.
template <class T>
T await(asio::awaitable<T> awaitable) {
    std::optional<T> out;
    run([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); });
    return std::move(*out);
}

// An httplib server on an ephemeral loopback port, serving from its own thread.
template <class Server = httplib::Server>
class http_server {
public:
    template <class... Args>
    explicit http_server(std::type_identity_t<std::function<void(Server&)>> routes, Args&&... args)
        : m_server(std::forward<Args>(args)...) {
        // httplib gives up on a client that reads nothing for 5 s; a sanitizer build on a loaded
        // machine can pause that long in the middle of a large body.
        m_server.set_write_timeout(std::chrono::seconds(60));
        routes(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // The socket listens from here on: requests queue until the loop below accepts them.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~http_server() {
        while (!m_server.is_running())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    [[nodiscard]] std::string url(std::string_view path) const {
        constexpr bool tls = !std::is_same_v<Server, httplib::Server>;
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
               std::string(path);
    }

private:
    Server m_server;
    int m_port = -1;
    std::thread m_thread;
};

// A loopback server that answers with raw bytes, for answers httplib will not give: stalls,
// connections cut mid-body. Connections are served one at a time on the server's thread.
class raw_server {
public:
    // Called for each connection once its request head has been read; the connection is closed
    // when it returns.
    using script = std::function<void(raw_server&, int fd)>;

    explicit raw_server(script answer)
        : m_answer(std::move(answer)) {
        auto l = listen_on_loopback();
        m_listener = l.fd;
        m_port = l.port;
        m_thread = std::thread([this] { serve(); });
    }

    ~raw_server() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR); // wakes accept()
        m_thread.join();
        ::close(m_listener);
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    // For scripts: writes all of `bytes`; false once the peer has gone.
    static bool write(int fd, std::string_view bytes) { return send_all(fd, bytes); }

    // For scripts: blocks until the test opens the gate or the server shuts down.
    void hold() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || m_open; });
    }

    // For the test: lets held scripts go on.
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

    // For the test: waits until the server has read a request head.
    void wait_for_request() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_requests > 0; });
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (read_request_head(fd)) {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_requests;
                }
                m_changed.notify_all();
                m_answer(*this, fd);
            }
            ::close(fd);
        }
    }

    script m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false; // guarded by m_mutex
    bool m_open = false;     // guarded by m_mutex
    int m_requests = 0;      // guarded by m_mutex
    std::thread m_thread;
};

} // namespace desk::net::loopback
