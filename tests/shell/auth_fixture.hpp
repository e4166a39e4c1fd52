#pragma once

// Test support for the sign-in state: an in-memory keyring whose calls a test can hold and
// watch, a loopback stand-in for the service API's hand-off exchange, and the site description.

#include "apps/kestrow/spec.hpp"
#include "desk/util/keyring.hpp"
#include "shell/auth.hpp"
#include "shell/config.hpp"
#include "tests/desk/net/loopback_socket.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorin_shell_test {

// Only reached when something is broken: turns a hang into a failure.
inline constexpr auto guard_limit = std::chrono::seconds(30);

// Generic passwords in memory. Every finished call is appended to a log ("get", "set <password>",
// "delete"); a call held at a gate appends "held <call>" first. Any thread.
class memory_keyring final : public desk::util::keyring {
public:
    using key = std::pair<std::string, std::string>; // service, account

    std::unique_ptr<desk::util::keyring_entry> entry(std::string_view service,
                                                     std::string_view account) override {
        std::lock_guard guard(m_mutex);
        if (!m_reachable)
            return nullptr;
        return std::make_unique<item>(*this, key{std::string(service), std::string(account)});
    }

    void put(const key& k, std::optional<std::string> password) {
        std::lock_guard guard(m_mutex);
        if (password)
            m_items[k] = std::move(*password);
        else
            m_items.erase(k);
    }
    [[nodiscard]] std::optional<std::string> password(const key& k) const {
        std::lock_guard guard(m_mutex);
        auto found = m_items.find(k);
        if (found == m_items.end())
            return std::nullopt;
        return found->second;
    }

    void set_reachable(bool reachable) {
        std::lock_guard guard(m_mutex);
        m_reachable = reachable;
    }
    // Reads fail with `error` instead of answering.
    void fail_reads(desk::util::keyring_errc error) {
        std::lock_guard guard(m_mutex);
        m_read_error = error;
    }

    // Reads wait until release().
    void hold_reads() {
        std::lock_guard guard(m_mutex);
        m_hold_reads = true;
    }
    // The next write (set or delete) waits until release().
    void hold_next_write() {
        std::lock_guard guard(m_mutex);
        m_hold_writes = 1;
    }
    // Every write waits until release().
    void hold_writes() {
        std::lock_guard guard(m_mutex);
        m_hold_writes = -1;
    }
    void release() {
        {
            std::lock_guard guard(m_mutex);
            m_hold_reads = false;
            m_hold_writes = 0;
            ++m_releases;
        }
        m_changed.notify_all();
    }

    [[nodiscard]] std::vector<std::string> log() const {
        std::lock_guard guard(m_mutex);
        return m_log;
    }

    // Waits until `done` holds for the log; false when the guard limit passes first.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, guard_limit, [&] { return done(m_log); });
    }
    // Waits until `entry` appears in the log after `after` (or anywhere, when `after` is empty).
    bool wait_for_entry(const std::string& entry, const std::string& after = {}) {
        return wait_for([&](const std::vector<std::string>& log) {
            auto from = log.begin();
            if (!after.empty()) {
                from = std::find(log.begin(), log.end(), after);
                if (from == log.end())
                    return false;
            }
            return std::find(from, log.end(), entry) != log.end();
        });
    }

private:
    class item final : public desk::util::keyring_entry {
    public:
        item(memory_keyring& owner, key k)
            : m_owner(owner)
            , m_key(std::move(k)) {}

        desk::util::keyring_result<std::string> get_password() override {
            std::unique_lock lock(m_owner.m_mutex);
            m_owner.wait_at_gate(lock, "get", [&] { return m_owner.m_hold_reads; });
            m_owner.add(lock, "get");
            if (m_owner.m_read_error)
                return std::unexpected(desk::util::keyring_error{*m_owner.m_read_error, "fails"});
            auto found = m_owner.m_items.find(m_key);
            if (found == m_owner.m_items.end())
                return std::unexpected(
                    desk::util::keyring_error{desk::util::keyring_errc::no_entry, "none"});
            return found->second;
        }
        desk::util::keyring_result<void> set_password(std::string_view password) override {
            return write("set " + std::string(password), std::string(password));
        }
        desk::util::keyring_result<void> delete_password() override {
            return write("delete", std::nullopt);
        }

    private:
        desk::util::keyring_result<void> write(const std::string& call,
                                               std::optional<std::string> password) {
            std::unique_lock lock(m_owner.m_mutex);
            if (m_owner.m_hold_writes > 0) {
                m_owner.m_hold_writes = 0;
                m_owner.wait_at_gate(lock, call, [] { return true; });
            } else {
                m_owner.wait_at_gate(lock, call, [&] { return m_owner.m_hold_writes < 0; });
            }
            if (password)
                m_owner.m_items[m_key] = std::move(*password);
            else
                m_owner.m_items.erase(m_key);
            m_owner.add(lock, call);
            return {};
        }

        memory_keyring& m_owner;
        key m_key;
    };

    template <class Held>
    void wait_at_gate(std::unique_lock<std::mutex>& lock, const std::string& call, Held held) {
        if (!held())
            return;
        add(lock, "held " + call);
        const int releases = m_releases;
        m_changed.wait(lock, [&] { return m_releases != releases; });
    }
    void add(std::unique_lock<std::mutex>&, std::string entry) {
        m_log.push_back(std::move(entry));
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<key, std::string> m_items;
    bool m_reachable = true;
    std::optional<desk::util::keyring_errc> m_read_error;
    bool m_hold_reads = false;
    int m_hold_writes = 0; // 1: the next write, -1: every write
    int m_releases = 0;
    std::vector<std::string> m_log;
};

