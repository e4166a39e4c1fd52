#include "desk/core/clock.hpp"

#include "desk/core/detail/wakeup.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace desk {

clock::time_point real_clock::now() const {
    return std::chrono::steady_clock::now();
}

asio::awaitable<void> real_clock::sleep(duration d) {
    if (d <= duration::zero())
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

manual_clock::manual_clock(time_point start)
    : m_now(start) {}

clock::time_point manual_clock::now() const {
    std::lock_guard guard(m_mutex);
    return m_now;
}

asio::awaitable<void> manual_clock::sleep(duration d) {
    if (d <= duration::zero())
        co_return;
    auto waiter = std::make_shared<detail::wakeup>(co_await asio::this_coro::executor);
    {
        std::lock_guard guard(m_mutex);
        m_sleepers.push_back({m_now + d, waiter->handle()});
    }
    m_changed.notify_all();
    co_await waiter->wait();
}

void manual_clock::advance(duration d) {
    std::vector<detail::wakeup::remote> due;
    {
        std::lock_guard guard(m_mutex);
        m_now += d;
        std::erase_if(m_sleepers, [&](const sleeper& s) {
            if (s.wakeup.target.expired())
                return true; // its task is gone
            if (s.deadline > m_now)
                return false;
            due.push_back(s.wakeup);
            return true;
        });
    }
    for (const auto& waiter : due)
        waiter.notify();
    m_changed.notify_all();
}

std::size_t manual_clock::live_sleepers() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        m_sleepers, [](const sleeper& s) { return !s.wakeup.target.expired(); }));
}

std::size_t manual_clock::sleepers() const {
    std::lock_guard guard(m_mutex);
    return live_sleepers();
}

bool manual_clock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(m_mutex);
    return m_changed.wait_for(guard, timeout, [&] { return live_sleepers() >= count; });
}

} // namespace desk
