#pragma once

#include "desk/core/detail/wakeup.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace desk {

// The time source of long waits. Tasks sleep through the application's clock so that a test can
// replace it with a manual clock and pass hours without waiting for them.
class clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~clock() = default;

    [[nodiscard]] virtual time_point now() const = 0;

    // Suspends the calling task for `d` (no suspension for zero or less). The task resumes on
    // its own executor.
    [[nodiscard]] virtual asio::awaitable<void> sleep(duration d) = 0;
};

// Steady time, sleeping on Asio timers.
class real_clock final : public clock {
public:
    [[nodiscard]] time_point now() const override;
    [[nodiscard]] asio::awaitable<void> sleep(duration d) override;
};

// Time that moves only when a test advances it. Any thread may advance it.
class manual_clock final : public clock {
public:
    explicit manual_clock(time_point start = time_point{});

    [[nodiscard]] time_point now() const override;
    [[nodiscard]] asio::awaitable<void> sleep(duration d) override;

    // Moves the time forward and wakes every sleeper whose deadline has come.
    void advance(duration d);

    // The tasks sleeping now. A test waits for its tasks to be asleep before it advances, so
    // that the advance cannot come before the sleep it is meant to end.
    [[nodiscard]] std::size_t sleepers() const;
    [[nodiscard]] bool wait_for_sleepers(std::size_t count,
                                         std::chrono::milliseconds timeout) const;

private:
    struct sleeper {
        time_point deadline;
        detail::wakeup::remote wakeup;
    };

    std::size_t live_sleepers() const; // with m_mutex held

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    time_point m_now;
    std::vector<sleeper> m_sleepers;
};

} // namespace desk
