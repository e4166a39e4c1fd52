#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace desk {

// Starts `task` on `executor` and lets it run on its own. An exception that escapes the task is
// written to standard error; nothing else observes the task.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

// The asynchronous runtime: one io_context run by a small pool of threads.
class runtime {
public:
    explicit runtime(unsigned threads = 2);
    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;
    // Stops and joins the pool, then destroys the io_context and with it every task that has
    // not finished (their coroutine frames are destroyed, not resumed).
    ~runtime();

    [[nodiscard]] asio::any_io_executor executor();

    void spawn(asio::awaitable<void> task);

    // True on a pool thread while it runs one of the runtime's tasks.
    [[nodiscard]] bool running_in_this_thread() const;

    // Lets the pool threads return and joins them; tasks stay suspended until destruction.
    // A pool thread that calls this is detached instead of joined.
    void stop();

private:
    mutable asio::io_context m_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};

} // namespace desk
