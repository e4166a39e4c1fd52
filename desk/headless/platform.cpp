/*
 * Implements a headless desktop platform for tests: windows, web views, menus and tray icons exist
 * only as records. The core's calls on the window, webview, menu bar and tray objects edit those
 * records. A test pushes toolkit events through the deliver_* methods, which run on the loop
 * thread and reach the core through the events interfaces stored per window label. Records and
 * event pointers are shared under m_records_mutex. The task queue is guarded by m_loop_mutex and
 * drained by run() until quit(); after run() ends, post() refuses every task, so each blocked
 * caller gets none or false.
 */
#include "desk/headless/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace desk::headless {
namespace {

// Answers one page call by filling the promise whose future deliver_call handed to the test.
class reply_impl final : public backend::reply {
public:
    explicit reply_impl(std::shared_ptr<std::promise<call_outcome>> promise)
        : m_promise(std::move(promise)) {}
    // The first send makes the test's future ready. send may be called at most once, since a
    // second set_value on the same promise throws std::future_error.
    void send(call_outcome outcome) override { m_promise->set_value(std::move(outcome)); }

private:
    std::shared_ptr<std::promise<call_outcome>> m_promise;
};

// Depth-first, parent before children, so the first node in menu order that matches wins; null
// when nothing in the tree matches.
backend::menu_node* find_node(backend::menu_node& node,
                              const std::function<bool(const backend::menu_node&)>& match) {
    if (match(node))
        return &node;
    for (auto& child : node.children)
        if (auto* found = find_node(child, match))
            return found;
    return nullptr;
}

} // namespace

class platform::window_impl final : public backend::window {
public:
    window_impl(platform& owner, std::string label)
        : m_owner(owner)
        , m_label(std::move(label)) {}
    // The core drops its window objects when the window closes or the application ends; events
    // for this label stop reaching it from then on.
    ~window_impl() override {
        // The entry is kept rather than erased, so its full-screen hold flags survive. With
        // webview_events null, open_entry treats the label as gone.
        std::lock_guard guard(m_owner.m_records_mutex);
        if (auto entry = m_owner.m_entries.find(m_label); entry != m_owner.m_entries.end()) {
            entry->second.window_events = nullptr;
            entry->second.webview_events = nullptr;
        }
    }

