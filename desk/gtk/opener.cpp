#include "desk/gtk/opener.hpp"

#include <gio/gio.h>

namespace desk::gtk {

namespace {

constexpr int show_items_timeout_ms = 5000;

result<void> take_error(GError* error) {
    std::string message = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return fail(std::move(message));
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out(uri);
    g_free(uri);
    g_object_unref(file);
    return out;
}

bool show_items(const std::string& uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

} // namespace

result<void> open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return take_error(error);
    return {};
}

result<void> reveal_file(const std::filesystem::path& file) {
    std::filesystem::path absolute = std::filesystem::absolute(file);
    if (show_items(file_uri(absolute)))
        return {};
    return open_url(file_uri(absolute.parent_path()));
}

} // namespace desk::gtk
