#pragma once

#include "desk/core/accelerator.hpp"
#include "desk/core/json.hpp"
#include "desk/util/error.hpp"
#include "desk/util/image.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a platform backend implements for the core, and the values that travel between them.
//
// Threads: the main thread is the one that runs the backend's event loop. The core calls every
// backend method on it, except loop::post and loop::on_main_thread, which any thread may call.
// The backend calls the core's *_events interfaces on the main thread only. No exception crosses
// from the core into a backend callback.
namespace desk {

struct context;

// The page's answer to a call: a JSON value, or a JSON error value (usually a string).
using call_outcome = std::expected<desk::json, desk::json>;

enum class page_load_event { started, finished };

// Why the web process behind a web view ended without the application asking for it: it crashed
// (the system's out-of-memory killer included), or the web engine ended it for using more memory
// than its limit.
enum class web_process_end { crashed, exceeded_memory_limit };

enum class editing_command { undo, redo, cut, copy, paste, paste_as_plain_text, select_all };

// The platform's standard menu items.
enum class predefined_item {
    separator,
    about,
    services,
    hide,
    hide_others,
    show_all,
    quit,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    fullscreen,
    minimize,
    maximize,
    close_window,
};

// The framework's description of a window that a page asked to open.
struct new_window_request {
    std::string url;
};

// A navigation that a web view is about to make. A backend that cannot tell the top frame's
// navigations from its frames' reports both; a frame's own scripts never carry a user gesture.
struct navigation_request {
    std::string url;
    // The user's input (a click, a key press) caused it, as the web engine judges: a script, a
    // timer or a page that loads by itself does not count.
    bool user_gesture = false;
};

// How the program was started: its command-line arguments, the program's path first, and the
// working directory it was started in.
struct launch_info {
    std::vector<std::string> args;
    std::string cwd;
};

// An area of the desktop in logical units; monitors left of or above the primary one have
// negative coordinates.
struct rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const rectangle&, const rectangle&) = default;
};

// Where a window is: the outer (frame) position on the desktop and the inner size, in logical
// units, as a window is placed and sized.
struct window_geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const window_geometry&, const window_geometry&) = default;
};

// Window, webview and path groups: what the page's queries read from the platform. Areas and
// points are in logical units on the desktop; the core turns them into physical pixels.

// One monitor as the platform describes it.
struct monitor_info {
    std::optional<std::string> name;
    rectangle area;
    rectangle work_area; // the area less panels and docks
    double scale_factor = 1;
    bool primary = false;
    friend bool operator==(const monitor_info&, const monitor_info&) = default;
};

struct point {
    double x = 0;
    double y = 0;
    friend bool operator==(const point&, const point&) = default;
};

enum class color_theme { light, dark };

// The user's folders that the desktop names (XDG user directories).
enum class user_directory { desktop, documents, music, pictures, public_share, templates, videos };

// What a window lets the user do with it, and whether it stays above the others.
struct window_traits {
    bool resizable = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool enabled = true;
    bool always_on_top = false;
};

// A window as the page's queries see it.
struct window_facts {
    rectangle inner; // the client area on the desktop (menu bar and web view)
    rectangle outer; // the window with the frame the window manager draws around it
    double scale_factor = 1;
    std::string title;
    window_traits traits;
};

} // namespace desk

namespace desk::backend {

// The main-thread dispatcher and event loop.
class loop {
public:
    virtual ~loop() = default;

    // Any thread.
    [[nodiscard]] virtual bool on_main_thread() const = 0;

    // Any thread: queues `task` to run on the main thread, in posting order. Tasks posted before
    // run() wait for it. Once run() has returned, tasks still queued are destroyed unrun and
    // post() refuses (returns false; the task is destroyed on the calling thread).
    virtual bool post(std::move_only_function<void()> task) = 0;

    // Runs the loop on the main thread until quit(). `on_ready` runs once, inside the loop,
    // before any queued task.
    virtual void run(std::move_only_function<void()> on_ready) = 0;

    // Main thread: makes run() return once the current task is done.
    virtual void quit() = 0;

    // After run() has returned: executes the program again with the arguments it was started
    // with (GTK: execute_program() of program.hpp with the saved argv, so that an update
    // installed over the program file since the start is what runs). Returns only when that
    // fails; the headless backend records the request and returns success.
    [[nodiscard]] virtual result<void> restart() = 0;