// The hand-off exchange of the service API on loopback, one per process: QUORIN_API points at it
// before anything reads the API base. Records every request and answers each with the scripted
// raw bytes, or hangs up without answering.
class handoff_service {
public:
    struct request {
        std::string head;
        std::string body;
    };

    static handoff_service& get() {
        static handoff_service service;
        return service;
    }

    // nullopt: close the connection without an answer.
    void answer_with(std::optional<std::string> raw) {
        std::lock_guard guard(m_mutex);
        m_answer = std::move(raw);
    }
    void answer(int status, std::string_view body) {
        answer_with("HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    }

    [[nodiscard]] std::vector<request> requests() const {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }
    void forget_requests() {
        std::lock_guard guard(m_mutex);
        m_requests.clear();
    }

    ~handoff_service() {
        ::shutdown(m_listener.fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener.fd);
    }

private:
    handoff_service()
        : m_listener(desk::net::loopback::listen_on_loopback()) {
        const std::string base = "http://127.0.0.1:" + std::to_string(m_listener.port);
        ::setenv("QUORIN_API", base.c_str(), 1);
        m_thread = std::thread([this] { serve(); });
    }

    void serve() {
        for (;;) {
            int fd = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (auto head = desk::net::loopback::read_request_head(fd)) {
                auto end = head->find("\r\n\r\n") + 4;
                request r{head->substr(0, end), head->substr(end)};
                const auto length = content_length(r.head);
                char buffer[4096];
                while (r.body.size() < length) {
                    auto n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    r.body.append(buffer, static_cast<std::size_t>(n));
                }
                std::optional<std::string> answer;
                {
                    std::lock_guard guard(m_mutex);
                    m_requests.push_back(std::move(r));
                    answer = m_answer;
                }
                if (answer)
                    desk::net::loopback::send_all(fd, *answer);
            }
            ::close(fd);
        }
    }

    static std::size_t content_length(std::string head) {
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos)
            return 0;
        return std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }

    desk::net::loopback::listener m_listener;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_answer;
    std::vector<request> m_requests;
    std::thread m_thread;
};

// Records the site description and points the API base at the hand-off service, once per
// process, before a test reads either.
inline void prepare_shell() {
    quorin_shell::config::set(quorin_kestrow::SPEC);
    (void)handoff_service::get();
}

using token_answer = desk::result<std::optional<std::string>>;

// Where tests wait on the token state, driven by the test's thread. It is never destroyed: a
// keyring thread that wakes a waiter holds the waiter's wake-up for a moment after the wait may
// have ended (even while the process exits), and a wake-up must not outlast its io_context.
inline asio::io_context& wait_context() {
    static auto* context = new asio::io_context;
    return *context;
}

// Starts auth_token on wait_context(); its answer lands in `out` while the context runs.
inline void start_auth_token(const quorin_shell::auth::Auth& auth,
                             std::optional<token_answer>& out) {
    asio::co_spawn(
        wait_context(),
        [&out, waiting = quorin_shell::auth::auth_token(auth)]() mutable -> asio::awaitable<void> {
            out = co_await std::move(waiting);
        },
        asio::detached);
}

// Runs what is ready on wait_context(), without waiting.
inline void poll_waits() {
    wait_context().restart();
    wait_context().poll();
}

// Runs wait_context() until no wait is left.
inline void run_waits() {
    wait_context().restart();
    wait_context().run();
}

// The answer of auth_token once the token state is known.
inline std::optional<std::string> token_now(const quorin_shell::auth::Auth& auth) {
    std::optional<token_answer> answer;
    start_auth_token(auth, answer);
    run_waits();
    if (!answer || !*answer) {
        ADD_FAILURE() << "auth_token gave no answer";
        return std::nullopt;
    }
    return **answer;
}

// The keyring item of the token, as the shell names it.
inline memory_keyring::key token_item() {
    return {std::string(quorin_kestrow::SPEC.bundle_id), quorin_shell::config::api_host()};
}

} // namespace quorin_shell_test
