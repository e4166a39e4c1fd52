#include "desk/gtk/opener.hpp"

#include <gio/gio.h>
#include <memory>

namespace desk::gtk {

namespace {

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

// One reveal under way, from the request for the session bus to the file manager's answer. It
// travels through GIO's callbacks, each handing it on or freeing it.
struct reveal_request {
    std::string file;
    std::string folder;

    // The folder instead of the file: there is no file manager to ask, or it answered an error.
    void open_folder() const { (void)open_url(folder); }
};

void did_answer(GObject* bus, GAsyncResult* answer, gpointer data) {
    std::unique_ptr<reveal_request> request(static_cast<reveal_request*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), answer, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // A file manager that is slow past the time-out may still show the file: opening the
    // folder as well would show it twice.
    const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_error_free(error);
    if (!late)
        request->open_folder();
}

void did_get_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<reveal_request> request(static_cast<reveal_request*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
        request->open_folder();
        return;
    }
    const char* uris[] = {request->file.c_str(), nullptr};
    // The bus starts an installed file manager that is not running yet, or answers at once that
    // there is none; the call waits for the bus's default time-out.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, did_answer, request.release());
    g_object_unref(bus);
}

} // namespace

result<void> open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return take_error(error);
    return {};
}

void reveal_file(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    auto request = std::make_unique<reveal_request>(
        reveal_request{file_uri(absolute), file_uri(absolute.parent_path())});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, did_get_bus, request.release());
}

} // namespace desk::gtk
