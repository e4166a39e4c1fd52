#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace desk::detail {

// Whether an io_context still runs handlers. A service of the context clears the flag when the
// context shuts down; threads outside the context post to it only while holding the flag's lock,
// so nothing is ever posted into a context that is being destroyed.
class context_lifetime : public asio::execution_context::service {
public:
    struct token {
        std::mutex mutex;
        bool alive = true;
    };

    using key_type = context_lifetime;
    static inline asio::execution_context::id id;

    explicit context_lifetime(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    [[nodiscard]] std::shared_ptr<token> lifetime() const { return m_token; }

    // Any thread: posts `fn` to `executor` unless its context has shut down.
    template <class Fn>
    static void post_if_alive(const std::shared_ptr<token>& lifetime,
                              const asio::any_io_executor& executor, Fn&& fn) {
        std::lock_guard guard(lifetime->mutex);
        if (lifetime->alive)
            asio::post(executor, std::forward<Fn>(fn));
    }

private:
    void shutdown() override {
        std::lock_guard guard(m_token->mutex);
        m_token->alive = false;
    }

    std::shared_ptr<token> m_token = std::make_shared<token>();
};

// A one-shot signal that one task awaits and any thread raises. The waiting task owns it (by
// shared_ptr, in its frame); notifiers hold only a `remote`, which never owns the wakeup and never
// touches it outside its io_context: a notification is posted to the context, and the posted
// handler finds the wakeup through a weak reference. So the wakeup and its channel are always
// destroyed on the context's side, and a notifier racing the context's destruction posts nothing.
class wakeup : public std::enable_shared_from_this<wakeup> {
public:
    // What a notifier keeps.
    struct remote {
        std::weak_ptr<wakeup> target;
        asio::any_io_executor executor;
        std::shared_ptr<context_lifetime::token> lifetime;

        // Any thread; raising twice is the same as once.
        void notify() const {
            context_lifetime::post_if_alive(lifetime, executor, [target = target] {
                if (auto waiter = target.lock())
                    (void)waiter->m_channel.try_send(asio::error_code{}, true);
            });
        }
    };

    explicit wakeup(const asio::any_io_executor& executor)
        : m_channel(executor, 1)
        // Registered after the channel's service, so it shuts down before that service does.
        , m_lifetime(
              asio::use_service<context_lifetime>(asio::query(executor, asio::execution::context))
                  .lifetime()) {}

    [[nodiscard]] remote handle() {
        return remote{weak_from_this(), m_channel.get_executor(), m_lifetime};
    }

    asio::awaitable<void> wait() { (void)co_await m_channel.async_receive(asio::use_awaitable); }

private:
    // Asio 1.22 cannot pick channel traits for void(error_code) alone (ambiguous partial
    // specialisations); the unused bool avoids that.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> m_channel;
    std::shared_ptr<context_lifetime::token> m_lifetime;
};

} // namespace desk::detail
