#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/detail/download_files.hpp"
#include "desk/core/window.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace desk::detail {

class app_state;

// The core's side of one window and its web view. Handles share it; the application's window
// table owns it while the window is open. Backend objects and hooks are touched on the main
// thread only.
class window_core final : public backend::window_events,
                          public backend::webview_events,
                          public std::enable_shared_from_this<window_core> {
public:
    window_core(window_builder&& builder, std::weak_ptr<app_state> app);

    const backend::window_options options;
    const std::string label;
    const std::weak_ptr<app_state> app;

    std::unique_ptr<backend::window> window;
    std::unique_ptr<backend::webview> webview;
    std::atomic<bool> closed = false;

    // Runs `fn(*this)` on the main thread while the window is open.
    template <class R>
    result<R> on_main(std::move_only_function<result<R>(window_core&)> fn);

    [[nodiscard]] desk::webview webview_handle() { return desk::webview(shared_from_this()); }
    [[nodiscard]] desk::window window_handle() { return desk::window(shared_from_this()); }

    // Drops the backend objects and the hooks (which may hold application handles).
    void release();

    // backend::window_events
    void did_request_close() override;
    void did_change() override;
    // backend::webview_events
    bool decide_navigation(const navigation_request& request) override;
    void did_request_new_window(const new_window_request& request) override;
    void did_change_load(std::string_view url, page_load_event event) override;
    void did_end_web_process(std::string_view url, web_process_end reason) override;
    backend::download_decision did_request_download(std::string_view url,
                                                    std::filesystem::path proposed) override;
    void did_finish_download(std::string_view url, std::optional<std::filesystem::path> path,
                             bool success) override;
    void did_receive_call(backend::incoming_call call) override;

private:
    // The page goes (another starts loading, or its process ended): its listeners and the
    // objects it made go with it.
    void forget_page();
    // The download hook's answer to a taken destination: a fresh one, or none.
    std::filesystem::path fresh_destination(std::string_view url,
                                            const std::filesystem::path& taken);
    // The download hook's finished event.
    void finish_download(std::string_view url, std::optional<std::filesystem::path> path,
                         bool success);

    navigation_hook m_on_navigation;
    new_window_hook m_on_new_window;
    page_load_hook m_on_page_load;
    download_hook m_on_download;
    web_process_hook m_on_web_process_ended;
    download_files m_downloads;
};

} // namespace desk::detail
