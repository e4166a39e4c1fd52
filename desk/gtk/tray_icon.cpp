/*
 * Shows a status-area icon through libayatana-appindicator, and separately checks without blocking
 * whether the session bus has a status-notifier host. find_status_notifier_host chains g_bus_get
 * into a Properties.Get call on the watcher, passing one heap host_query through both callbacks
 * until finish frees it. create cleans the id, makes the indicator and applies the first state
 * through update. update rewrites the PNG only when the icon, tooltip or temp folder changed, but
 * rebuilds the menu on every call. write_icon keeps one private folder holding one current file.
 */
#include "desk/gtk/tray_icon.hpp"

#include "desk/core/fatal.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

namespace desk::gtk {

namespace {

// Used both as the bus name called and as the interface whose property is read.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

AppIndicator* indicator_of(const gobject_ptr<GObject>& object) {
    return APP_INDICATOR(object.get());
}

struct host_query {
    std::move_only_function<void(result<void>)> done;
};

// Takes ownership of the query, so it is freed once done has run under guarded, whatever done
// does.
void finish(host_query* query, result<void> outcome) {
    std::unique_ptr<host_query> owned(query);
    guarded("status-notifier host query", [&] { owned->done(std::move(outcome)); });
}

void did_get_property(GObject* source, GAsyncResult* async, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &error);
    // Every failure of the call, whatever its cause, is reported as the missing-host text.
    if (!reply) {
        g_error_free(error);
        finish(static_cast<host_query*>(data), fail(std::string(no_status_notifier_host_text)));
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Only a boolean variant holding true counts as a host; a missing value or any other type
    // means none.
    bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(value);
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
    finish(static_cast<host_query*>(data),
           registered ? result<void>{} : fail(std::string(no_status_notifier_host_text)));
}

void did_get_bus(GObject*, GAsyncResult* async, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(async, &error);
    // A failure here ends the chain, so finish runs here; on success the query travels on as data
    // to did_get_property.
    if (!bus) {
        std::string message = "no session bus to show a tray icon on: ";
        message += error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        finish(static_cast<host_query*>(data), fail(message));
        return;
    }
    // Not started on demand: a watcher that is not running has no host to show the icon.
    g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                           did_get_property, data);
    // Drops the reference that g_bus_get_finish returned.
    g_object_unref(bus);
}

// Bus object paths take letters, digits and "_" only.
std::string bus_safe(std::string_view text) {
    // Each byte that is not an ASCII letter or digit becomes '_', so "My App-2" gives "My_App_2";
    // an empty id gives "tray".
    std::string out;
    for (char c : text)
        out += g_ascii_isalnum(c) ? c : '_';
    return out.empty() ? std::string("tray") : out;
}

} // namespace

void find_status_notifier_host(std::move_only_function<void(result<void>)> done) {
    // Whichever callback ends the chain calls finish, which frees this query.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, did_get_bus, new host_query{std::move(done)});
}

tray_icon::tray_icon(settings how)
    : m_settings(std::move(how)) {}

result<std::unique_ptr<tray_icon>> tray_icon::create(settings how,
                                                     const backend::tray_state& state) {
    std::unique_ptr<tray_icon> icon(new tray_icon(std::move(how)));
    // Cleaned before app_indicator_new, which takes it as the item's id.
    icon->m_settings.indicator_id = bus_safe(icon->m_settings.indicator_id);
    // The indicator registers itself with the watcher once it has an id, an icon and a menu.
    icon->m_indicator = gobject_ptr<GObject>::adopt(G_OBJECT(app_indicator_new(
        icon->m_settings.indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)));
    if (!icon->m_indicator)
        return fail("the tray icon cannot be made");
    // On failure the half-made icon is dropped here, so its destructor removes any folder already
    // made.
    if (auto applied = icon->update(state); !applied)
        return std::unexpected(applied.error());
    return icon;
}

tray_icon::~tray_icon() {
    // The indicator leaves the bus when it goes; the menu's widgets go after it.
    m_indicator.reset();
    if (m_menu)
        gtk_widget_destroy(m_menu->widget());
    m_menu.reset();
    remove_files();
}