    result<void> set_visible(bool visible) override {
        return change([&](window_record& r) {
            r.state.visible = visible;
            // Hiding also drops focus; showing again does not bring focus back.
            r.state.focused = r.state.focused && visible;
        });
    }
    result<void> set_minimized(bool minimized) override {
        return change([&](window_record& r) {
            r.state.minimized = minimized;
            // Minimising drops focus just as hiding does.
            r.state.focused = r.state.focused && !minimized;
        });
    }
    result<void> set_maximized(bool maximized) override {
        return change([&](window_record& r) { r.state.maximized = maximized; });
    }
    result<void> set_fullscreen(bool fullscreen) override {
        {
            std::lock_guard guard(m_owner.m_records_mutex);
            auto& entry = m_owner.m_entries[m_label];
            auto& record = m_owner.m_windows[m_label];
            // A held window that is still in full screen only remembers the request to leave. The
            // record keeps fullscreen true and no change is reported until hold_fullscreen(label,
            // false) applies it.
            if (!fullscreen && entry.hold_fullscreen && record.state.fullscreen) {
                entry.leave_fullscreen_pending = true;
                return {};
            }
            // Any other request clears a pending leave, so an explicit enter overrides it.
            entry.leave_fullscreen_pending = false;
            record.state.fullscreen = fullscreen;
        }
        // Reported after the lock is released, because report_change only posts a task to the
        // loop.
        m_owner.report_change(m_label);
        return {};
    }
    result<void> set_decorated(bool decorated) override {
        return change([&](window_record& r) { r.state.decorated = decorated; });
    }
    result<window_geometry> geometry() const override {
        std::lock_guard guard(m_owner.m_records_mutex);
        // Nothing here erases a window record, so the label inserted by create_window is always
        // found, even after close().
        return m_owner.m_windows.find(m_label)->second.geometry;
    }
    result<void> set_size(std::uint32_t width, std::uint32_t height) override {
        return change([&](window_record& r) {
            // The size arrives unsigned and is stored as int, like the geometry created from the
            // options.
            r.geometry.width = static_cast<int>(width);
            r.geometry.height = static_cast<int>(height);
        });
    }
    result<void> set_position(int x, int y) override {
        return change([&](window_record& r) {
            r.geometry.x = x;
            r.geometry.y = y;
        });
    }
    result<void> focus() override {
        std::lock_guard guard(m_owner.m_records_mutex);
        // Moves focus to this window and clears it on every other record. Unlike change(), nothing
        // is reported to the core.
        for (auto& [label, record] : m_owner.m_windows)
            record.state.focused = label == m_label;
        return {};
    }
    result<backend::window_state> state() const override {
        std::lock_guard guard(m_owner.m_records_mutex);
        return m_owner.m_windows.find(m_label)->second.state;
    }
    result<void> set_badge(std::optional<std::int64_t> count) override {
        // The badge is only recorded; the core is not told of a change.
        m_owner.update(m_label, [&](window_record& r) { r.badge = count; });
        return {};
    }
    void close() override {
        m_owner.update(m_label, [](window_record& r) {
            // Closing resets the state to its defaults, and the closed flag makes open_entry,
            // set_window_menu and deliver_close_request treat the window as gone.
            r.closed = true;
            r.state = {};
        });
    }
    result<window_facts> facts() const override {
        std::lock_guard guard(m_owner.m_records_mutex);
        const auto& r = m_owner.m_windows.find(m_label)->second;
        const auto& g = r.geometry;
        const auto& f = r.frame;
        // Geometry is the client area and the frame lies around it. For geometry {10, 20, 800,
        // 600} and frame {1, 30, 1, 1}, inner is {11, 50, 800, 600} and outer is {10, 20, 802,
        // 631}.
        return window_facts{
            .inner = {g.x + f.left, g.y + f.top, g.width, g.height},
            .outer = {g.x, g.y, g.width + f.left + f.right, g.height + f.top + f.bottom},
            .scale_factor = r.scale_factor,
            .title = r.options.title,
            .traits = r.traits,
        };
    }

private:
    // A change of the window's state or geometry, reported back like a toolkit would.
    template <class Fn>
    result<void> change(Fn&& fn) {
        // The record is changed at once, but the core hears of it only when the loop runs the task
        // posted by report_change, as with a toolkit's asynchronous notification.
        m_owner.update(m_label, std::forward<Fn>(fn));
        m_owner.report_change(m_label);
        return {};
    }

    platform& m_owner;
    std::string m_label;
};

class platform::webview_impl final : public backend::webview {
public:
    webview_impl(platform& owner, std::string label)
        : m_owner(owner)
        , m_label(std::move(label)) {}

    result<void> evaluate_script(const std::string& script) override {
        // Scripts, navigations and editing commands are appended in call order, so a test can
        // assert on the exact sequence.
        m_owner.update(m_label, [&](window_record& r) { r.webview.scripts.push_back(script); });
        return {};
    }
    result<void> set_zoom(double factor) override {
        m_owner.update(m_label, [&](window_record& r) { r.webview.zoom = factor; });
        return {};
    }
    result<void> navigate(const std::string& url) override {
        m_owner.update(m_label, [&](window_record& r) { r.webview.navigations.push_back(url); });
        return {};
    }
    result<void> execute_editing_command(editing_command command) override {
        m_owner.update(m_label,
                       [&](window_record& r) { r.webview.editing_commands.push_back(command); });
        return {};
    }
    void deliver_event(std::string_view event, const desk::json& payload,
                       std::span<const std::uint32_t> handlers) override {
        m_owner.update(m_label, [&](window_record& r) {
            // Each delivery keeps its own copy of the handler ids, because the span is valid only
            // during this call.
            r.webview.events.push_back(
                {std::string(event), payload,
                 std::vector<std::uint32_t>(handlers.begin(), handlers.end())});
        });
    }
    result<rectangle> bounds() const override {
        std::lock_guard guard(m_owner.m_records_mutex);
        const auto& r = m_owner.m_windows.find(m_label)->second;
        // Without explicit bounds the web view fills the client area from its top-left corner,
        // e.g. {0, 0, 800, 600} for an 800 by 600 window.
        return r.webview.bounds.value_or(rectangle{0, 0, r.geometry.width, r.geometry.height});
    }
    result<bool> toggle_devtools() override {
        bool open = false;
        m_owner.update(m_label, [&](window_record& r) {
            // Flips the flag and returns its new value; for a label with no record, update skips
            // the lambda and false is returned.
            open = r.webview.devtools_open = !r.webview.devtools_open;
        });
        return open;
    }

private:
    platform& m_owner;
    std::string m_label;
};

