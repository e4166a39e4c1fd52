/*
 * Ties one GTK top-level window, a WebKit web view packed into a vertical box, an optional menu
 * bar and a page bridge together, and relays their signals to the core's window and webview event
 * sinks. window_host::open builds the host, installs the bridge (whose calls become incoming_call
 * objects answered through page_reply), adds the initialisation scripts, turns on developer tools
 * when the context allows them, shows the window and navigates. parts_of wraps the one shared host
 * in a window_object and a webview_object that forward each core request to it. close() clears
 * both event pointers, hides the window and hands the host to the platform; from then on requests
 * return a "closed" error or do nothing.
 */
#include "desk/gtk/gtk_window.hpp"

#include "desk/gtk/gtk_platform.hpp"
#include "desk/util/json.hpp"

#include <filesystem>

namespace desk::gtk {

namespace {

// The answer path of one page call, handed to the core.
class page_reply final : public backend::reply {
public:
    // Owns the answer of one page call; the core gets it inside an incoming_call and answers
    // through send().
    explicit page_reply(page_answer answer)
        : m_answer(std::move(answer)) {}

    // A value resolves the page's call with its JSON text; an error rejects it with the error's
    // JSON text.
    void send(call_outcome outcome) override {
        if (outcome)
            m_answer.resolve(util::json::dump(*outcome));
        else
            m_answer.reject(util::json::dump(outcome.error()));
    }

private:
    page_answer m_answer;
};

// Forwards every request to the host it shares with a webview_object, so the host lives while
// either of them, or the platform, holds it.
class window_object final : public backend::window {
public:
    // Destroying the window object closes the window; close() returns at once when it already ran,
    // so a close() followed by destruction hides and reports the window once.
    explicit window_object(std::shared_ptr<window_host> host)
        : m_host(std::move(host)) {}
    // The core drops its window object when the window closes or the application ends.
    ~window_object() override { m_host->close(); }

    result<void> set_visible(bool visible) override { return m_host->set_visible(visible); }
    result<void> set_minimized(bool minimized) override { return m_host->set_minimized(minimized); }
    result<void> set_maximized(bool maximized) override { return m_host->set_maximized(maximized); }
    result<void> set_fullscreen(bool fullscreen) override {
        return m_host->set_fullscreen(fullscreen);
    }
    result<void> focus() override { return m_host->focus(); }
    result<void> set_decorated(bool decorated) override { return m_host->set_decorated(decorated); }
    result<backend::window_state> state() const override { return m_host->state(); }
    result<window_geometry> geometry() const override { return m_host->geometry(); }
    result<void> set_size(std::uint32_t width, std::uint32_t height) override {
        return m_host->set_size(width, height);
    }
    result<void> set_position(int x, int y) override { return m_host->set_position(x, y); }
    result<void> set_badge(std::optional<std::int64_t> count) override {
        return m_host->set_badge(count);
    }
    void close() override { m_host->close(); }
    result<window_facts> facts() const override { return m_host->facts(); }

private:
    std::shared_ptr<window_host> m_host;
};

// Forwards to the same host as the window_object, but dropping it does not close the window.
class webview_object final : public backend::webview {
public:
    explicit webview_object(std::shared_ptr<window_host> host)
        : m_host(std::move(host)) {}

