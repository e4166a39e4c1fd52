#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/context.hpp"
#include "desk/gtk/dispatcher.hpp"
#include "desk/gtk/gobject_ptr.hpp"
#include "desk/gtk/gtk_menu_bar.hpp"
#include "desk/gtk/launcher_entry.hpp"
#include "desk/gtk/web_view.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

// The real backend: GTK 3 windows and menus, WebKitGTK web views, the GLib main loop.
namespace desk::gtk {

class window_host;

// The GLib main loop is the run loop. Windows, web views, menus and the web context are touched
// on the main thread only (the thread that made the platform); other threads reach it through
// post(). The application's files are served under desk://localhost/ from the context's asset
// provider, which GLib's worker threads ask.
class platform final : public backend::platform, public backend::loop {
public:
    // Main thread, with GTK initialised. `args` are the arguments the program was started with;
    // restart() executes the program with them again. `launch` is what the application learns of
    // its start (the arguments left once GTK and the platform have taken theirs).
    platform(std::vector<std::string> args, launch_info launch, automation driven);
    ~platform() override;
    platform(const platform&) = delete;
    platform& operator=(const platform&) = delete;

    // backend::platform
    [[nodiscard]] backend::loop& main_loop() override { return *this; }
    [[nodiscard]] const launch_info& launch() const override { return m_launch; }
    [[nodiscard]] result<void> attach(const context& ctx, backend::app_events& events) override;
    [[nodiscard]] result<backend::window_parts>
    create_window(const backend::window_options& options, backend::window_events& window_events,
                  backend::webview_events& webview_events) override;
    [[nodiscard]] result<std::unique_ptr<backend::menu_bar>>
    install_menu(const backend::menu_node& root) override;
    [[nodiscard]] bool has_item(predefined_item item) const override;
    [[nodiscard]] std::vector<rectangle> monitors() override;
    // --- Page-made menus and tray icons ---
    [[nodiscard]] result<void> set_window_menu(std::string_view label,
                                               const std::optional<backend::menu_node>& menu) override;
    [[nodiscard]] result<void> popup_menu(std::string_view label, const backend::menu_node& menu,
                                          std::optional<backend::menu_position> position) override;
    // Asks the session bus for a status-notifier host first, without waiting for it.
    void create_tray(backend::tray_state state, backend::tray_created done) override;
    [[nodiscard]] result<void> open_url(const std::string& url) override;
    [[nodiscard]] result<void> reveal(const std::filesystem::path& path) override;
    // The XDG download directory when the user's user-dirs.dirs names one.
    [[nodiscard]] std::filesystem::path downloads_dir() override;
    // WebKit's file of a download under way (see web_view_hooks::on_download_requested).
    [[nodiscard]] std::vector<std::string> download_side_suffixes() const override {
        return {std::string(webkit_download_suffix)};
    }
    [[nodiscard]] std::vector<monitor_info> describe_monitors() override;
    // The default seat's pointer.
    [[nodiscard]] result<point> cursor_position() override;
    // Dark when GTK's settings ask for the dark variant of the theme or name a dark theme.
    [[nodiscard]] color_theme theme() override;
    // The XDG user directories of the user's user-dirs.dirs.
    [[nodiscard]] std::optional<std::filesystem::path> user_dir(user_directory kind) override;

    // backend::loop
    [[nodiscard]] bool on_main_thread() const override;
    bool post(std::move_only_function<void()> task) override;
    void run(std::move_only_function<void()> on_ready) override;
    void quit() override;
    [[nodiscard]] result<void> restart() override;
    void exit_process(int status) override;

    // The open window labelled `label` and its web view; null when there is none. Main thread.
    [[nodiscard]] GtkWindow* gtk_window(std::string_view label) const;
    [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;
    // The context menu shown last (until the next one, or its window closes); for tests.
    [[nodiscard]] GtkWidget* popup_widget() const { return m_popup ? m_popup->widget() : nullptr; }

private:
    friend class window_host;
    class menu_bar_impl;

    // For window hosts, main thread.
    [[nodiscard]] WebKitWebContext* web_context() const { return m_web_context.get(); }
    [[nodiscard]] const dispatcher& main() const { return m_main; }
    [[nodiscard]] automation driven() const { return m_automation; }
    [[nodiscard]] const std::string& app_name() const { return m_app_name; }
    [[nodiscard]] bool devtools() const { return m_context && m_context->devtools_enabled(); }
    void did_close(window_host& host);
    void did_choose_menu_entry(std::uint64_t key, const std::string& window_label);
    void show_about(const std::optional<std::string>& name, GtkWindow* parent);
    void set_badge(std::optional<std::int64_t> count);

    void update_menu_item(const backend::menu_node& item);
    void begin(std::move_only_function<void()> on_ready);
    void destroy_retired();
    [[nodiscard]] window_host* find(std::string_view label) const;

    std::vector<std::string> m_args;
    const launch_info m_launch;
    const automation m_automation;
    dispatcher m_main;

    // Tasks posted before the loop starts wait here; once it has ended, posting is refused.
    std::mutex m_queue_mutex;
    bool m_started = false;
    bool m_ended = false;
    std::vector<std::move_only_function<void()>> m_held;

    // Main thread from here on.
    GMainLoop* m_loop = nullptr;
    bool m_quit_requested = false;
    backend::app_events* m_app_events = nullptr;
    const context* m_context = nullptr;
    std::string m_app_name;
    gobject_ptr<WebKitWebContext> m_web_context;
    gobject_ptr<GdkPixbuf> m_icon;
    std::optional<launcher_entry> m_badge;
    std::vector<guint> m_sources;
    std::optional<backend::menu_node> m_menu;
    std::vector<std::shared_ptr<window_host>> m_hosts;   // open windows, in creation order
    std::vector<std::shared_ptr<window_host>> m_retired; // closed, destroyed on the next idle
    guint m_retire_source = 0;
    GtkWidget* m_about = nullptr;

    // --- Page-made menus and tray icons ---
    void drop_popup();
    std::unique_ptr<menu_bar_widget> m_popup;
    std::string m_popup_window;
    // Tells callbacks that outlive a call (the bus query of a new tray icon) that the platform
    // is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Initialises GTK with the program's arguments on the calling thread, which becomes the main
// thread, and makes the platform. "--automation" among the arguments (WebKit's WebDriver starts
// the program with it for a session) lets WebDriver drive the program's web views; a start
// without it allows no automation. Fails when GTK cannot open a display.
[[nodiscard]] result<std::shared_ptr<platform>> make_platform(int argc, char** argv);

} // namespace desk::gtk