class platform::menu_bar_impl final : public backend::menu_bar {
public:
    explicit menu_bar_impl(platform& owner)
        : m_owner(owner) {}

    void update_item(const backend::menu_node& item) override {
        // The lock is held for the whole search, because find_node returns a pointer into m_menu.
        std::lock_guard guard(m_owner.m_records_mutex);
        if (!m_owner.m_menu)
            return;
        // Items are matched by key, not by id. Only text, enabled and checked are copied, so
        // children and other fields of the installed node stay as installed.
        auto* node = find_node(*m_owner.m_menu, [&](const auto& n) { return n.key == item.key; });
        if (!node)
            return;
        node->text = item.text;
        node->enabled = item.enabled;
        node->checked = item.checked;
    }

private:
    platform& m_owner;
};

// The constructing thread counts as the main thread until attach() or run() replaces it.
platform::platform()
    : m_main(std::this_thread::get_id()) {}

platform::~platform() = default;

template <class Fn>
auto platform::on_main(Fn fn) -> std::optional<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    // On the main thread the function runs inline, since waiting for the loop from inside it would
    // never return.
    if (on_main_thread())
        return fn();
    auto promise = std::make_shared<std::promise<R>>();
    // Before run() starts, post still queues the task, so the caller blocks until the loop begins
    // and reaches it.
    auto future = promise->get_future();
    // The task owns the only reference to the promise, so a task dropped unrun breaks it.
    if (!post([promise = std::move(promise), fn = std::move(fn)]() mutable {
            // A lambda that returns void would make R void and fail here, so every caller passes a
            // function that returns a value.
            promise->set_value(fn());
        }))
        return std::nullopt;
    try {
        // Blocks until the loop has run fn, or until run() ends and destroys the queued task,
        // which breaks the promise.
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt; // the loop ended before running it
    }
}

template <class Fn>
void platform::update(std::string_view label, Fn&& fn) {
    std::lock_guard guard(m_records_mutex);
    // An unknown label is silently ignored. fn runs under the non-recursive m_records_mutex, so it
    // must not call anything that locks it again.
    if (auto found = m_windows.find(label); found != m_windows.end())
        std::forward<Fn>(fn)(found->second);
}

void platform::report_change(std::string_view label) {
    // The label is copied because the view may not outlive the caller. The window is looked up
    // again when the task runs, since it may have closed in between.
    post([this, label = std::string(label)] {
        if (auto* entry = open_entry(label); entry && entry->window_events)
            entry->window_events->did_change();
    });
}

bool platform::deliver_change(std::string_view label,
                              std::move_only_function<void(window_record&)> fn) {
    // Capturing fn by reference is sound because on_main either runs the lambda inline or waits
    // until the loop has run it.
    return on_main([this, label = std::string(label), &fn] {
               auto* entry = open_entry(label);
               if (!entry || !entry->window_events)
                   return false;
               // The record is changed before did_change is called, and the lock is released by
               // then, so the core can read the new geometry or state through the window object.
               update(label, fn);
               entry->window_events->did_change();
               return true;
           })
        .value_or(false);
}

bool platform::deliver_geometry(std::string_view label, window_geometry geometry) {
    return deliver_change(label, [&](window_record& r) { r.geometry = geometry; });
}

bool platform::deliver_state(std::string_view label, backend::window_state state) {
    return deliver_change(label, [&](window_record& r) { r.state = state; });
}

// Returns the entry only for a window that has a record, is not closed and still has its event
// objects. The pointer stays valid after unlocking because std::map nodes do not move on insert.
platform::window_entry* platform::open_entry(std::string_view label) {
    std::lock_guard guard(m_records_mutex);
    auto record = m_windows.find(label);
    auto entry = m_entries.find(label);
    if (record == m_windows.end() || record->second.closed || entry == m_entries.end() ||
        !entry->second.webview_events)
        return nullptr;
    return &entry->second;
}

