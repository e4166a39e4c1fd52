#pragma once

#include "desk/core/detail/wakeup.hpp"
#include "desk/util/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace desk {

namespace detail {

template <class T>
struct watch_state {
    std::mutex mutex;
    T value;
    bool closed = false;
    std::vector<wakeup::remote> waiters;

    explicit watch_state(T initial)
        : value(std::move(initial)) {}

    // Wakes every waiter; they re-check their predicate. Called with `mutex` held.
    std::vector<wakeup::remote> take_waiters() { return std::exchange(waiters, {}); }

    static void notify(const std::vector<wakeup::remote>& waiters) {
        for (const auto& waiter : waiters)
            waiter.notify();
    }
};

template <class T, class Predicate>
asio::awaitable<result<T>> wait_until(std::shared_ptr<watch_state<T>> state, Predicate predicate) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto waiter = std::make_shared<wakeup>(executor);
        {
            std::lock_guard guard(state->mutex);
            if (predicate(std::as_const(state->value)))
                co_return state->value;
            if (state->closed)
                co_return fail("channel closed");
            state->waiters.push_back(waiter->handle());
        }
        co_await waiter->wait();
    }
}

} // namespace detail

template <class T>
class watch;

// The receiving side of a watch channel. Copies share the channel; any thread may use them.
template <class T>
class watch_receiver {
public:
    // The current value.
    [[nodiscard]] T get() const {
        std::lock_guard guard(m_state->mutex);
        return m_state->value;
    }

    // Completes with the first value for which `predicate` holds (at once when the current one
    // does), or fails with "channel closed" when the sender is gone before that. The predicate
    // runs under the channel's lock: keep it short and let it not touch the channel.
    template <class Predicate>
    [[nodiscard]] asio::awaitable<result<T>> wait_until(Predicate predicate) const {
        return detail::wait_until(m_state, std::move(predicate));
    }

private:
    friend class watch<T>;
    explicit watch_receiver(std::shared_ptr<detail::watch_state<T>> state)
        : m_state(std::move(state)) {}

    std::shared_ptr<detail::watch_state<T>> m_state;
};

// An observable value: the sending side of a watch channel. Every publish wakes every waiting
// receiver. Destroying the sender closes the channel. Any thread may publish.
template <class T>
class watch {
public:
    explicit watch(T initial)
        : m_state(std::make_shared<detail::watch_state<T>>(std::move(initial))) {}
    watch(watch&&) noexcept = default;
    watch& operator=(watch&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~watch() { close(); }

    void publish(T value) {
        modify([&](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the channel's lock, then wakes the waiters.
    template <class Fn>
    void modify(Fn&& fn) {
        std::vector<detail::wakeup::remote> waiters;
        {
            std::lock_guard guard(m_state->mutex);
            std::forward<Fn>(fn)(m_state->value);
            waiters = m_state->take_waiters();
        }
        detail::watch_state<T>::notify(waiters);
    }

    [[nodiscard]] T get() const { return subscribe().get(); }

    [[nodiscard]] watch_receiver<T> subscribe() const { return watch_receiver<T>(m_state); }

private:
    void close() {
        if (!m_state)
            return;
        std::vector<detail::wakeup::remote> waiters;
        {
            std::lock_guard guard(m_state->mutex);
            m_state->closed = true;
            waiters = m_state->take_waiters();
        }
        detail::watch_state<T>::notify(waiters);
        m_state.reset();
    }

    std::shared_ptr<detail::watch_state<T>> m_state;
};

} // namespace desk
