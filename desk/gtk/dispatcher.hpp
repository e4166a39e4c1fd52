#pragma once

#include "desk/util/error.hpp"

#include <exception>
#include <functional>
#include <future>
#include <glib.h>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace desk::gtk {

// The one way onto the GTK main thread: callables posted to the GLib main context that the
// main loop iterates. A cheap handle; copies share one queue. Create it on the main thread (the
// thread that runs the loop); post and run from any thread.
//
// close() (main thread, once the loop is over) drops every call still queued and refuses later
// ones, so a thread waiting in run() gets an error instead of waiting for a loop that is gone.
class dispatcher {
public:
    // Binds to the default main context and takes the calling thread as the main thread.
    dispatcher();
    explicit dispatcher(GMainContext* context);

    [[nodiscard]] bool on_main_thread() const;

    // Queues fn; it runs on the main thread during a later loop iteration, never inside this
    // call. Returns false (and drops fn at once) when the dispatcher is closed.
    bool post(std::move_only_function<void()> fn) const;

    // Runs fn on the main thread and hands back its result: directly when called there,
    // otherwise posted and waited for (the calling thread blocks; no loop is nested). Fails when
    // the call is dropped by close() or fn throws.
    template <class F>
    auto run(F&& fn) const -> result<std::invoke_result_t<F&>> {
        using value = std::invoke_result_t<F&>;
        if (on_main_thread())
            return call_catching(fn);
        struct waiter {
            std::promise<result<value>> promise;
            bool settled = false;
            ~waiter() {
                if (!settled)
                    promise.set_value(fail("the main loop ended before the call ran"));
            }
        };
        auto w = std::make_unique<waiter>();
        auto answer = w->promise.get_future();
        post([w = std::move(w), &fn]() mutable {
            w->promise.set_value(call_catching(fn));
            w->settled = true;
        });
        return answer.get();
    }

    void close() const;

private:
    struct state;

    template <class F>
    static auto call_catching(F& fn) -> result<std::invoke_result_t<F&>> {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                fn();
                return {};
            } else {
                return fn();
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    std::shared_ptr<state> m_state;
};

} // namespace desk::gtk
