#pragma once

// The shell's start-up routines (the web copy put into the application context, the framework
// builder with the shell's plug-ins and shared state), its setup step with window "main", the
// run loop with the policy that keeps that window, the handling of incoming links, the page's
// commands, and notifications with the badge.

#include "desk/core/app.hpp"
#include "desk/core/notification.hpp"
#include "desk/net/url.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "desk/plugins/single_instance_plugin.hpp"
#include "desk/util/lock.hpp"
#include "shell/bundle.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_shell {

// The label of the program's one window and of its web view.
inline constexpr std::string_view main_label = "main";

// Moves the built-in web files out of `context`, chooses the copy of the web application to
// serve (see bundle::assets) and installs its provider in their place. Returns the web-bundle
// state, shared. Main thread, before the application is built.
[[nodiscard]] std::shared_ptr<bundle::Bundles> take_assets(desk::context& context);

// What a later launch of the program hands to this one: its arguments, the program's path
// first, and its working directory (unused). Window "main" comes forward, whatever the
// arguments are, and every argument after the program's path goes to handle_url. Main thread.
void on_second_instance(desk::app& app, std::vector<std::string> args, std::string cwd);

// The framework builder with the shell's plug-ins, in the order in which they are initialised
// (single instance, deep links, notifications, opener, launch at login, updater, window state),
// and the shared state: a new sign-in state, whose keyring read starts here, then `bundles`,
// then empty Notes.
// Needs the site description. The single-instance plug-in calls
// `second_instance` for every later launch; the program's is on_second_instance, test programs
// watch the hand-over with their own. `deep_links` configures the deep-link plug-in: the program
// has it register the running program as the user's handler of its links.
[[nodiscard]] desk::builder
builder(std::shared_ptr<bundle::Bundles> bundles,
        desk::plugins::second_instance_callback second_instance = on_second_instance,
        desk::plugins::deep_link_plugin::options deep_links = {});

// Brings window "main" forward: unminimised, shown and focused, each step tried whatever the
// one before did; every failure is ignored. Nothing happens without the window. Any thread.
void focus_main(const desk::app& app);

// The script that puts the page's start-up object in place before the page's own scripts:
// "window.__QUORIN_DESKTOP__ = Object.freeze(" + the members api, app, auth, product, shell and
// version, in this order, as compact JSON + ");".
[[nodiscard]] std::string startup_script(std::string_view api, std::string_view auth,
                                         std::string_view product, std::string_view version);

// The setup step, run once by the framework when the event loop is ready: attaches the desktop's
// notification service (unless a test gave the plug-in one), creates window "main", registers
// the notification-action listener, listens for deep links and handles the links the program was
// started with (see open_startup_links). An error stops the program. Main thread.
[[nodiscard]] desk::result<void> setup(desk::app& app,
                                       const std::shared_ptr<bundle::Bundles>& bundles);

// Creates window "main" on the application's page "index.html", 1360 x 860 (at least 760 x 520)
// unless the window-state plug-in restores another geometry, with the start-up object (computed
// here, once, from the base addresses and the version of the web files served), the notification
// plug-in's page script and the link policy's hooks. Main thread.
[[nodiscard]] desk::result<void> open_window(desk::app& app, const bundle::Bundles& bundles);

// The page-load guard's memory: the last address on the application's own origin that finished
// loading in window "main". Written by the guard only.
using LastPage = desk::util::lock<std::optional<desk::net::url>>;

// The hooks of window "main" (main thread).
[[nodiscard]] bool on_navigation(const desk::app& app, const desk::navigation_request& request);
// Hands the address to the link policy; the new window itself is always refused.
void on_new_window(const desk::app& app, const desk::new_window_request& request);
// The page-load guard: a page that is not the application's own, once it starts loading, goes to
// the system's default application and the window goes back to the last page of its own (the
// application's root page when there is none).
void on_page_load(const desk::app& app, const desk::webview& view, LastPage& last_page,
                  std::string_view url, desk::page_load_event event);
