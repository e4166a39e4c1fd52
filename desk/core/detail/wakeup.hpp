#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace desk::detail {

// A one-shot signal that one task awaits and any thread raises. It lives in the waiting task's
// frame (held by shared_ptr) and notifiers keep only weak references, so no completion handler
// is ever stored outside the io_context: when the io_context is destroyed, its channel service
// abandons the pending wait and the frame goes with it.
class wakeup {
public:
    explicit wakeup(const asio::any_io_executor& executor)
        : m_channel(executor, 1) {}

    // Any thread; raising twice is the same as once.
    void notify() { (void)m_channel.try_send(asio::error_code{}, true); }

    asio::awaitable<void> wait() { (void)co_await m_channel.async_receive(asio::use_awaitable); }

private:
    // Asio 1.22 cannot pick channel traits for void(error_code) alone (ambiguous partial
    // specialisations); the unused bool avoids that.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> m_channel;
};

} // namespace desk::detail
