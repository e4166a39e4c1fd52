#pragma once

// A stand-in status-notifier watcher with a host, on the test's private session bus: it owns
// org.kde.StatusNotifierWatcher, says a host is registered, and writes down the items that
// register with it. Made and destroyed on the thread whose main context the application's loop
// runs; read from any thread.

#include <gio/gio.h>
#include <mutex>
#include <string>
#include <vector>

namespace desk::gtk::testing {

class status_watcher {
public:
    struct item {
        std::string sender; // the item's bus name
        std::string path;   // its object path
    };

    status_watcher() {
        static const GDBusInterfaceVTable vtable{did_call, get_property, nullptr, {}};
        m_info = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
              <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
              <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
              <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
              <property name="ProtocolVersion" type="i" access="read"/>
              <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
              <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
              <signal name="StatusNotifierHostRegistered"/>
            </interface></node>)",
                                              nullptr);
        m_bus = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        m_object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher",
                                                     m_info->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            m_owned = code == 1; // the primary owner
            g_variant_unref(reply);
        }
    }
    ~status_watcher() {
        g_dbus_connection_unregister_object(m_bus, m_object);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
        g_dbus_node_info_unref(m_info);
    }
    status_watcher(const status_watcher&) = delete;
    status_watcher& operator=(const status_watcher&) = delete;

    [[nodiscard]] bool owns_name() const { return m_owned; }
    [[nodiscard]] std::vector<item> items() const {
        std::lock_guard guard(m_mutex);
        return m_items;
    }
    // A property of a registered item's org.kde.StatusNotifierItem interface, read over the
    // bus as text ("" when it cannot be read).
    [[nodiscard]] std::string item_property(const item& which, const char* name) const {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, which.sender.c_str(), which.path.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return "";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                  g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(value, nullptr)
                              : "";
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }
    // Calls a method of the item's menu (com.canonical.dbusmenu at the item's Menu path), as a
    // panel does; none when the call fails.
    [[nodiscard]] GVariant* call_menu(const item& which, const char* method, GVariant* args) const {
        std::string path = item_property(which, "Menu");
        return g_dbus_connection_call_sync(m_bus, which.sender.c_str(), path.c_str(),
                                           "com.canonical.dbusmenu", method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

private:
    static void did_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                         gpointer data) {
        auto* self = static_cast<status_watcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            // An item names either its object path (on the caller's bus name) or a bus name.
            item registered{sender, "/StatusNotifierItem"};
            if (service && service[0] == '/')
                registered.path = service;
            else if (service)
                registered.sender = service;
            std::lock_guard guard(self->m_mutex);
            self->m_items.push_back(registered);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer) {
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0)
            return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    guint m_object = 0;
    guint m_name = 0;
    mutable std::mutex m_mutex;
    bool m_owned = false;
    std::vector<item> m_items;
};

} // namespace desk::gtk::testing
