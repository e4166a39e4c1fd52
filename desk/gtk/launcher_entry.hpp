#pragma once

#include "desk/gtk/gobject_ptr.hpp"

#include <cstdint>
#include <gio/gio.h>
#include <optional>
#include <string>

namespace desk::gtk {

// The launcher badge of docks and task bars: the com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus, for the application whose desktop entry is desktop_file_id (for
// example "org.example.app.desktop"). Without a session bus nothing is sent and nothing fails.
// Main thread.
class launcher_entry {
public:
    explicit launcher_entry(std::string desktop_file_id);

    // count >= 1 shows the count; 0 or less hides the badge.
    void set_count(std::int64_t count);

    // The signal's arguments: (s app_uri, a{sv} {"count": x, "count-visible": b}). Floating.
    [[nodiscard]] GVariant* update_arguments(std::int64_t count) const;

private:
    std::string m_app_uri;
    std::string m_object_path;
    // Connected on first use; a failed connection is not tried again.
    std::optional<gobject_ptr<GDBusConnection>> m_bus;
};

} // namespace desk::gtk