    result<void> evaluate_script(const std::string& script) override {
        return m_host->evaluate_script(script);
    }
    result<void> set_zoom(double factor) override { return m_host->set_zoom(factor); }
    result<void> navigate(const std::string& url) override { return m_host->navigate(url); }
    result<void> execute_editing_command(editing_command command) override {
        return m_host->execute_editing_command(command);
    }
    void deliver_event(std::string_view event, const desk::json& payload,
                       std::span<const std::uint32_t> handlers) override {
        m_host->deliver_event(event, payload, handlers);
    }
    result<rectangle> bounds() const override { return m_host->webview_bounds(); }
    result<bool> toggle_devtools() override { return m_host->toggle_devtools(); }

private:
    std::shared_ptr<window_host> m_host;
};

// Maps the core's editing command to WebKit's command name; a value outside the listed enumerators
// falls through to select-all.
const char* webkit_command(editing_command command) {
    switch (command) {
    case editing_command::undo:
        return WEBKIT_EDITING_COMMAND_UNDO;
    case editing_command::redo:
        return WEBKIT_EDITING_COMMAND_REDO;
    case editing_command::cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case editing_command::copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case editing_command::paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case editing_command::paste_as_plain_text:
        return WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT;
    case editing_command::select_all:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    }
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
}

// Where WebKit would save a download: the name it suggests in the Downloads folder.
std::filesystem::path proposed_destination(const std::filesystem::path& folder,
                                           const std::string& suggested_name) {
    // An empty suggestion yields an empty path rather than the bare folder; "report.pdf" with the
    // folder "/home/u/Downloads" gives "/home/u/Downloads/report.pdf".
    if (suggested_name.empty())
        return {};
    return folder / suggested_name;
}

} // namespace

window_host::window_host(platform& owner, const backend::window_options& options,
                         backend::window_events& window_events,
                         backend::webview_events& webview_events)
    : m_owner(owner)
    , m_label(options.label)
    , m_window_events(&window_events)
    , m_webview_events(&webview_events) {
    // The view uses the platform's shared web context and is packed at the box's end, so a menu
    // bar packed at the start later sits above it.
    m_view = std::make_unique<gtk::web_view>(owner.web_context(), make_hooks(), owner.driven());
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(m_box), m_view->widget(), TRUE, TRUE, 0);
    // The core's unsigned sizes become the int sizes GTK takes.
    window_options look{.title = options.title,
                        .width = static_cast<int>(options.width),
                        .height = static_cast<int>(options.height)};
    if (options.min_size) {
        look.min_width = static_cast<int>(options.min_size->first);
        look.min_height = static_cast<int>(options.min_size->second);
    }
    m_window = std::make_unique<gtk::window>(m_box, look);
    // The core decides; it closes the window itself unless the application keeps it.
    m_window->on_close_requested = [this] {
        // After close() the pointer is null, so a later close request is swallowed and the window
        // stays as it is.
        if (auto* events = m_window_events)
            events->did_request_close();
        return close_verdict::keep_open;
    };
    m_window->on_changed = [this] {
        if (auto* events = m_window_events)
            events->did_change();
    };
    // WebKit asks to close the view for window.close() in a window it may close (a WebDriver
    // session's end): the same request as the user's.
    m_view_close =
        connect_scoped<void(WebKitWebView*)>(m_view->view(), "close", [this](WebKitWebView*) {
            // The handler is a scoped connection that the destructor disconnects first, so the
            // signal cannot reach a host being torn down.
            if (auto* events = m_window_events)
                events->did_request_close();
        });
}

result<std::shared_ptr<window_host>> window_host::open(platform& owner,
                                                       const backend::window_options& options,
                                                       backend::window_events& window_events,
                                                       backend::webview_events& webview_events) {
    auto host = std::make_shared<window_host>(owner, options, window_events, webview_events);
    // The bridge callback keeps a raw pointer rather than the shared one; the bridge is owned by
    // the host and reset in its destructor.
    window_host* self = host.get();
    auto bridge = page_bridge::install(
        self->web_view(), owner.main(), [self](page_call call, page_answer answer) {
            self->did_receive_call(std::move(call), std::move(answer));
        });
    // On failure the new host is dropped here before the window was ever shown.
    if (!bridge)
        return std::unexpected(bridge.error());
    self->m_bridge = std::move(*bridge);
    // Initialisation scripts and developer tools are set up before the first navigate, so the
    // first page load already has them.
    for (const auto& script : options.initialization_scripts)
        self->m_view->add_init_script(script);
    if (owner.devtools())
        self->m_view->enable_devtools();
    self->m_window->show();
    self->m_view->navigate(options.url);
    return host;
}