void tray_icon::remove_files() {
    if (m_folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
    m_folder.clear();
    m_icon_file.clear();
}

// The page's icon wins, then the settings' fallback; with neither, the theme icon
// "application-x-executable" is shown and no file is written.
result<void> tray_icon::write_icon(const backend::tray_state& state) {
    auto image = state.icon ? state.icon : m_settings.fallback_icon;
    if (!image) {
        app_indicator_set_icon_full(indicator_of(m_indicator), "application-x-executable",
                                    state.tooltip.value_or("").c_str());
        return {};
    }
    auto png = util::encode_png(*image);
    if (!png)
        return std::unexpected(png.error());
    // A folder of the icon's own, readable by the user alone: in the folder the page named, or
    // in the user's runtime folder. A new folder takes the place of the old one.
    if (m_folder.empty() || state.temp_dir != m_temp_dir) {
        std::filesystem::path base =
            state.temp_dir ? *state.temp_dir : std::filesystem::path(g_get_user_runtime_dir());
        std::string pattern = (base / (bus_safe(m_settings.app_name) + "-tray-XXXXXX")).string();
        // The new folder is made before the old one is removed, so a failed g_mkdtemp_full leaves
        // the current folder and icon in place.
        if (!g_mkdtemp_full(pattern.data(), 0700))
            return fail("cannot make a folder for the tray icon in " + base.string() + ": " +
                        std::strerror(errno));
        remove_files();
        m_folder = pattern;
        m_temp_dir = state.temp_dir;
    }
    // Names run icon-1, icon-2 and so on; reusing a name could leave a host showing its cached
    // picture.
    std::string name = "icon-" + std::to_string(++m_serial);
    std::string file = m_folder + "/" + name + ".png";
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(png->data()),
                             static_cast<gssize>(png->size()), &error)) {
        std::string message = "cannot write the tray icon: ";
        message += error->message;
        g_error_free(error);
        return fail(message);
    }
    // The new file is announced before the old one is deleted, so the desktop is never pointed at
    // a missing file.
    app_indicator_set_icon_theme_path(indicator_of(m_indicator), m_folder.c_str());
    app_indicator_set_icon_full(indicator_of(m_indicator), name.c_str(),
                                state.tooltip.value_or("").c_str());
    if (!m_icon_file.empty())
        g_remove(m_icon_file.c_str());
    m_icon_file = file;
    return {};
}

result<void> tray_icon::update(const backend::tray_state& state) {
    auto* indicator = indicator_of(m_indicator);
    // Read before write_icon can change m_temp_dir.
    bool new_folder = state.temp_dir != m_temp_dir;
    // The tooltip is compared with the description the indicator already holds, so a changed
    // tooltip alone also rewrites the icon.
    if (m_icon_file.empty() || state.icon != m_icon || new_folder ||
        state.tooltip.value_or("") != (app_indicator_get_icon_desc(indicator)
                                           ? app_indicator_get_icon_desc(indicator)
                                           : "")) {
        if (auto written = write_icon(state); !written)
            return written;
        // Recorded only after a successful write, so a failed one is tried again on the next
        // update.
        m_icon = state.icon;
    }
    app_indicator_set_title(indicator, state.title ? state.title->c_str() : nullptr);
    // The indicator shows a menu on every click; without one of the page's it is empty.
    backend::menu_node empty;
    empty.type = backend::menu_node::kind::submenu;
    auto menu = std::make_unique<menu_bar_widget>(state.menu ? *state.menu : empty,
                                                  m_settings.app_name, m_settings.chosen,
                                                  menu_shell::popup);
    // The new menu is installed before the old one is destroyed, so the indicator never holds a
    // destroyed menu.
    gtk_widget_show_all(menu->widget());
    app_indicator_set_menu(indicator, GTK_MENU(menu->widget()));
    if (m_menu)
        gtk_widget_destroy(m_menu->widget());
    m_menu = std::move(menu);
    // Hidden icons stay registered as passive rather than being removed.
    app_indicator_set_status(indicator, state.visible ? APP_INDICATOR_STATUS_ACTIVE
                                                      : APP_INDICATOR_STATUS_PASSIVE);
    return {};
}

} // namespace desk::gtk