std::optional<bool> platform::deliver_navigation(std::string_view label, std::string url) {
    // Wraps the bare URL in a request whose flag is set to true, the form the header gives for a
    // user-made navigation.
    return deliver_navigation(label, navigation_request{std::move(url), true});
}

std::optional<bool> platform::deliver_navigation(std::string_view label,
                                                 navigation_request request) {
    auto decided = on_main([this, label = std::string(label),
                            request = std::move(request)]() -> std::optional<bool> {
        auto* entry = open_entry(label);
        if (!entry)
            return std::nullopt;
        return entry->webview_events->decide_navigation(request);
    });
    // Flattens the nested optional: none when the loop did not run the task, or when no open web
    // view has this label.
    return decided ? *decided : std::nullopt;
}

bool platform::deliver_new_window(std::string_view label, std::string url) {
    return on_main([this, label = std::string(label), url] {
               auto* entry = open_entry(label);
               if (entry)
                   entry->webview_events->did_request_new_window({url});
               return entry != nullptr;
           })
        .value_or(false);
}

bool platform::deliver_page_load(std::string_view label, std::string url, page_load_event event) {
    return on_main([this, label = std::string(label), url, event] {
               auto* entry = open_entry(label);
               if (!entry)
                   return false;
               // Only a finished load updates the url, and it does so before the event, so the
               // handler already sees the new page in the record.
               if (event == page_load_event::finished)
                   update(label, [&](window_record& r) { r.webview.url = url; });
               entry->webview_events->did_change_load(url, event);
               return true;
           })
        .value_or(false);
}

bool platform::deliver_web_process_end(std::string_view label, web_process_end reason) {
    return on_main([this, label = std::string(label), reason] {
               auto* entry = open_entry(label);
               if (!entry)
                   return false;
               std::string url;
               // The url is read under the lock, but the handler is called after it is released,
               // so the handler may use the platform freely.
               update(label, [&](window_record& r) { url = r.webview.url; });
               entry->webview_events->did_end_web_process(url, reason);
               return true;
           })
        .value_or(false);
}

std::optional<backend::download_decision>
platform::deliver_download_requested(std::string_view label, std::string url,
                                     std::filesystem::path proposed) {
    auto decided = on_main([this, label = std::string(label), url,
                            proposed]() -> std::optional<backend::download_decision> {
        auto* entry = open_entry(label);
        if (!entry)
            return std::nullopt;
        return entry->webview_events->did_request_download(url, proposed);
    });
    // Flattened as in deliver_navigation: none covers both a stopped loop and an unknown web view.
    return decided ? *decided : std::nullopt;
}

bool platform::deliver_download_finished(std::string_view label, std::string url,
                                         std::optional<std::filesystem::path> path, bool success) {
    return on_main([this, label = std::string(label), url, path, success] {
               auto* entry = open_entry(label);
               if (entry)
                   entry->webview_events->did_finish_download(url, path, success);
               return entry != nullptr;
           })
        .value_or(false);
}

std::future<call_outcome> platform::deliver_call(std::string_view label, std::string command,
                                                 desk::json args, std::string origin) {
    // The promise is shared so that it can move into the reply when the call is delivered. If it
    // is never delivered, the last copy dies with the lambda and the future breaks.
    auto promise = std::make_shared<std::promise<call_outcome>>();
    auto future = promise->get_future();
    // Waits only until the call reaches the core, not until it is answered; the answer arrives
    // later through reply_impl::send.
    on_main([this, label = std::string(label), command = std::move(command), args = std::move(args),
             origin = std::move(origin), promise]() mutable {
        auto* entry = open_entry(label);
        if (!entry)
            return false; // the promise breaks: no such web view
        entry->webview_events->did_receive_call({std::move(command), std::move(args),
                                                 std::move(origin),
                                                 std::make_unique<reply_impl>(std::move(promise))});
        return true;
    });
    return future;
}

