#include "desk/gtk/launcher_entry.hpp"

namespace desk::gtk {

launcher_entry::launcher_entry(std::string desktop_file_id)
    : m_app_uri("application://" + desktop_file_id)
    , m_object_path("/com/canonical/unity/launcherentry/" +
                    std::to_string(g_str_hash(m_app_uri.c_str()))) {}

GVariant* launcher_entry::update_arguments(std::int64_t count) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    return g_variant_new("(sa{sv})", m_app_uri.c_str(), &properties);
}

void launcher_entry::set_count(std::int64_t count) {
    if (!m_bus) {
        // No session bus is a normal desktop without a dock that shows badges: stay quiet.
        m_bus = gobject_ptr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    if (!*m_bus)
        return;
    g_dbus_connection_emit_signal(m_bus->get(), nullptr, m_object_path.c_str(),
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  update_arguments(count), nullptr);
}

} // namespace desk::gtk