    // Ends the process with `status` at once (a later launch that handed its arguments over).
    // The headless backend records the status and returns.
    virtual void exit_process(int status) = 0;
};

struct window_state {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool decorated = true;
};

struct window_options {
    std::string label;
    std::string url;
    std::string title;
    std::uint32_t width = 800;
    std::uint32_t height = 600;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> min_size;
    // Run at the start of every document of the main frame, before the document's own scripts
    // (WebKit: user scripts, top frame only, at document start), in this order.
    std::vector<std::string> initialization_scripts;
};

// A top-level window. Sizes are logical units.
class window {
public:
    virtual ~window() = default;
    [[nodiscard]] virtual result<void> set_visible(bool visible) = 0;
    [[nodiscard]] virtual result<void> set_minimized(bool minimized) = 0;
    [[nodiscard]] virtual result<void> set_maximized(bool maximized) = 0;
    [[nodiscard]] virtual result<void> set_fullscreen(bool fullscreen) = 0;
    [[nodiscard]] virtual result<void> focus() = 0;
    [[nodiscard]] virtual result<void> set_decorated(bool decorated) = 0;
    [[nodiscard]] virtual result<window_state> state() const = 0;
    [[nodiscard]] virtual result<window_geometry> geometry() const = 0;
    [[nodiscard]] virtual result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;
    [[nodiscard]] virtual result<void> set_position(int x, int y) = 0;
    // The application's launcher badge; none or a count below 1 removes it.
    [[nodiscard]] virtual result<void> set_badge(std::optional<std::int64_t> count) = 0;
    // Destroys the window and its web view; the core drops both objects right after.
    virtual void close() = 0;

    // Window group.
    [[nodiscard]] virtual result<window_facts> facts() const = 0;
};

// The answer path of one page call. send() is called at most once, on the main thread. A reply
// destroyed unsent means the loop ended first (it may then be destroyed on any thread); the page
// gets nothing more.
class reply {
public:
    virtual ~reply() = default;
    virtual void send(call_outcome outcome) = 0;
};

// A call from the page, as the backend's bridge receives it. The origin is the origin of the
// top-level document that made the call ("desk://localhost" for the application's own pages),
// established by the backend, never taken from the page's message.
struct incoming_call {
    std::string command;
    desk::json args;
    std::string origin;
    std::unique_ptr<backend::reply> reply;
};

class webview {
public:
    virtual ~webview() = default;
    [[nodiscard]] virtual result<void> evaluate_script(const std::string& script) = 0;
    [[nodiscard]] virtual result<void> set_zoom(double factor) = 0;
    [[nodiscard]] virtual result<void> navigate(const std::string& url) = 0;
    [[nodiscard]] virtual result<void> execute_editing_command(editing_command command) = 0;
    // Hands an event to the page's fixed event function as data: the page calls each of
    // `handlers` (listener ids it registered) with {event, payload}.
    virtual void deliver_event(std::string_view event, const desk::json& payload,
                               std::span<const std::uint32_t> handlers) = 0;

