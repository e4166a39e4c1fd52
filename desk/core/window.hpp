#pragma once

#include "desk/core/backend.hpp"
#include "desk/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Windows and their web views. Each window has exactly one web view with the same label.
// Handles are cheap to copy and may be used from any thread: an operation called off the main
// thread is carried out on it while the caller waits (a task on the main thread must therefore
// never wait for a thread that is itself waiting on a window operation). Operations fail once the
// window is closed or the application has ended.
namespace desk {

namespace detail {
class window_core;
} // namespace detail

class app;
class window;

class webview {
public:
    [[nodiscard]] const std::string& label() const;
    [[nodiscard]] desk::window window() const;

    // Runs `script` in the page's main frame; the script's own result is not reported.
    [[nodiscard]] result<void> evaluate_script(std::string script) const;
    // Zoom factor of the page; must be finite and above zero.
    [[nodiscard]] result<void> set_zoom(double factor) const;
    [[nodiscard]] result<void> navigate(std::string url) const;
    [[nodiscard]] result<void> execute_editing_command(editing_command command) const;

private:
    friend class detail::window_core;
    friend class window;
    explicit webview(std::shared_ptr<detail::window_core> core)
        : m_core(std::move(core)) {}
    std::shared_ptr<detail::window_core> m_core;
};

class window {
public:
    [[nodiscard]] const std::string& label() const;
    [[nodiscard]] desk::webview webview() const;
    // What the window was created with (its initial and minimum inner size among them).
    [[nodiscard]] const backend::window_options& options() const;

    [[nodiscard]] result<void> show() const;
    [[nodiscard]] result<void> hide() const;
    [[nodiscard]] result<void> minimize() const;
    [[nodiscard]] result<void> unminimize() const;
    [[nodiscard]] result<void> focus() const;
    [[nodiscard]] result<bool> is_fullscreen() const;
    [[nodiscard]] result<void> set_fullscreen(bool fullscreen) const;
    [[nodiscard]] result<void> set_maximized(bool maximized) const;
    [[nodiscard]] result<void> set_decorated(bool decorated) const;
    [[nodiscard]] result<backend::window_state> state() const;
    [[nodiscard]] result<window_geometry> geometry() const;
    // Inner size in logical units, each at least 1.
    [[nodiscard]] result<void> set_size(std::uint32_t width, std::uint32_t height) const;
    // Outer position on the desktop.
    [[nodiscard]] result<void> set_position(int x, int y) const;
    // The application's badge: a count of 1 or more shows it, none or less than 1 removes it.
    [[nodiscard]] result<void> set_badge_count(std::optional<std::int64_t> count) const;
    // Asks to close the window, as the user would: the run-event callback may prevent it.
    [[nodiscard]] result<void> close() const;

private:
    friend class detail::window_core;
    friend class webview;
    friend class app;
    explicit window(std::shared_ptr<detail::window_core> core)
        : m_core(std::move(core)) {}
    std::shared_ptr<detail::window_core> m_core;
};

// A download's events. On `requested`, a hook may replace `destination`, whose file name must
// hold max_file_name bytes at most. The download is written beside it into a file of its own
// whose name says that it is partial ("<name>.part", "<name> (2).part", ...; the name shortened
// when that would be too long), created anew, and takes the destination's name only once it is
// whole, never replacing anything there: something at the destination already fails the
// download. When something takes the destination's name while the download runs, the hook is
// asked for another (download_destination_taken). A download that fails leaves no file; one
// cut short by the end of the process is left under its partial name, and so is a whole one
// that cannot take a name of its own (standard error says so). `finished` carries the
// destination in place of the partial file.
struct download_requested {
    std::string url;
    std::filesystem::path destination;
};
// The download has arrived whole, but something (another program's file, a link) has taken its
// destination's name meanwhile. A hook may replace `destination`, the name taken, by a fresh
// one in the same folder; the download then takes that name, never replacing anything there
// either, and the hook is asked again when it is taken too. A destination left as it was, or
// one tried already, ends the attempts.
struct download_destination_taken {
    std::string url;
    std::filesystem::path destination;
};
struct download_finished {
    std::string url;
    std::optional<std::filesystem::path> path;
    bool success = false;
};
using download_event =
    std::variant<download_requested, download_destination_taken, download_finished>;

// The longest file name, in bytes, that a download's destination may have: the limit of a name
// in a folder (NAME_MAX). The partial file's name fits beside any destination within it.
inline constexpr std::size_t max_file_name = 255;

// Hooks of a web view, all called on the main thread.
// Navigation: true lets the view load the request's url. The request may be a frame's where the
// backend cannot tell (see navigation_request). Without a hook every navigation goes on.
using navigation_hook =
    std::move_only_function<bool(const webview&, const navigation_request& request)>;
// The page asked for a new window; the framework opens none, whatever the hook does.
using new_window_hook =
    std::move_only_function<void(const webview&, const new_window_request& request)>;
using page_load_hook =
    std::move_only_function<void(const webview&, std::string_view url, page_load_event event)>;
// The web view's web process ended unasked (see backend::webview_events::did_end_web_process):
// the page and its listeners are gone, and the view stays empty until it navigates again.
struct web_process_ended {
    std::string url; // the address the view showed, empty when none
    web_process_end reason = web_process_end::crashed;
};
using web_process_hook =
    std::move_only_function<void(const webview&, const web_process_ended& ended)>;
// True lets the download go on (the results of the other events are not used). Without a hook
// downloads go on to the backend's proposed destination.
using download_hook = std::move_only_function<bool(const webview&, download_event& event)>;

class window_builder {
public:
    // `app_page` is a page of the application, served under the app scheme ("index.html").
    window_builder(std::string label, std::string app_page);

    window_builder& title(std::string title);
    window_builder& inner_size(std::uint32_t width, std::uint32_t height);
    window_builder& min_inner_size(std::uint32_t width, std::uint32_t height);
    // Runs at the start of every document of the main frame, before its own scripts.
    window_builder& initialization_script(std::string script);
    window_builder& on_navigation(navigation_hook hook);
    window_builder& on_new_window(new_window_hook hook);
    window_builder& on_page_load(page_load_hook hook);
    window_builder& on_download(download_hook hook);
    window_builder& on_web_process_ended(web_process_hook hook);

    // Creates the window with its web view; the hooks move into the window, so a builder builds
    // once. Labels are non-empty ASCII letters, digits and "-", "/", ":", "_"; a label already in
    // use is refused.
    [[nodiscard]] result<window> build(const app& app);

private:
    friend class detail::window_core;
    backend::window_options m_options;
    navigation_hook m_on_navigation;
    new_window_hook m_on_new_window;
    page_load_hook m_on_page_load;
    download_hook m_on_download;
    web_process_hook m_on_web_process_ended;
};

} // namespace desk