window_host::~window_host() {
    // Teardown order: the close signal and the bridge (which holds the raw self pointer) go before
    // the window, menu and view they refer to.
    m_view_close.disconnect();
    m_bridge.reset();
    m_window.reset();
    m_menu.reset();
    m_view.reset();
}

// The webview object takes a copy of the pointer and the window object the moved original, leaving
// both sharing one host.
backend::window_parts window_host::parts_of(std::shared_ptr<window_host> host) {
    backend::window_parts parts;
    parts.webview = std::make_unique<webview_object>(host);
    parts.window = std::make_unique<window_object>(std::move(host));
    return parts;
}

// Each hook reads the event pointers when it fires, not when it is made, so after close()
// navigation is ignored, downloads are refused and other events are dropped.
web_view_hooks window_host::make_hooks() {
    web_view_hooks hooks;
    hooks.on_navigation = [this](const navigation_action& action) {
        // Navigation is allowed only when events exist and the core's decide_navigation returns
        // true; anything else ignores it.
        auto* events = m_webview_events;
        return events && events->decide_navigation(
                             navigation_request{action.uri, action.user_gesture})
                   ? navigation_verdict::allow
                   : navigation_verdict::ignore;
    };
    hooks.on_new_window = [this](const std::string& uri) {
        if (auto* events = m_webview_events)
            events->did_request_new_window(new_window_request{uri});
    };
    hooks.on_page_load = [this](page_load event, const std::string& uri) {
        if (auto* events = m_webview_events)
            events->did_change_load(uri, event == page_load::started ? page_load_event::started
                                                                     : page_load_event::finished);
    };
    hooks.on_web_process_ended = [this](web_process_end reason, const std::string& uri) {
        if (auto* events = m_webview_events)
            events->did_end_web_process(uri, reason == web_process_end::exceeded_memory_limit
                                                 ? desk::web_process_end::exceeded_memory_limit
                                                 : desk::web_process_end::crashed);
    };
    // The core is offered the proposed destination and answers with whether to allow and the
    // partial path WebKit should write to; for a suggestion of "a.pdf" the proposal is the
    // Downloads folder joined with "a.pdf", and the returned partial path becomes the download's
    // target.
    hooks.on_download_requested = [this](const std::string& url, const std::string& suggested) {
        auto* events = m_webview_events;
        if (!events)
            return download_target{.refuse = true, .path = {}};
        auto decision = events->did_request_download(
            url, proposed_destination(m_owner.downloads_dir(), suggested));
        if (!decision.allow)
            return download_target{.refuse = true, .path = {}};
        return download_target{.path = decision.partial.string()};
    };
    hooks.on_download_finished = [this](const std::string& url, std::optional<std::string> path,
                                        bool success) {
        // WebKit's optional path string becomes an optional filesystem path; a missing path stays
        // empty.
        if (auto* events = m_webview_events) {
            std::optional<std::filesystem::path> file;
            if (path)
                file = std::filesystem::path(*path);
            events->did_finish_download(url, std::move(file), success);
        }
    };
    return hooks;
}

void window_host::did_receive_call(page_call call, page_answer answer) {
    auto* events = m_webview_events;
    if (!events)
        return; // the answer, dropped, tells the page
    // The raw arguments become a desk::json value, and the reply object takes over the answer so
    // the core resolves the page's call through send().
    events->did_receive_call(backend::incoming_call{
        std::move(call.command), desk::json(std::move(call.args)), std::move(call.origin),
        std::make_unique<page_reply>(std::move(answer))});
}

// The application menu is stored even while a page menu is shown, so it can return when the page's
// menu is removed.
void window_host::set_menu(const backend::menu_node& root) {
    m_app_menu = root;
    if (!m_page_menu)
        show_menu(&root);
}