// How often window "main" loads its page again after the page's web process ended unasked: at
// most `limit` times within any `period`. A page that ends once more within that time is left
// empty, so that a page that brings its process down at every load is not loaded for ever.
// Main thread (the window's hooks).
class Reloads {
public:
    static constexpr std::size_t limit = 3;
    static constexpr std::chrono::seconds period{60};

    // Whether a page that ended at `now` loads again; when it does, the reload counts from now
    // on for `period`.
    [[nodiscard]] bool allow(desk::clock::time_point now);

private:
    // The reloads within the last period, oldest first.
    std::deque<desk::clock::time_point> m_times;
};

// The hook of window "main" for a web process that ended unasked (a crash, the system's
// out-of-memory killer, the engine's memory limit): one line on standard error says so, and the
// window loads again the address it showed when that is on the application's own origin, else
// the page-load guard's last page, else the application's root page. The start-up object is in
// place in the new page as in every page, and routes handed over meanwhile wait for the new page
// to listen. Once `reloads` refuses, the line says that the page is not loaded again and the
// window stays empty.
void on_web_process_ended(const desk::app& app, const desk::webview& view, LastPage& last_page,
                          Reloads& reloads, const desk::web_process_ended& ended);
// Downloads (see the section below), main thread. Requested: the Downloads folder is created
// when it is missing (private, 0700), the destination becomes a free name in it, reserved until
// the download ends, and is remembered under the URL's text (not when the lock is poisoned).
// When no name is free, or the folder cannot be created, one line on standard error says so and
// the result is false: the download is refused rather than let replace a file. Destination
// taken: the next free name for the same name takes its place, in the reservations and in the
// remembered destinations (none when no name is free). Finished: the reservation ends; the
// event's own path, else the remembered one (taken out), is shown in the file manager when the
// download succeeded. True for every other event.
[[nodiscard]] bool on_download(const desk::app& app, desk::download_event& event);

// Runs the event loop with on_run_event until the program quits (or restarts); the exit code.
[[nodiscard]] int run(desk::app app);

// The run-event policy: window "main" is never closed, only hidden (after leaving full screen);
// a reopen brings it back. Every other event is left to the framework. Main thread.
void on_run_event(desk::app& app, desk::run_event& event);

// Waits (on its own thread) until `window` has left full screen, at most 40 times 50 ms, then
// 750 ms more, then hides it; every failure is ignored.
void hide_after_fullscreen(desk::window window);

// Every incoming URL: a sign-in return goes to the sign-in state; an in-app route comes forward
// in window "main" as "quorin://open" (see links::open_in_app: held until the page listens);
// anything else is dropped. Any thread.
void handle_url(const desk::app& app, std::string_view text);
// The deep-link plug-in's event: a JSON array of URLs, each handed to handle_url in order; any
// other payload, or one element that is no absolute URL, drops the whole event.
void on_open_url(const desk::app& app, const desk::event& event);
// ---- Page commands ---------------------------------------------------------------------------
//
// The page of window "main" reaches the native side through fourteen named commands. Each reply
// resolves the page's call with JSON (null for commands that reply nothing); each error rejects
// it with its text. Calls from pages of another origin never get here: the page bridge refuses
// them first.

// The page's command handler. Calls whose name is one of the application's own command names
// (matched byte for byte) go to the application's handler; every other call goes to the shell's
// table, dispatch. Owns both for the whole run and keeps no other state. Called on whichever
// thread the page bridge delivers calls on.
class handler {
public:
    handler(std::vector<std::string> names, desk::command_handler own);

    // True when the call was handled (answered now, or later from a task).
    bool operator()(desk::app& app, desk::page_call& call);