    // Webview group.
    // The web view's area within its window's client area.
    [[nodiscard]] virtual result<rectangle> bounds() const = 0;
    // Opens the developer tools (WebKit's inspector) when they are closed and closes them when
    // they are open; the core calls it only where developer tools are enabled. The new state:
    // true when open.
    [[nodiscard]] virtual result<bool> toggle_devtools() = 0;
};

// Calls from a window to the core.
class window_events {
public:
    virtual ~window_events() = default;
    // The user or the system asks to close the window. The backend keeps the window open; the
    // core closes it through window::close() unless the application prevents it.
    virtual void did_request_close() = 0;
    // The window moved or was resized, or its visible, minimized, maximized, full-screen or
    // decorated state changed, whoever caused it. Several changes may come as one report.
    virtual void did_change() = 0;
};

// The core's decision about a download the page starts. An allowed download is written into
// `partial`, a file the core has created empty for it beside its `destination`, and reported by
// that file when it ends; the core gives it the destination's name once it is whole. Both are
// empty when the backend's own destination is to be used. A refused download is cancelled and
// reports no end (the core may have reported one itself).
struct download_decision {
    bool allow = true;
    std::filesystem::path destination;
    std::filesystem::path partial;
};

// Calls from a web view to the core.
class webview_events {
public:
    virtual ~webview_events() = default;
    // A navigation is about to start (see navigation_request): true lets it go on.
    [[nodiscard]] virtual bool decide_navigation(const navigation_request& request) = 0;
    // The page asks for a new window. The core never opens one: the backend refuses it.
    virtual void did_request_new_window(const new_window_request& request) = 0;
    virtual void did_change_load(std::string_view url, page_load_event event) = 0;
    // The web process that ran the page ended unasked (see web_process_end): the page is gone
    // and the view shows nothing until it is sent to a page again. `url` is the address it
    // showed, the page's own history changes included; empty when it showed none.
    virtual void did_end_web_process(std::string_view url, web_process_end reason) = 0;
    // A download starts; `proposed` is the backend's destination (may be empty).
    [[nodiscard]] virtual download_decision
    did_request_download(std::string_view url, std::filesystem::path proposed) = 0;
    // An allowed download ended: `path` is the file it was written to (the decision's partial
    // file) when the backend knows it.
    virtual void did_finish_download(std::string_view url,
                                     std::optional<std::filesystem::path> path, bool success) = 0;
    virtual void did_receive_call(incoming_call call) = 0;
};

struct window_parts {
    std::unique_ptr<backend::window> window;
    std::unique_ptr<backend::webview> webview;
};

// A snapshot of one menu entry. `key` identifies the entry for updates and activations.
struct menu_node {
    enum class kind { item, check, predefined, submenu };

    std::uint64_t key = 0;
    kind type = kind::item;
    std::string id;   // the application's identifier of an item or check item
    std::string text; // empty for a predefined item: the platform's label
    bool enabled = true;
    bool checked = false;
    std::optional<accelerator> shortcut;
    predefined_item predefined = predefined_item::separator;
    std::optional<std::string> about_name; // the About panel's application name
    std::vector<menu_node> children;
    // An item's icon (page-made menus), shown beside its text.
    std::shared_ptr<const util::rgba_image> icon;
};

// `root` as a platform shows it: the standard items for which `has` is false (the platform has no
// counterpart of them) are left out, and so is every separator that would then stand first or
// last in its submenu or next to another separator. A submenu keeps its place when it is left
// empty. Keys stay as they were.
[[nodiscard]] menu_node shown_menu(menu_node root, const std::function<bool(predefined_item)>& has);

// An installed menu bar.
class menu_bar {
public:
    virtual ~menu_bar() = default;
    // The text, enabled or checked state of the entry `item.key` changed (children are empty).
    virtual void update_item(const menu_node& item) = 0;
};

// --- Page-made menus and tray icons ("menu" and "tray" command groups) ---

// Where a context menu opens, in physical pixels.
struct menu_position {
    int x = 0;
    int y = 0;
    friend bool operator==(const menu_position&, const menu_position&) = default;
};

// Everything a status-area icon shows; the core hands over the whole state at every change.
struct tray_state {
    std::string id; // the icon's identifier on the desktop, unique within the application
    std::shared_ptr<const util::rgba_image> icon;
    // A template icon (a mask that follows the panel's colours) has no equivalent here; the
    // flag is kept and the icon shown as it is.
    bool icon_as_template = false;
    std::optional<menu_node> menu; // a submenu whose children are the menu's entries
    bool menu_on_left_click = true;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    bool visible = true;
    // Where icon files may be written for the desktop to read; none: a private folder.
    std::optional<std::filesystem::path> temp_dir;
    // The window whose predefined menu items (Close Window, ...) the menu acts on.
    std::string window_label;
};

// A status-area icon; dropping it takes the icon away.
class tray {
public:
    virtual ~tray() = default;
    [[nodiscard]] virtual result<void> update(const tray_state& state) = 0;
};

// Main thread, called once, possibly before create_tray() returns.
using tray_created = std::move_only_function<void(result<std::unique_ptr<tray>>)>;

// Calls from the platform to the core.
class app_events {
public:
    virtual ~app_events() = default;
    // The system asks the running program to reopen (a later launch without arguments).
    virtual void did_request_reopen() = 0;
    // The system asks the program to quit.
    virtual void did_request_exit() = 0;
    // The user chose a menu entry (click or shortcut) in the window `window_label`. The backend
    // shows the About panel itself; every entry is reported, predefined ones included.
    virtual void did_activate_menu_item(std::uint64_t key, std::string_view window_label) = 0;
};

// A platform: the factory of windows and menus, and the owner of the loop.
class platform {
public:
    virtual ~platform() = default;