// Without a page menu the window falls back to the stored application menu, or to no bar at all
// when there is none.
void window_host::set_page_menu(const std::optional<backend::menu_node>& menu) {
    m_page_menu = menu.has_value();
    show_menu(menu ? &*menu : m_app_menu ? &*m_app_menu : nullptr);
}

// The old bar and its accelerator group are removed first, so its shortcuts stop working before a
// new bar, if any, is built.
void window_host::show_menu(const backend::menu_node* root) {
    if (m_menu) {
        gtk_window_remove_accel_group(gtk_window(), m_menu->accel_group());
        gtk_widget_destroy(m_menu->widget());
        m_menu.reset();
    }
    if (!root)
        return;
    m_menu = std::make_unique<menu_bar_widget>(
        *root, m_owner.app_name(), [this](const backend::menu_node& entry) { did_choose(entry); });
    // Packed at the box's start, above the web view packed at its end.
    gtk_box_pack_start(GTK_BOX(m_box), m_menu->widget(), FALSE, FALSE, 0);
    gtk_window_add_accel_group(gtk_window(), m_menu->accel_group());
    gtk_widget_show_all(m_menu->widget());
}

void window_host::update_menu_item(const backend::menu_node& item) {
    // The stored tree follows too: the bar is built from it again when a page's goes.
    if (m_app_menu)
        apply_item_state(*m_app_menu, item);
    // The live bar is only patched while it shows the application menu; a page's bar is left as
    // the page made it.
    if (m_menu && !m_page_menu)
        m_menu->update(item);
}

void window_host::did_choose(const backend::menu_node& entry) {
    // Choices arriving after close() are ignored. The predefined About entry also opens the
    // platform's about dialog over this window before the key is reported.
    if (m_closed)
        return;
    if (entry.type == backend::menu_node::kind::predefined &&
        entry.predefined == predefined_item::about)
        m_owner.show_about(entry.about_name, gtk_window());
    m_owner.did_choose_menu_entry(entry.key, m_label);
}

// Runs at most once; the event pointers are cleared before hiding, so any hook or window callback
// that fires afterwards finds them null.
void window_host::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_window_events = nullptr;
    m_webview_events = nullptr;
    m_window->hide();
    // From here the platform takes charge of the host's lifetime.
    m_owner.did_close(*this);
}

// The error names the window's label, for example "window main is closed".
result<void> window_host::if_open() const {
    if (m_closed)
        return fail("window " + m_label + " is closed");
    return {};
}

// Runs the action only when the window is open and returns the same result either way.
template <class Fn>
result<void> window_host::when_open(Fn&& fn) {
    auto open = if_open();
    if (open)
        std::forward<Fn>(fn)();
    return open;
}

result<void> window_host::set_visible(bool visible) {
    return when_open([&] { visible ? m_window->show() : m_window->hide(); });
}

result<void> window_host::set_minimized(bool minimized) {
    return when_open([&] { minimized ? m_window->minimise() : m_window->unminimise(); });
}

result<void> window_host::set_maximized(bool maximized) {
    return when_open([&] { m_window->set_maximised(maximized); });
}

result<void> window_host::set_fullscreen(bool fullscreen) {
    return when_open([&] { m_window->set_fullscreen(fullscreen); });
}

result<void> window_host::focus() {
    return when_open([&] { m_window->focus(); });
}

// Each query fails with the closed error instead of touching a hidden window.
result<backend::window_state> window_host::state() const {
    if (auto open = if_open(); !open)
        return std::unexpected(open.error());
    return backend::window_state{.visible = m_window->is_visible(),
                                 .minimized = m_window->is_minimised(),
                                 .maximized = m_window->is_maximised(),
                                 .fullscreen = m_window->is_fullscreen(),
                                 .focused = m_window->is_focused(),
                                 .decorated = m_window->is_decorated()};
}

