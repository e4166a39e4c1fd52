// Downloads a 200 MiB body from a loopback server through http_client and through the curl
// command, each in a process of its own, and reports wall time and peak resident memory.
// curl runs twice: into /dev/null (no memory for the body at all) and into a file on tmpfs
// (the body kept in fresh memory, as http_client keeps it). Most of the gap to the first is the
// kernel handing out 200 MiB of zeroed pages, which neither curl nor the client can avoid once
// the bytes must be kept.
//
//   http_download_bench [rounds]        run the comparison (default 7 rounds)
//   http_download_bench --fetch URL     one download through http_client (used by the above)

#include "desk/net/http_client.hpp"
#include "tests/desk/net/loopback_socket.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t body_size = 200ull * 1024 * 1024;
constexpr std::uint64_t small_size = 1024;

// Serves GET /big (body_size bytes) and anything else as small_size bytes, both with a
// Content-Length, one thread per connection.
class blob_server {
public:
    blob_server()
        : m_chunk(1024 * 1024, 'q') {
        auto l = desk::net::loopback::listen_on_loopback();
        m_listener = l.fd;
        m_port = l.port;
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~blob_server() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (auto& t : m_answers)
            t.join();
        ::close(m_listener);
    }

    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            m_answers.emplace_back([this, fd] { answer(fd); });
        }
    }

    void answer(int fd) {
        using desk::net::loopback::send_all;
        auto head = desk::net::loopback::read_request_head(fd);
        if (!head) {
            ::close(fd);
            return;
        }
        std::uint64_t size = head->starts_with("GET /big ") ? body_size : small_size;
        bool ok =
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                             std::to_string(size) + "\r\nConnection: close\r\n\r\n");
        for (std::uint64_t sent = 0; ok && sent < size;) {
            auto n = std::min<std::uint64_t>(m_chunk.size(), size - sent);
            ok = send_all(fd, std::string_view(m_chunk).substr(0, n));
            sent += n;
        }
        ::close(fd);
    }

    std::string m_chunk;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_answers; // accept thread only, until joined
};

int fetch(const std::string& url) {
    auto client = desk::net::http_client::create({.user_agent = "http_download_bench"});
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    asio::io_context context;
    int status = 1;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // A named request: see the GCC 12 note in http_client.hpp.
            desk::net::http_request request{.url = url};
            auto response = co_await client->send(std::move(request));
            if (!response) {
                std::fprintf(stderr, "%s\n", response.error().message.c_str());
                co_return;
            }
            auto body = co_await response->read_body(body_size);
            if (!body) {
                std::fprintf(stderr, "%s\n", body.error().message.c_str());
                co_return;
            }
            status = 0;
        },
        asio::detached);
    context.run();
    return status;
}

struct measurement {
    double seconds;
    long max_rss_kib;
};

measurement run_process(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return {elapsed.count(), usage.ru_maxrss};
}

struct summary {
    double median_seconds;
    long max_rss_kib;
};

summary summarise(const std::vector<measurement>& runs) {
    std::vector<double> times;
    long rss = 0;
    for (const auto& m : runs) {
        times.push_back(m.seconds);
        rss = std::max(rss, m.max_rss_kib);
    }
    std::ranges::sort(times);
    return {times[times.size() / 2], rss};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fetch")
        return fetch(argv[2]);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    blob_server server;
    const std::string self = "/proc/self/exe";
    const std::string shm_file = "/dev/shm/http_download_bench." + std::to_string(::getpid());
    struct contender {
        const char* name;
        std::function<std::vector<std::string>(const std::string& url)> command;
        std::vector<measurement> big{}, small{};
    };
    contender contenders[] = {
        {"http_client",
         [&](const std::string& url) -> std::vector<std::string> {
             return {self, "--fetch", url};
         }},
        {"curl -o /dev/null",
         [&](const std::string& url) -> std::vector<std::string> {
             return {"curl", "-sS", "-o", "/dev/null", url};
         }},
        {"curl -o tmpfs",
         [&](const std::string& url) -> std::vector<std::string> {
             return {"curl", "-sS", "-o", shm_file, url};
         }},
    };
    for (int i = 0; i < rounds; ++i) {
        // Rotate the order so that no contender always runs on a warmer machine.
        for (std::size_t k = 0; k < std::size(contenders); ++k) {
            auto& c = contenders[(k + i) % std::size(contenders)];
            c.big.push_back(run_process(c.command(server.url("/big"))));
            ::unlink(shm_file.c_str());
        }
    }
    for (auto& c : contenders) {
        c.small.push_back(run_process(c.command(server.url("/small"))));
        ::unlink(shm_file.c_str());
    }

    std::printf("200 MiB over loopback, median of %d rounds; peak RSS of the process\n", rounds);
    const auto ours = summarise(contenders[0].big);
    for (auto& c : contenders) {
        auto big = summarise(c.big), small = summarise(c.small);
        std::printf("  %-18s %7.3f s  %8.1f MiB  (1 KiB body: %5.1f MiB)  client/this %.2f\n",
                    c.name, big.median_seconds, big.max_rss_kib / 1024.0,
                    small.max_rss_kib / 1024.0, ours.median_seconds / big.median_seconds);
    }
    std::printf("  http_client memory above the body: %.1f MiB\n",
                ours.max_rss_kib / 1024.0 - double(body_size) / (1024 * 1024));
    return 0;
}
