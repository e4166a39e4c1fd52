#pragma once

#include "desk/core/backend.hpp"
#include "desk/gtk/gobject_ptr.hpp"
#include "desk/gtk/gtk_menu_bar.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;

// Status-area icons through the StatusNotifierItem interface, by libayatana-appindicator: the
// icon, its menu (exported over D-Bus as a dbusmenu), its title and whether it shows. The
// interface carries no pixels and no tooltip: the icon is written as a PNG file to a folder of
// its own that the desktop is pointed at, and the tooltip becomes the icon's accessible
// description. Main thread only.
namespace desk::gtk {

// The text of the error when the desktop has no status-notifier host.
inline constexpr std::string_view no_status_notifier_host_text =
    "no status-notifier host is running on the session bus (org.kde.StatusNotifierWatcher is "
    "missing or has no host registered), so a tray icon cannot be shown";

// Asks the session bus, without waiting, whether a status-notifier watcher with a registered
// host is there. `done` runs on the main loop.
void find_status_notifier_host(std::move_only_function<void(result<void>)> done);

class tray_icon final : public backend::tray {
public:
    struct settings {
        std::string indicator_id; // the item's Id on the bus
        std::string app_name;
        // The icon shown while the page gives none.
        std::shared_ptr<const util::rgba_image> fallback_icon;
        menu_bar_widget::chosen_hook chosen;
    };

    [[nodiscard]] static result<std::unique_ptr<tray_icon>> create(settings how,
                                                                   const backend::tray_state& state);
    ~tray_icon() override;
    tray_icon(const tray_icon&) = delete;
    tray_icon& operator=(const tray_icon&) = delete;

    [[nodiscard]] result<void> update(const backend::tray_state& state) override;

private:
    explicit tray_icon(settings how);
    [[nodiscard]] result<void> write_icon(const backend::tray_state& state);
    void remove_files();

    settings m_settings;
    gobject_ptr<GObject> m_indicator; // an AppIndicator
    std::unique_ptr<menu_bar_widget> m_menu;
    std::string m_folder;    // private, 0700: the icon files the desktop reads
    std::string m_icon_file; // the current one in it
    unsigned m_serial = 0;   // a new name for every icon: hosts keep icons by name
    std::shared_ptr<const util::rgba_image> m_icon;
    std::optional<std::filesystem::path> m_temp_dir;
};

} // namespace desk::gtk