    [[nodiscard]] virtual loop& main_loop() = 0;

    // Any thread; fixed for the life of the platform.
    [[nodiscard]] virtual const launch_info& launch() const = 0;

    // Connects the platform to an application being built, on the thread that becomes the main
    // thread. `ctx` (name, identifier, window icon, asset provider for the app scheme) and
    // `events` outlive every window.
    [[nodiscard]] virtual result<void> attach(const context& ctx, app_events& events) = 0;

    [[nodiscard]] virtual result<window_parts> create_window(const window_options& options,
                                                             window_events& window_events,
                                                             webview_events& webview_events) = 0;

    // Whether the platform has a counterpart of the standard item `item`. The core leaves the
    // items it lacks out of the menu it installs (shown_menu). Any thread.
    [[nodiscard]] virtual bool has_item(predefined_item item) const = 0;

    // Installs `root` (a submenu whose children are the bar's submenus) as the menu bar of
    // every window, present and future.
    [[nodiscard]] virtual result<std::unique_ptr<menu_bar>> install_menu(const menu_node& root) = 0;

    // --- Page-made menus and tray icons ("menu" and "tray" command groups) ---
    // Shows `menu` (a submenu whose children are the bar's entries) as the menu bar of window
    // `label` in place of the installed one; none gives the window the installed one back.
    [[nodiscard]] virtual result<void> set_window_menu(std::string_view label,
                                                       const std::optional<menu_node>& menu) = 0;
    // Shows `menu`'s children as a context menu over window `label`'s web view, at `position`
    // (physical pixels from the web view's top-left corner) or else at the pointer. Choices are
    // reported through app_events::did_activate_menu_item with that window's label.
    [[nodiscard]] virtual result<void> popup_menu(std::string_view label, const menu_node& menu,
                                                  std::optional<menu_position> position) = 0;
    // Creates a status-area icon. Fails (through `done`) when the desktop has no status-area
    // host to show it. Choices in its menu are reported like a window's, with
    // state.window_label.
    virtual void create_tray(tray_state state, tray_created done) = 0;

    // The area of every monitor, in desktop coordinates; empty when the platform cannot tell.
    [[nodiscard]] virtual std::vector<rectangle> monitors() = 0;

    // Opens `url` with the user's default application for its scheme.
    [[nodiscard]] virtual result<void> open_url(const std::string& url) = 0;
    // Shows the file `path` (absolute) selected in the user's file manager. Returns once the
    // request is under way, without waiting for the file manager, which may be slow or hang.
    [[nodiscard]] virtual result<void> reveal(const std::filesystem::path& path) = 0;

    // The user's Downloads folder: the desktop's own setting when there is one, else
    // default_downloads_dir(). Neither created nor checked. Any thread.
    [[nodiscard]] virtual std::filesystem::path downloads_dir() = 0;
    // The suffixes of files that the web engine writes beside a download's file, named after it,
    // while the download is under way. The core gives a download no file whose side files exist
    // already: the engine would write through them. Any thread.
    [[nodiscard]] virtual std::vector<std::string> download_side_suffixes() const = 0;

    // Window and path groups.
    // Every monitor, in the platform's order.
    [[nodiscard]] virtual std::vector<monitor_info> describe_monitors() = 0;
    // Where the pointer is on the desktop.
    [[nodiscard]] virtual result<point> cursor_position() = 0;
    // Whether the toolkit draws light or dark.
    [[nodiscard]] virtual color_theme theme() = 0;
    // The folder the desktop names for `kind`; none when it names none. Neither created nor
    // checked. Any thread.
    [[nodiscard]] virtual std::optional<std::filesystem::path> user_dir(user_directory kind) = 0;
};

// The Downloads folder when the desktop names none: $HOME/Downloads, or the relative path
// "Downloads" (under the working directory) when HOME is unset or empty. Reads the environment:
// call it while no other thread changes it.
[[nodiscard]] std::filesystem::path default_downloads_dir();

} // namespace desk::backend
