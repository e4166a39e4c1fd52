#pragma once

#include "desk/gtk/gobject_ptr.hpp"
#include "desk/util/report.hpp"

#include <exception>
#include <glib-object.h>
#include <type_traits>
#include <utility>

namespace desk::gtk {

namespace detail {

template <class Signature>
struct signal_thunk;

// Calls the C++ handler behind a signal's user_data. No exception may unwind through GLib, so
// one that escapes the handler is reported and the signal gets a value-initialised result.
template <class R, class... Args>
struct signal_thunk<R(Args...)> {
    template <class F>
    static R call(Args... args, gpointer data) {
        try {
            return (*static_cast<F*>(data))(args...);
        } catch (const std::exception& e) {
            report(std::string("signal handler failed: ") + e.what());
        } catch (...) {
            report("signal handler failed with an unknown exception");
        }
        if constexpr (!std::is_void_v<R>)
            return R{};
    }

    template <class F>
    static void destroy(gpointer data, GClosure*) {
        delete static_cast<F*>(data);
    }
};

} // namespace detail

// Connects a C++ callable to a GObject signal. Signature is the signal's C signature without the
// trailing user_data, e.g. gboolean(WebKitWebView*, WebKitPolicyDecision*,
// WebKitPolicyDecisionType). The closure owns the callable: it is destroyed when the handler is
// disconnected or the instance is finalised, whichever comes first. Main thread only.
template <class Signature, class F>
gulong connect(gpointer instance, const char* detailed_signal, F&& handler) {
    using stored = std::decay_t<F>;
    using thunk = detail::signal_thunk<Signature>;
    auto* state = new stored(std::forward<F>(handler));
    return g_signal_connect_data(instance, detailed_signal,
                                 G_CALLBACK(&thunk::template call<stored>), state,
                                 &thunk::template destroy<stored>, GConnectFlags{});
}

// A connection that ends with its owner: the destructor disconnects the handler (which destroys
// its callable) while it still holds a reference to the instance, so the instance cannot have
// been finalised under it.
class signal_connection {
public:
    signal_connection() = default;
    signal_connection(gobject_ptr<GObject> instance, gulong id)
        : m_instance(std::move(instance))
        , m_id(id) {}
    signal_connection(signal_connection&& other) noexcept
        : m_instance(std::move(other.m_instance))
        , m_id(std::exchange(other.m_id, 0)) {}
    signal_connection& operator=(signal_connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            m_instance = std::move(other.m_instance);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    ~signal_connection() { disconnect(); }

    void disconnect() {
        // Disposing an object (gtk_widget_destroy) already drops all its handlers.
        if (m_instance && m_id != 0 && g_signal_handler_is_connected(m_instance.get(), m_id))
            g_signal_handler_disconnect(m_instance.get(), m_id);
        m_id = 0;
        m_instance.reset();
    }

private:
    gobject_ptr<GObject> m_instance;
    gulong m_id = 0;
};

template <class Signature, class F>
[[nodiscard]] signal_connection connect_scoped(gpointer instance, const char* detailed_signal,
                                               F&& handler) {
    gulong id = connect<Signature>(instance, detailed_signal, std::forward<F>(handler));
    return signal_connection(gobject_ptr<GObject>::add_ref(G_OBJECT(instance)), id);
}

} // namespace desk::gtk
