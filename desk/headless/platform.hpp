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
    nlohmann::json payload;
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
};

struct window_record {
    backend::window_options options;
    backend::window_state state;
    window_geometry geometry; // at (0, 0) with the options' size when created
    std::optional<std::int64_t> badge;
    bool closed = false;
    webview_record webview;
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

    // Test entry points, callable from any thread. Each is carried out on the main thread (the
    // caller waits when it is elsewhere). They report nothing (false or none) when there is no
    // such window or item, or when the loop is not running.
    // A navigation the user made (a click): the form without a request.
    std::optional<bool> deliver_navigation(std::string_view label, std::string url);
    std::optional<bool> deliver_navigation(std::string_view label, navigation_request request);
    bool deliver_new_window(std::string_view label, std::string url);
    // A finished load also becomes the web view's url.
    bool deliver_page_load(std::string_view label, std::string url, page_load_event event);
    std::optional<backend::download_decision>
    deliver_download_requested(std::string_view label, std::string url,
                               std::filesystem::path proposed);
    bool deliver_download_finished(std::string_view label, std::string url,
                                   std::optional<std::filesystem::path> path, bool success);
    // A page call from the web view `label`, made by a page of `origin`. The future becomes ready
    // when the call is answered; it is broken when the call is never answered.
    std::future<call_outcome> deliver_call(std::string_view label, std::string command,
                                           nlohmann::json args,
                                           std::string origin = std::string(app_origin));
    // deliver_call() and wait for the answer; none when it does not come within `timeout`.
    std::optional<call_outcome> call(std::string_view label, std::string command,
                                     nlohmann::json args = nlohmann::json::object(),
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
    [[nodiscard]] std::vector<rectangle> monitors() override;
    [[nodiscard]] result<void> open_url(const std::string& url) override;
    [[nodiscard]] result<void> reveal(const std::filesystem::path& path) override;
    [[nodiscard]] std::filesystem::path downloads_dir() override;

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
    std::vector<std::string> m_opened_urls;
    std::vector<std::filesystem::path> m_revealed;
    std::vector<rectangle> m_monitors{{0, 0, 1920, 1080}};
    std::optional<std::filesystem::path> m_downloads_dir;

    launch_info m_launch;
    bool m_end_process = false;
};

} // namespace desk::headless