std::optional<call_outcome> platform::call(std::string_view label, std::string command,
                                           desk::json args, std::string origin,
                                           std::chrono::milliseconds timeout) {
    auto future = deliver_call(label, std::move(command), std::move(args), std::move(origin));
    // A call still unanswered after timeout gives none, even if the answer arrives later; by
    // default the wait is 10 seconds.
    if (future.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    try {
        // get() throws future_error when the promise broke, i.e. no open web view had the label or
        // the loop never ran the delivery.
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

bool platform::deliver_menu_item(std::string_view id, std::string_view window_label) {
    return on_main([this, id = std::string(id), window = std::string(window_label)] {
               std::optional<std::uint64_t> key;
               {
                   std::lock_guard guard(m_records_mutex);
                   // The empty-id guard stops an empty id from matching the many items that have
                   // none. Only the installed menu is searched, not page-made window menus.
                   if (m_menu)
                       if (auto* node = find_node(
                               *m_menu, [&](const auto& n) { return !n.id.empty() && n.id == id; }))
                           key = node->key;
               }
               // The handler runs after the lock is released, so it may update or reinstall the
               // menu, both of which take m_records_mutex.
               if (!key || !m_app_events)
                   return false;
               m_app_events->did_activate_menu_item(*key, window);
               return true;
           })
        .value_or(false);
}

bool platform::deliver_predefined_item(predefined_item item, std::string_view window_label) {
    return on_main([this, item, window = std::string(window_label)] {
               std::optional<std::uint64_t> key;
               {
                   std::lock_guard guard(m_records_mutex);
                   if (m_menu)
                       if (auto* node = find_node(*m_menu, [&](const auto& n) {
                               return n.type == backend::menu_node::kind::predefined &&
                                      n.predefined == item;
                           }))
                           key = node->key;
               }
               if (!key || !m_app_events)
                   return false;
               m_app_events->did_activate_menu_item(*key, window);
               return true;
           })
        .value_or(false);
}

bool platform::deliver_close_request(std::string_view label) {
    return on_main([this, label = std::string(label)] {
               backend::window_events* events = nullptr;
               {
                   // Unlike open_entry, this needs only the window's events, not the web view's.
                   std::lock_guard guard(m_records_mutex);
                   auto record = m_windows.find(label);
                   auto entry = m_entries.find(label);
                   if (record != m_windows.end() && !record->second.closed &&
                       entry != m_entries.end())
                       events = entry->second.window_events;
               }
               if (events)
                   events->did_request_close();
               return events != nullptr;
           })
        .value_or(false);
}

bool platform::deliver_reopen() {
    return on_main([this] {
               // Before attach() there are no application events, and the request reports false.
               if (m_app_events)
                   m_app_events->did_request_reopen();
               return m_app_events != nullptr;
           })
        .value_or(false);
}

bool platform::deliver_exit_request() {
    return on_main([this] {
               if (m_app_events)
                   m_app_events->did_request_exit();
               return m_app_events != nullptr;
           })
        .value_or(false);
}

bool platform::flush() {
    // Since tasks run in posting order, this empty task finishes only after everything posted
    // before it. When called on the main thread it runs inline and returns without draining the
    // queue.
    return on_main([] { return true; }).value_or(false);
}

void platform::hold_fullscreen(std::string_view label, bool hold) {
    std::lock_guard guard(m_records_mutex);
    // The entry may be created before the window exists; create_window keeps its flags and only
    // sets the event pointers.
    auto& entry = m_entries[std::string(label)];
    entry.hold_fullscreen = hold;
    if (!hold && entry.leave_fullscreen_pending) {
        entry.leave_fullscreen_pending = false;
        // The pending leave is applied to the record directly; report_change is not called here,
        // so the core is not told.
        if (auto record = m_windows.find(label); record != m_windows.end())
            record->second.state.fullscreen = false;
    }
}

void platform::set_monitor_details(std::vector<monitor_info> monitors) {
    std::lock_guard guard(m_records_mutex);
    m_monitor_details = std::move(monitors);
}

void platform::set_cursor_position(point at) {
    std::lock_guard guard(m_records_mutex);
    m_cursor = at;
}

void platform::set_theme(color_theme theme) {
    std::lock_guard guard(m_records_mutex);
    m_theme = theme;
}

void platform::set_user_dir(user_directory kind, std::optional<std::filesystem::path> folder) {
    std::lock_guard guard(m_records_mutex);
    // Passing none removes the folder, so user_dir() reports none for that kind again.
    if (folder)
        m_user_dirs[kind] = std::move(*folder);
    else
        m_user_dirs.erase(kind);
}

bool platform::edit_window(std::string_view label,
                           std::move_only_function<void(window_record&)> fn) {
    std::lock_guard guard(m_records_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return false;
    // The record changes without report_change, as a toolkit change the core is not told about.
    fn(found->second);
    return true;
}

std::vector<monitor_info> platform::describe_monitors() {
    std::lock_guard guard(m_records_mutex);
    // Explicit details replace the generated list completely, whatever set_monitors holds.
    if (m_monitor_details)
        return *m_monitor_details;
    std::vector<monitor_info> out;
    // The name is built before push_back, so the numbering starts at 1, and only the first entry
    // sees an empty list and becomes primary. Two areas give "monitor-1" (primary) and
    // "monitor-2".
    for (const auto& area : m_monitors)
        out.push_back({.name = "monitor-" + std::to_string(out.size() + 1),
                       .area = area,
                       .work_area = area,
                       .scale_factor = 1,
                       .primary = out.empty()});
    return out;
}

result<point> platform::cursor_position() {
    std::lock_guard guard(m_records_mutex);
    return m_cursor;
}

color_theme platform::theme() {
    std::lock_guard guard(m_records_mutex);
    return m_theme;
}

std::optional<std::filesystem::path> platform::user_dir(user_directory kind) {
    std::lock_guard guard(m_records_mutex);
    auto found = m_user_dirs.find(kind);
    if (found == m_user_dirs.end())
        return std::nullopt;
    return found->second;
}

std::optional<window_record> platform::window(std::string_view label) const {
    std::lock_guard guard(m_records_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

std::optional<backend::menu_node> platform::menu() const {
    std::lock_guard guard(m_records_mutex);
    return m_menu;
}

std::optional<backend::menu_node> platform::menu_item(std::string_view id) const {
    std::lock_guard guard(m_records_mutex);
    if (!m_menu)
        return std::nullopt;
    // find_node needs a mutable tree and this method is const, so the search runs on a copy and
    // returns a copy of the found subtree.
    auto copy = *m_menu;
    auto* node = find_node(copy, [&](const auto& n) { return !n.id.empty() && n.id == id; });
    return node ? std::optional(*node) : std::nullopt;
}

std::vector<int> platform::process_exits() const {
    std::lock_guard guard(m_records_mutex);
    return m_process_exits;
}

int platform::restarts() const {
    std::lock_guard guard(m_records_mutex);
    return m_restarts;
}

std::vector<std::string> platform::opened_urls() const {
    std::lock_guard guard(m_records_mutex);
    return m_opened_urls;
}

std::vector<std::filesystem::path> platform::revealed_paths() const {
    std::lock_guard guard(m_records_mutex);
    return m_revealed;
}

void platform::set_launch(launch_info launch) {
    // No lock is taken. This is a set-up call, made before the application reads launch().
    m_launch = std::move(launch);
}

void platform::refuse_restart(std::optional<std::string> reason) {
    std::lock_guard guard(m_records_mutex);
    m_restart_refusal = std::move(reason);
}

void platform::set_monitors(std::vector<rectangle> monitors) {
    std::lock_guard guard(m_records_mutex);
    m_monitors = std::move(monitors);
}

void platform::set_downloads_dir(std::optional<std::filesystem::path> folder) {
    std::lock_guard guard(m_records_mutex);
    m_downloads_dir = std::move(folder);
}

void platform::end_process_on_exit(bool end) {
    std::lock_guard guard(m_records_mutex);
    m_end_process = end;
}

std::vector<rectangle> platform::monitors() {
    std::lock_guard guard(m_records_mutex);
    return m_monitors;
}

result<void> platform::open_url(const std::string& url) {
    std::lock_guard guard(m_records_mutex);
    m_opened_urls.push_back(url);
    return {};
}

result<void> platform::reveal(const std::filesystem::path& path) {
    std::lock_guard guard(m_records_mutex);
    m_revealed.push_back(path);
    return {};
}

std::filesystem::path platform::downloads_dir() {
    std::lock_guard guard(m_records_mutex);
    // Without a folder set by the test, the backend's default is returned.
    return m_downloads_dir ? *m_downloads_dir : backend::default_downloads_dir();
}

result<void> platform::attach(const context&, backend::app_events& events) {
    // The thread that attaches becomes the main thread, so on_main runs inline there.
    m_main = std::this_thread::get_id();
    m_app_events = &events;
    return {};
}

result<backend::window_parts> platform::create_window(const backend::window_options& options,
                                                      backend::window_events& window_events,
                                                      backend::webview_events& webview_events) {
    {
        std::lock_guard guard(m_records_mutex);
        window_record record;
        record.options = options;
        record.state.visible = true;
        record.geometry = {0, 0, static_cast<int>(options.width), static_cast<int>(options.height)};
        record.webview.url = options.url;
        record.webview.initialization_scripts = options.initialization_scripts;
        // A new record replaces any earlier one with the same label, closed or not, and starts
        // visible at (0, 0) with the options' size.
        m_windows.insert_or_assign(options.label, std::move(record));
        // operator[] keeps an existing entry's full-screen hold flags while binding the new event
        // objects.
        auto& entry = m_entries[options.label];
        entry.window_events = &window_events;
        entry.webview_events = &webview_events;
    }
    backend::window_parts parts;
    parts.window = std::make_unique<window_impl>(*this, options.label);
    parts.webview = std::make_unique<webview_impl>(*this, options.label);
    return parts;
}

bool platform::has_item(predefined_item item) const {
    // Only these four items are absent, as on a Linux desktop; every other predefined item is
    // available.
    switch (item) {
    case predefined_item::services:
    case predefined_item::hide:
    case predefined_item::hide_others:
    case predefined_item::show_all:
        return false;
    default:
        return true;
    }
}

result<std::unique_ptr<backend::menu_bar>> platform::install_menu(const backend::menu_node& root) {
    std::lock_guard guard(m_records_mutex);
    // The tree is copied and replaces any earlier menu. The returned menu bar edits whichever tree
    // is installed when update_item is called.
    m_menu = root;
    return std::make_unique<menu_bar_impl>(*this);
}

bool platform::on_main_thread() const {
    // Atomic because attach() and run() may set the thread while test threads read it.
    return std::this_thread::get_id() == m_main.load();
}

bool platform::post(std::move_only_function<void()> task) {
    {
        std::lock_guard guard(m_loop_mutex);
        // After run() has ended, tasks are refused, so on_main reports none instead of waiting
        // forever.
        if (m_shut)
            return false;
        m_tasks.push_back(std::move(task));
    }
    // Notified after unlocking, so the woken loop does not block at once on the mutex.
    m_loop_wake.notify_one();
    return true;
}

void platform::run(std::move_only_function<void()> on_ready) {
    m_main = std::this_thread::get_id();
    {
        std::lock_guard guard(m_loop_mutex);
        m_running = true;
    }
    // on_ready runs on this thread after m_running is set but before any queued task, so it can
    // post work that runs once the loop starts.
    on_ready();
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock guard(m_loop_mutex);
            m_loop_wake.wait(guard, [&] { return m_quit || !m_tasks.empty(); });
            // Quit wins over queued work: tasks still queued when quit() is seen are never run.
            if (m_quit)
                break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Each task runs outside the lock, so it may post further tasks or call quit().
        task();
    }
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard guard(m_loop_mutex);
        m_running = false;
        m_shut = true;
        // Leftover tasks are swapped out and destroyed after the lock is released. Destroying them
        // breaks the promises of waiting on_main callers, who then get none.
        dropped.swap(m_tasks);
    }
}

void platform::quit() {
    {
        std::lock_guard guard(m_loop_mutex);
        // The flag is set under the loop mutex so the wait predicate cannot miss it between its
        // check and its sleep.
        m_quit = true;
    }
    m_loop_wake.notify_one();
}

result<void> platform::restart() {
    std::lock_guard guard(m_records_mutex);
    // While a refusal is set, restart fails with its text and the counter does not move.
    if (m_restart_refusal)
        return fail(*m_restart_refusal);
    ++m_restarts;
    return {};
}

void platform::exit_process(int status) {
    {
        std::lock_guard guard(m_records_mutex);
        // The status is recorded even when the process is then ended, so a test can read it in
        // either mode.
        m_process_exits.push_back(status);
        if (!m_end_process)
            return;
    }
    // std::_Exit runs no atexit handlers and does not flush stdio, so all output streams are
    // flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

// --- Page-made menus and tray icons ---

class platform::tray_impl final : public backend::tray {
public:
    tray_impl(platform& owner, std::string id)
        : m_owner(owner)
        , m_id(std::move(id)) {}
    // The record stays, marked removed, so a test can still inspect the tray's last state after
    // the core drops it.
    ~tray_impl() override {
        std::lock_guard guard(m_owner.m_records_mutex);
        m_owner.m_trays[m_id].removed = true;
    }
    result<void> update(const backend::tray_state& state) override {
        std::lock_guard guard(m_owner.m_records_mutex);
        // Each update replaces the whole stored state, so the record holds the state as last
        // applied.
        m_owner.m_trays[m_id].state = state;
        return {};
    }

private:
    platform& m_owner;
    std::string m_id;
};

void platform::set_status_notifier_host(bool present) {
    std::lock_guard guard(m_records_mutex);
    m_status_notifier_host = present;
}

bool platform::deliver_menu_key(std::uint64_t key, std::string_view window_label) {
    // The key is not checked against any menu, so any key reaches the core; only a missing
    // attach() gives false.
    return on_main([this, key, window = std::string(window_label)] {
               if (!m_app_events)
                   return false;
               m_app_events->did_activate_menu_item(key, window);
               return true;
           })
        .value_or(false);
}

std::optional<backend::menu_node> platform::window_menu(std::string_view label) const {
    std::lock_guard guard(m_records_mutex);
    auto found = m_window_menus.find(label);
    // Returns a copy, so the caller's value does not change when the page replaces the menu.
    return found == m_window_menus.end() ? std::nullopt : std::optional(found->second);
}

std::vector<popup_record> platform::popups() const {
    std::lock_guard guard(m_records_mutex);
    return m_popups;
}

std::optional<tray_record> platform::tray(std::string_view id) const {
    std::lock_guard guard(m_records_mutex);
    auto found = m_trays.find(id);
    return found == m_trays.end() ? std::nullopt : std::optional(found->second);
}

result<void> platform::set_window_menu(std::string_view label,
                                       const std::optional<backend::menu_node>& menu) {
    std::lock_guard guard(m_records_mutex);
    auto window = m_windows.find(label);
    // An unknown or closed window fails with a message naming its label.
    if (window == m_windows.end() || window->second.closed)
        return fail("window " + std::string(label) + " is closed");
    // A menu replaces any earlier one for the window, and none removes it.
    if (menu)
        m_window_menus.insert_or_assign(std::string(label), *menu);
    else
        m_window_menus.erase(std::string(label));
    return {};
}

result<void> platform::popup_menu(std::string_view label, const backend::menu_node& menu,
                                  std::optional<backend::menu_position> position) {
    std::lock_guard guard(m_records_mutex);
    // Each popup is appended, whether or not the window exists.
    m_popups.push_back({std::string(label), menu, position});
    return {};
}

void platform::create_tray(backend::tray_state state, backend::tray_created done) {
    bool present = false;
    {
        std::lock_guard guard(m_records_mutex);
        present = m_status_notifier_host;
        // The record is written at once, replacing any tray with the same id, but only when a host
        // is present; without one nothing is recorded.
        if (present)
            m_trays[state.id] = tray_record{state, false};
    }
    // Answered from the loop, as a desktop that is asked over its bus would.
    post([this, present, id = state.id, done = std::move(done)]() mutable {
        // Without a host, done receives a failure instead of a tray.
        if (!present) {
            done(fail("no status-notifier host is running: the desktop shows no tray icons"));
            return;
        }
        // The tray object is created only inside the posted task, so the core receives it later,
        // from the loop, never during create_tray.
        done(std::unique_ptr<backend::tray>(std::make_unique<tray_impl>(*this, id)));
    });
}

} // namespace desk::headless