    // The shell's command table. An unknown name (another case or a trailing blank included) is
    // left unanswered and reported as not handled, so that the bridge answers "Command {} not
    // found". Arguments are decoded in the table's order and the first argument error answers
    // the call with nothing run. auth_token moves the call into a task of the runtime, which
    // answers once the token state is known; every other command runs to completion on the
    // calling thread.
    static bool dispatch(desk::app& app, desk::page_call& call);

private:
    std::vector<std::string> m_names;
    desk::command_handler m_own;
};

// Command open_external: a URL that stands for an in-app route opens that route in window
// "main"; any other goes to the system's default application when it is an http, https, mailto
// or tel address, and nowhere otherwise. Fails only with the URL parser's message ("relative
// URL without a base" for a bare path).
[[nodiscard]] desk::result<void> open_external(const desk::app& app, std::string_view url);

// Command autostart_get: whether the program opens at login; false when that cannot be read.
[[nodiscard]] bool autostart_get(const desk::app& app);

// Command autostart_set: turns opening at login on or off, then reads the state back (false when
// unreadable) and puts it on the "Open at Login" check mark. Fails with the launch-at-login
// plug-in's text when the change fails, leaving the menu alone.
[[nodiscard]] desk::result<bool> autostart_set(const desk::app& app, bool on);

// Command bundle_restart: the program ends its run in order and starts again, taking up what is
// staged for the next start.
void bundle_restart(const desk::app& app);

// ---- Notifications and badge ------------------------------------------------------------------

// The routes of the notifications raised by notify, so that a click can reopen them. Registered
// empty by the builder; lives for the whole run; nothing of it is kept on disk. The two locks are
// never held together.
struct Notes {
    // Most entries `urls` holds; at that size notify drops all but the last 99 ids first.
    static constexpr std::size_t max_urls = 201;

    Notes() = default;
    // The registry takes its value by moving it; locks cannot move, so the moved-to value starts
    // fresh locks over the same contents. Only done before the value is shared.
    Notes(Notes&& other) noexcept;
    Notes& operator=(Notes&&) = delete;

    // Notification id to its in-app route (none when the page gave no usable one). Every id
    // notify issues has an entry, unless this lock was poisoned at the time.
    desk::util::lock<std::map<std::int32_t, std::optional<std::string>>> urls;
    // The last id issued: 0 at start, so the first is 1; wraps from the largest 32-bit value to
    // the smallest.
    desk::util::lock<std::int32_t> next_id{0};
};

// The event that tells the page which notification was clicked, and its payload, written as
// {"id": number, "url": string or null}.
inline constexpr std::string_view notification_clicked_event = "quorin://notification-clicked";
struct Clicked {
    std::int32_t id = 0;
    std::optional<std::string> url;
};
[[nodiscard]] desk::json to_json(const Clicked& clicked);

// The longest title and body of a notification raised by notify, in Unicode code points.
inline constexpr std::size_t max_title_chars = 200;
inline constexpr std::size_t max_body_chars = 500;

// What a notify call gets: the notification's id once the desktop has shown it, or the failure.
using notify_done = std::move_only_function<void(desk::result<std::int32_t>)>;

// Command notify: issues the next id, remembers `url` as its route when the check of every
// route passes it (links::route; none otherwise), and shows the notification with the title and
// body cut to their limits, without waiting for the desktop: ids are issued in call order on the
// calling thread, and `done` gets the id once the notification is shown, on whichever thread learns
// it. It gets "poisoned lock: another task failed inside" at once when the counter's lock is
// poisoned (nothing happens then), or the notification plug-in's text when showing fails (the id
// stays used and its route remembered). A poisoned route map only skips remembering.
void notify(const desk::app& app, Notes& notes, std::string_view title, std::string_view body,
            std::optional<std::string> url, notify_done done);

// Commands notify_permission and notify_request: notifications need no grant here, so both
// answer "granted" without asking the system. Need the notification plug-in.
[[nodiscard]] std::string_view notify_permission(const desk::app& app);
[[nodiscard]] std::string_view notify_request(const desk::app& app);