result<void> window_host::set_decorated(bool decorated) {
    return when_open([&] { m_window->set_decorated(decorated); });
}

// Pairs the window's position with the size of its client area.
result<window_geometry> window_host::geometry() const {
    if (auto open = if_open(); !open)
        return std::unexpected(open.error());
    auto [x, y] = m_window->position();
    auto [width, height] = m_window->inner_size();
    return window_geometry{x, y, width, height};
}

// Widths and heights past the int range do not fit the cast to GTK's int sizes.
result<void> window_host::set_size(std::uint32_t width, std::uint32_t height) {
    return when_open(
        [&] { m_window->set_inner_size(static_cast<int>(width), static_cast<int>(height)); });
}

result<void> window_host::set_position(int x, int y) {
    return when_open([&] { m_window->move(x, y); });
}

// The badge belongs to the platform as a whole; every window's request sets the same one.
result<void> window_host::set_badge(std::optional<std::int64_t> count) {
    return when_open([&] { m_owner.set_badge(count); });
}

result<void> window_host::evaluate_script(const std::string& script) {
    return when_open([&] { m_view->evaluate_script(script); });
}

result<void> window_host::set_zoom(double factor) {
    return when_open([&] { m_view->set_zoom(factor); });
}

result<void> window_host::navigate(const std::string& url) {
    return when_open([&] { m_view->navigate(url); });
}

result<void> window_host::execute_editing_command(editing_command command) {
    // The command goes straight to WebKit for this view, using the name from webkit_command.
    return when_open(
        [&] { webkit_web_view_execute_editing_command(m_view->view(), webkit_command(command)); });
}

void window_host::deliver_event(std::string_view event, const desk::json& payload,
                                std::span<const std::uint32_t> handlers) {
    // Events are silently dropped after close() or when no bridge was installed; the core's 32-bit
    // handler ids are widened to the bridge's 64-bit ones.
    if (m_closed || !m_bridge)
        return;
    std::vector<std::uint64_t> ids(handlers.begin(), handlers.end());
    m_bridge->deliver_event(event, util::json::dump(payload), ids);
}

result<window_facts> window_host::facts() const {
    if (auto open = if_open(); !open)
        return std::unexpected(open.error());
    // Unlike geometry(), this reports the client area's position next to the outer frame's
    // rectangle.
    auto [x, y] = m_window->inner_position();
    auto [width, height] = m_window->inner_size();
    GdkRectangle outer = m_window->outer_area();
    bool resizable = m_window->is_resizable();
    return window_facts{
        .inner = {x, y, width, height},
        .outer = {outer.x, outer.y, outer.width, outer.height},
        .scale_factor = static_cast<double>(m_window->scale_factor()),
        .title = m_window->title(),
        .traits =
            {
                .resizable = resizable,
                .closable = m_window->is_closable(),
                // A normal top-level window: window managers offer to minimise it, and to
                // maximise it when its size may change.
                .minimizable = true,
                .maximizable = resizable,
                .enabled = m_window->is_enabled(),
                .always_on_top = m_window->is_always_on_top(),
            },
    };
}

result<rectangle> window_host::webview_bounds() const {
    if (auto open = if_open(); !open)
        return std::unexpected(open.error());
    GtkWidget* view = m_view->widget();
    int x = 0;
    int y = 0;
    // The top-level's own coordinates are those of its client area.
    if (!gtk_widget_translate_coordinates(view, GTK_WIDGET(gtk_window()), 0, 0, &x, &y))
        x = y = 0; // not realised yet: nothing above or beside it has a size either
    return rectangle{x, y, gtk_widget_get_allocated_width(view),
                     gtk_widget_get_allocated_height(view)};
}

// The result is what the view reports after toggling.
result<bool> window_host::toggle_devtools() {
    if (auto open = if_open(); !open)
        return std::unexpected(open.error());
    return m_view->toggle_devtools();
}

} // namespace desk::gtk
