#pragma once

// A private D-Bus daemon and a stand-in notification server on it, for the notifier's tests.

#include "bus_service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gio/gio.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace desk::plugins::testing {

// A dbus-daemon of its own for the test, stopped with the object.
class private_bus {
public:
    private_bus()
        : m_bus(g_test_dbus_new(G_TEST_DBUS_NONE)) {
        g_test_dbus_up(m_bus);
    }
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;
    ~private_bus() {
        g_test_dbus_down(m_bus);
        g_object_unref(m_bus);
    }

    [[nodiscard]] std::string address() const { return g_test_dbus_get_bus_address(m_bus); }

private:
    GTestDBus* m_bus;
};

// Broadcasts a signal of the notification interface from `connection` and waits until the bus
// has routed it, so that signals sent afterwards from other connections arrive after it.
inline void emit(GDBusConnection* connection, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", member, parameters, nullptr);
    GVariant* id = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id != nullptr)
        g_variant_unref(id);
}

// Owns org.freedesktop.Notifications on the bus and records every Notify call. Server ids are
// 100, 101, ... in call order; a call that replaces a notification keeps its id. Method calls
// are answered on the server's own thread, Notify calls not at all while the server holds them
// (a server that hangs). CloseNotification is recorded and answered with NotificationClosed
// (reason 3), as servers do.
class fake_notification_server {
public:
    struct notify_call {
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string icon, summary, body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints; // string-valued hints only
        std::int32_t expire_timeout = 0;
    };

    fake_notification_server(const std::string& address, std::vector<std::string> capabilities)
        : m_capabilities(std::move(capabilities))
        , m_service(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    introspection, &fake_notification_server::on_call, this) {}
    fake_notification_server(const fake_notification_server&) = delete;
    fake_notification_server& operator=(const fake_notification_server&) = delete;
    ~fake_notification_server() {
        m_service.stop();
        // Calls still held go unanswered: the bus tells their callers that the server left.
        for (auto* invocation : m_held)
            g_object_unref(invocation);
    }

    [[nodiscard]] std::vector<notify_call> calls() const {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }

    // Sends a signal as the server.
    void emit(const char* member, GVariant* parameters) {
        testing::emit(m_service.connection(), member, parameters);
    }

    // While held, Notify calls are recorded but not answered; release() answers them in order.
    void hold() {
        std::lock_guard guard(m_mutex);
        m_holding = true;
    }
    void release() {
        std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held;
        {
            std::lock_guard guard(m_mutex);
            m_holding = false;
            for (std::size_t n = 0; n < m_held.size(); ++n)
                held.emplace_back(m_held[n], m_held_ids[n]);
            m_held.clear();
            m_held_ids.clear();
        }
        for (auto [invocation, id] : held)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
    // The Notify calls received so far, once there are `count` of them (or after a minute).
    [[nodiscard]] std::vector<notify_call> wait_for_calls(std::size_t count) const {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::minutes(1), [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    // The server ids of the CloseNotification calls received so far.
    [[nodiscard]] std::vector<std::uint32_t> closes() const {
        std::lock_guard guard(m_mutex);
        return m_closes;
    }

private:
    static constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<fake_notification_server*>(data);
        if (std::string_view(method) == "GetCapabilities") {
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            for (const auto& name : self->m_capabilities)
                g_variant_builder_add(&names, "s", name.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
            return;
        }
        if (std::string_view(method) == "CloseNotification") {
            std::uint32_t closed = 0;
            g_variant_get(parameters, "(u)", &closed);
            {
                std::lock_guard guard(self->m_mutex);
                self->m_closes.push_back(closed);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            g_dbus_connection_emit_signal(self->m_service.connection(), nullptr,
                                          "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", closed, 3u), nullptr);
            return;
        }
        notify_call call;
        const gchar *app, *icon, *summary, *body;
        GVariantIter *actions, *hints;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary,
                      &body, &actions, &hints, &call.expire_timeout);
        call.app_name = app;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        const gchar* action;
        while (g_variant_iter_next(actions, "&s", &action))
            call.actions.push_back(action);
        const gchar* key;
        GVariant* value;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                call.hints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        std::uint32_t id = 0;
        {
            std::lock_guard guard(self->m_mutex);
            id = call.replaces_id != 0 ? call.replaces_id
                                       : 100 + static_cast<std::uint32_t>(self->m_next++);
            self->m_calls.push_back(std::move(call));
            self->m_changed.notify_all();
            if (self->m_holding) {
                self->m_held.push_back(invocation);
                self->m_held_ids.push_back(id); // the held reference is the call's own
                return;
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    const std::vector<std::string> m_capabilities;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<notify_call> m_calls;
    std::size_t m_next = 0;
    bool m_holding = false;
    std::vector<GDBusMethodInvocation*> m_held;
    std::vector<std::uint32_t> m_held_ids;
    std::vector<std::uint32_t> m_closes;
    // Last: its thread, which calls on_call, starts once everything above is there.
    bus_service m_service;
};

} // namespace desk::plugins::testing