// Command set_badge: a count of 1 or more shows it on the application's icon, 0 or less removes
// it. Nothing happens without window "main"; a failure is ignored.
void set_badge(const desk::app& app, std::int64_t count);

// The notification-action listener the setup step registers (it would be setup::on_action, but a
// namespace cannot share the name of the setup function). A "tap" on a notification with its
// data goes to notification_tapped; every other action is ignored. The plug-in reports actions on
// its own thread, which must not wait for the main thread, so the tap is carried out there.
void on_action(const desk::app& app, const desk::notification_action& action);

// Brings window "main" forward and emits notification_clicked_event with the id and the route
// notify remembered for it (none when there is no entry or the map's lock is poisoned). Needs
// the Notes: the program stops without them.
void notification_tapped(const desk::app& app, std::int32_t id);

// ---------------------------------------------------------------------------------------------
// Downloads
//
// Every download of window "main" goes straight into the user's Downloads folder, without a
// dialog, under a name that no existing file has and no other download under way has chosen. A
// download is refused only when no such name is left: it never replaces a file. Until it is whole
// the framework writes it beside that name under a partial one (see desk::download_requested);
// when something takes the name meanwhile, the download takes the next free one. The finished
// event names the file under its chosen name. A download that succeeds is shown selected in the
// file manager.

// The destination chosen for each download still under way, by the text of its URL, and the
// names reserved by downloads under way (by their absolute paths, each with the name it was
// chosen for), which no later download chooses until the download that reserved one ends.
// Registered empty by the builder; each lock is held for one insertion or removal only, or for
// one choice of a name, and never together with the other. Boxed, so that the state can move
// into the registry.
struct Downloads {
    using Targets = desk::util::lock<std::map<std::string, std::filesystem::path, std::less<>>>;
    using Reserved = desk::util::lock<std::map<std::filesystem::path, std::string>>;
    std::unique_ptr<Targets> targets = std::make_unique<Targets>();
    std::unique_ptr<Reserved> reserved = std::make_unique<Reserved>();
};

// The name a download is saved under, from its source text (the last component of the proposed
// path, else the last segment of the URL's path): "/", ":" and "\" each become "-"; a text that
// is empty, white space only (Unicode White_Space), "." or ".." becomes "download". Anything else
// stays as it is, white space at the ends included. The result is always one plain file name.
[[nodiscard]] std::string download_name(std::string_view source);

// The source text of a download's name: the last component of `proposed` (none when it is
// empty, the root, or ends in ".."; a trailing "/" or "." does not count), made valid UTF-8 with
// U+FFFD; without one, the last segment of `url`'s path as the URL holds it (escapes stay; empty
// when the path ends in "/", and for a URL without path segments or one that does not parse).
[[nodiscard]] std::string download_source(std::string_view url,
                                          const std::filesystem::path& proposed);

// The first of `name`, "stem (2).ext", ..., "stem (999).ext" in `folder` at which nothing exists
// (a status query that does not follow links fails, for whatever reason: a dangling link takes
// its name too) and whose absolute path `reserved` does not hold. The extension is the text from
// the last "." on, unless that "." comes first in the name. Every name fits a file name
// (desk::max_file_name bytes): where it would not, the stem is shortened on a UTF-8 character
// boundary, and the extension is kept unless it leaves the stem no room for a character. When
// all 999 are taken, an error that names the folder and the names.
[[nodiscard]] desk::result<std::filesystem::path>
free_destination(const std::filesystem::path& folder, std::string_view name,
                 const std::function<bool(const std::filesystem::path&)>& reserved = {});

// The form under which Downloads::reserved holds `path`: absolute, lexically normal. The web
// view's finished event may name the file by another form of the same path.
[[nodiscard]] std::filesystem::path reservation_key(const std::filesystem::path& path);

} // namespace quorin_shell
