#pragma once

// A stand-in service on a D-Bus bus, served from a thread of its own, for tests of the desktop
// services the program calls.

#include <gio/gio.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace desk::plugins::testing {

// A new private connection to `address`; the caller owns it.
inline GDBusConnection* connect_to(const std::string& address) {
    GError* error = nullptr;
    auto* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the test bus: " + message);
    }
    return connection;
}

// Owns `name` on the bus at `address` and serves the one interface of `introspection` at
// `path`: method calls go to `on_call` with `data`, on the service's own thread. stop() (or the
// destructor) ends that thread; calls the owner holds unanswered are its own to drop after it.
class bus_service {
public:
    bus_service(const std::string& address, const char* name, const char* path,
                const char* introspection, GDBusInterfaceMethodCallFunc on_call, void* data)
        : m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE)) {
        // Registered with this thread holding the service's context, so that method calls are
        // dispatched to that context, which the service's thread then runs.
        g_main_context_push_thread_default(m_context);
        m_connection = connect_to(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        m_vtable.method_call = on_call;
        m_registration = g_dbus_connection_register_object(m_connection, path, node->interfaces[0],
                                                           &m_vtable, data, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(m_context);

        GVariant* owned = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 reply = 0;
        if (owned != nullptr) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        if (reply != 1)
            throw std::runtime_error(std::string("cannot own ") + name);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }
    bus_service(const bus_service&) = delete;
    bus_service& operator=(const bus_service&) = delete;
    ~bus_service() {
        stop();
        g_dbus_connection_unregister_object(m_connection, m_registration);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    void stop() {
        if (!m_thread.joinable())
            return;
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop, nullptr);
        g_source_attach(quit, m_context);
        g_source_unref(quit);
        m_thread.join();
    }

    [[nodiscard]] GDBusConnection* connection() const { return m_connection; }

private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    GDBusConnection* m_connection = nullptr;
    GDBusInterfaceVTable m_vtable{};
    guint m_registration = 0;
    std::thread m_thread;
};

} // namespace desk::plugins::testing
