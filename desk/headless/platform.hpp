#pragma once

#include "desk/core/app_protocol.hpp"
#include "desk/core/backend.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// An in-process platform for tests: windows, web views and menus are plain records, and a test
// delivers what a toolkit would (navigations, page loads, page calls, menu choices, ...).
namespace desk::headless {

struct delivered_event {
    std::string event;
    desk::json payload;
    std::vector<std::uint32_t> handlers;
};

struct webview_record {
    std::string url; // the page shown: the initial address, then each finished load
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;
    std::vector<std::string> initialization_scripts;
    double zoom = 1.0;
    std::vector<editing_command> editing_commands;
    std::vector<delivered_event> events;
    // Webview group: the area in the window's client area (none: all of it), and whether the
    // developer tools are open.
    std::optional<rectangle> bounds;
    bool devtools_open = false;
};

// Window group: what the window manager adds around the client area, in logical units.
struct frame_insets {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct window_record {
    backend::window_options options;
    backend::window_state state;
    window_geometry geometry; // at (0, 0) with the options' size when created
    std::optional<std::int64_t> badge;
    bool closed = false;
    webview_record webview;
    // Window group: the frame around geometry's client area, the scale, and what the window may
    // do (facts() answers them with the title of the options).
    frame_insets frame;
    double scale_factor = 1;
    window_traits traits;
};

// --- Page-made menus and tray icons ---
struct popup_record {
    std::string window;
    backend::menu_node menu;
    std::optional<backend::menu_position> position;
};

struct tray_record {
    backend::tray_state state; // as last applied
    bool removed = false;
};

class platform final : public backend::platform, public backend::loop {
public:
    platform();
    ~platform() override;

    // Set-up, before the application is built.
    void set_launch(launch_info launch);
    void set_monitors(std::vector<rectangle> monitors); // default: one of 1920 x 1080 at (0, 0)
    // The Downloads folder the desktop names; without one, backend::default_downloads_dir().
    void set_downloads_dir(std::optional<std::filesystem::path> folder);
    // exit_process() ends this process (after flushing standard output) instead of recording the
    // status: for test programs that stand in for the real one.
    void end_process_on_exit(bool end);
    // restart() fails with `reason` (a program that cannot execute itself again); none: succeeds.
    void refuse_restart(std::optional<std::string> reason);

    // Test entry points, callable from any thread. Each is carried out on the main thread (the
    // caller waits when it is elsewhere). They report nothing (false or none) when there is no
    // such window or item, or when the loop is not running.
    // A navigation the user made (a click): the form without a request.
    std::optional<bool> deliver_navigation(std::string_view label, std::string url);
    std::optional<bool> deliver_navigation(std::string_view label, navigation_request request);
    bool deliver_new_window(std::string_view label, std::string url);
    // A finished load also becomes the web view's url.
    bool deliver_page_load(std::string_view label, std::string url, page_load_event event);
    // The web view's web process ended unasked, while it showed its record's url.
    bool deliver_web_process_end(std::string_view label,
                                 web_process_end reason = web_process_end::crashed);
    std::optional<backend::download_decision>
    deliver_download_requested(std::string_view label, std::string url,
                               std::filesystem::path proposed);
    bool deliver_download_finished(std::string_view label, std::string url,
                                   std::optional<std::filesystem::path> path, bool success);
    // A page call from the web view `label`, made by a page of `origin`. The future becomes ready
    // when the call is answered; it is broken when the call is never answered.
    std::future<call_outcome> deliver_call(std::string_view label, std::string command,
                                           desk::json args,
                                           std::string origin = std::string(app_origin));
    // deliver_call() and wait for the answer; none when it does not come within `timeout`.
    std::optional<call_outcome> call(std::string_view label, std::string command,
                                     desk::json args = desk::json::object(),
                                     std::string origin = std::string(app_origin),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The user chooses the item with identifier `id` (or the first predefined item of a kind)
    // in window `window_label`.
    bool deliver_menu_item(std::string_view id, std::string_view window_label = {});
    bool deliver_predefined_item(predefined_item item, std::string_view window_label);
    bool deliver_close_request(std::string_view label);
    // The user moved or resized the window, or changed its state (e.g. maximised it from the
    // title bar): the record changes and the core hears of it.
    bool deliver_geometry(std::string_view label, window_geometry geometry);
    bool deliver_state(std::string_view label, backend::window_state state);
    bool deliver_reopen();
    bool deliver_exit_request();
    // Returns once the main thread has run every task posted before this call.
    bool flush();

    // While held, the window stays in full screen when asked to leave it (a window manager that
    // takes its time); releasing the hold applies a pending request to leave.
    void hold_fullscreen(std::string_view label, bool hold);

    // Window, webview and path groups: what the desktop reports. By default the monitors are
    // those of set_monitors() (named "monitor-<n>", the first primary, scale 1, work area the
    // whole area), the pointer is at (0, 0), the theme is light and the desktop names no user
    // folder.
    void set_monitor_details(std::vector<monitor_info> monitors);
    void set_cursor_position(point at);
    void set_theme(color_theme theme);
    void set_user_dir(user_directory kind, std::optional<std::filesystem::path> folder);
    // Changes the record of window `label` as the toolkit would without telling the core (a
    // frame, a scale factor); false when there is no such window.
    bool edit_window(std::string_view label, std::move_only_function<void(window_record&)> fn);
    // --- Page-made menus and tray icons ---
    // Whether the desktop has a status-notifier host to show tray icons (default: it has).
    void set_status_notifier_host(bool present);
    // The user chooses the menu entry with `key` (from a record's menu_node) in window
    // `window_label`: an entry of a page-made menu, a context menu or a tray icon's menu.
    bool deliver_menu_key(std::uint64_t key, std::string_view window_label);
    // The page-made menu bar window `label` shows in place of the installed one.
    [[nodiscard]] std::optional<backend::menu_node> window_menu(std::string_view label) const;
    [[nodiscard]] std::vector<popup_record> popups() const;
    // The tray icon `id`, the last one made with that id.
    [[nodiscard]] std::optional<tray_record> tray(std::string_view id) const;

    // Records, any thread (copies).
    [[nodiscard]] std::optional<window_record> window(std::string_view label) const;
    [[nodiscard]] std::optional<backend::menu_node> menu() const;
    [[nodiscard]] std::optional<backend::menu_node> menu_item(std::string_view id) const;
    [[nodiscard]] std::vector<int> process_exits() const;
    [[nodiscard]] int restarts() const;
    [[nodiscard]] std::vector<std::string> opened_urls() const;
    [[nodiscard]] std::vector<std::filesystem::path> revealed_paths() const;

    // backend::platform
    [[nodiscard]] backend::loop& main_loop() override { return *this; }
    [[nodiscard]] const launch_info& launch() const override { return m_launch; }
    [[nodiscard]] result<void> attach(const context& ctx, backend::app_events& events) override;
    [[nodiscard]] result<backend::window_parts>
    create_window(const backend::window_options& options, backend::window_events& window_events,
                  backend::webview_events& webview_events) override;
    [[nodiscard]] result<std::unique_ptr<backend::menu_bar>>
    install_menu(const backend::menu_node& root) override;
    // As on the GTK platform: a Linux desktop has no Services menu and does not hide
    // applications, so the installed menu (menu()) shows what a GTK window shows.
    [[nodiscard]] bool has_item(predefined_item item) const override;
    [[nodiscard]] std::vector<rectangle> monitors() override;
    // --- Page-made menus and tray icons ---
    [[nodiscard]] result<void> set_window_menu(std::string_view label,
                                               const std::optional<backend::menu_node>& menu) override;
    [[nodiscard]] result<void> popup_menu(std::string_view label, const backend::menu_node& menu,
                                          std::optional<backend::menu_position> position) override;
    void create_tray(backend::tray_state state, backend::tray_created done) override;
    [[nodiscard]] result<void> open_url(const std::string& url) override;
    [[nodiscard]] result<void> reveal(const std::filesystem::path& path) override;
    [[nodiscard]] std::filesystem::path downloads_dir() override;
    // None: the test writes a download's file itself, as the engine would.
    [[nodiscard]] std::vector<std::string> download_side_suffixes() const override { return {}; }
    [[nodiscard]] std::vector<monitor_info> describe_monitors() override;
    [[nodiscard]] result<point> cursor_position() override;
    [[nodiscard]] color_theme theme() override;
    [[nodiscard]] std::optional<std::filesystem::path> user_dir(user_directory kind) override;

    // backend::loop
    [[nodiscard]] bool on_main_thread() const override;
    bool post(std::move_only_function<void()> task) override;
    void run(std::move_only_function<void()> on_ready) override;
    void quit() override;
    [[nodiscard]] result<void> restart() override;
    void exit_process(int status) override;

private:
    class window_impl;
    class webview_impl;
    class menu_bar_impl;
    struct window_entry {
        backend::window_events* window_events = nullptr;
        backend::webview_events* webview_events = nullptr;
        bool hold_fullscreen = false;
        bool leave_fullscreen_pending = false;
    };

    // Runs `fn` on the main thread and returns its value; none when the loop does not run it.
    template <class Fn>
    auto on_main(Fn fn) -> std::optional<std::invoke_result_t<Fn&>>;
    template <class Fn>
    void update(std::string_view label, Fn&& fn);
    // The events of an open window (main thread).
    window_entry* open_entry(std::string_view label);
    // Tells the core, from the loop as a toolkit would, that the window changed.
    void report_change(std::string_view label);
    bool deliver_change(std::string_view label, std::move_only_function<void(window_record&)> fn);

    std::atomic<std::thread::id> m_main;
    backend::app_events* m_app_events = nullptr;

    mutable std::mutex m_loop_mutex;
    std::condition_variable m_loop_wake;
    std::deque<std::move_only_function<void()>> m_tasks;
    bool m_running = false;
    bool m_quit = false;
    bool m_shut = false;

    mutable std::mutex m_records_mutex;
    std::map<std::string, window_record, std::less<>> m_windows;
    std::map<std::string, window_entry, std::less<>> m_entries;
    std::optional<backend::menu_node> m_menu;
    std::vector<int> m_process_exits;
    int m_restarts = 0;
    std::optional<std::string> m_restart_refusal;
    std::vector<std::string> m_opened_urls;
    std::vector<std::filesystem::path> m_revealed;
    std::vector<rectangle> m_monitors{{0, 0, 1920, 1080}};
    std::optional<std::filesystem::path> m_downloads_dir;
    // Window, webview and path groups.
    std::optional<std::vector<monitor_info>> m_monitor_details;
    point m_cursor;
    color_theme m_theme = color_theme::light;
    std::map<user_directory, std::filesystem::path> m_user_dirs;

    launch_info m_launch;
    bool m_end_process = false;

    // --- Page-made menus and tray icons (under m_records_mutex) ---
    class tray_impl;
    bool m_status_notifier_host = true;
    std::map<std::string, backend::menu_node, std::less<>> m_window_menus;
    std::vector<popup_record> m_popups;
    std::map<std::string, tray_record, std::less<>> m_trays;
};

} // namespace desk::headless
