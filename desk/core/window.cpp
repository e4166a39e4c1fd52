#include "desk/core/window.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/window_core.hpp"
#include "desk/util/report.hpp"

#include <cmath>

namespace desk {

namespace detail {

window_core::window_core(window_builder&& builder, std::weak_ptr<app_state> owner)
    : options(builder.m_options)
    , label(options.label)
    , app(std::move(owner))
    , m_on_navigation(std::move(builder.m_on_navigation))
    , m_on_new_window(std::move(builder.m_on_new_window))
    , m_on_page_load(std::move(builder.m_on_page_load))
    , m_on_download(std::move(builder.m_on_download))
    , m_on_web_process_ended(std::move(builder.m_on_web_process_ended)) {}

template <class R>
result<R> window_core::on_main(std::move_only_function<result<R>(window_core&)> fn) {
    auto owner = app.lock();
    if (!owner || owner->ended())
        return fail("the application has ended");
    return owner->on_main([self = shared_from_this(), fn = std::move(fn)]() mutable -> result<R> {
        if (self->closed || !self->window)
            return fail("window " + self->label + " is closed");
        return fn(*self);
    });
}

void window_core::release() {
    closed = true;
    webview.reset();
    window.reset();
    m_on_navigation = nullptr;
    m_on_new_window = nullptr;
    m_on_page_load = nullptr;
    m_on_download = nullptr;
    m_on_web_process_ended = nullptr;
}

// Hooks run inside toolkit callbacks: an exception stops at this boundary, is reported, and
// the safe answer (refuse) stands in for the hook's.
void window_core::did_request_close() {
    guarded("close request", [&] {
        if (auto owner = app.lock())
            owner->request_close(shared_from_this());
    });
}

void window_core::did_change() {
    if (auto owner = app.lock())
        owner->notify_plugins(window_handle(), &plugin::did_change_window);
}

bool window_core::decide_navigation(const navigation_request& request) {
    bool allow = false;
    guarded("navigation hook",
            [&] { allow = m_on_navigation ? m_on_navigation(webview_handle(), request) : true; });
    return allow;
}

void window_core::did_request_new_window(const new_window_request& request) {
    guarded("new-window hook", [&] {
        if (m_on_new_window)
            m_on_new_window(webview_handle(), request);
    });
}

void window_core::forget_page() {
    if (auto owner = app.lock()) {
        owner->events.clear_page(label);
        owner->resources.clear_page(label);
    }
}

void window_core::did_change_load(std::string_view url, page_load_event event) {
    guarded("page-load hook", [&] {
        // A new document starts without the listeners of the one it replaces.
        if (event == page_load_event::started)
            forget_page();
        if (m_on_page_load)
            m_on_page_load(webview_handle(), url, event);
    });
}

void window_core::did_end_web_process(std::string_view url, web_process_end reason) {
    guarded("web-process hook", [&] {
        // Nothing that was sent to the page from here on would reach it: events wait for the
        // next page to listen, as while a page loads.
        forget_page();
        if (m_on_web_process_ended)
            m_on_web_process_ended(webview_handle(), web_process_ended{std::string(url), reason});
    });
}

backend::download_decision window_core::did_request_download(std::string_view url,
                                                             std::filesystem::path proposed) {
    backend::download_decision decision{false, proposed, {}};
    guarded("download hook", [&] {
        download_event event = download_requested{std::string(url), std::move(proposed)};
        decision.allow = m_on_download ? m_on_download(webview_handle(), event) : true;
        decision.destination = std::move(std::get<download_requested>(event).destination);
    });
    if (!decision.allow || decision.destination.empty())
        return decision;
    std::vector<std::string> side_suffixes;
    if (auto owner = app.lock())
        side_suffixes = owner->platform->download_side_suffixes();
    auto partial = m_downloads.begin(decision.destination, side_suffixes);
    if (partial) {
        decision.partial = std::move(*partial);
        return decision;
    }
    // The backend cancels the download; it ends here, as a failure, with the file it was for.
    report(partial.error().message);
    decision.allow = false;
    finish_download(url, decision.destination, false);
    return decision;
}

void window_core::did_finish_download(std::string_view url,
                                      std::optional<std::filesystem::path> path, bool success) {
    auto ending =
        m_downloads.end(std::move(path), success, [&](const std::filesystem::path& taken) {
            return fresh_destination(url, taken);
        });
    finish_download(url, std::move(ending.file), ending.success);
}

std::filesystem::path window_core::fresh_destination(std::string_view url,
                                                     const std::filesystem::path& taken) {
    std::filesystem::path fresh;
    guarded("download hook", [&] {
        download_event event = download_destination_taken{std::string(url), taken};
        if (m_on_download)
            (void)m_on_download(webview_handle(), event);
        fresh = std::move(std::get<download_destination_taken>(event).destination);
    });
    return fresh == taken ? std::filesystem::path() : fresh;
}

void window_core::finish_download(std::string_view url, std::optional<std::filesystem::path> path,
                                  bool success) {
    guarded("download hook", [&] {
        download_event event = download_finished{std::string(url), std::move(path), success};
        if (m_on_download)
            (void)m_on_download(webview_handle(), event);
    });
}

void window_core::did_receive_call(backend::incoming_call call) {
    if (auto owner = app.lock())
        owner->dispatch_call(*this, std::move(call));
}

} // namespace detail

namespace {

using detail::window_core;

template <class Fn>
auto run(const std::shared_ptr<window_core>& core, Fn fn) {
    using T = typename std::invoke_result_t<Fn&, window_core&>::value_type;
    return core->on_main<T>(std::move(fn));
}

} // namespace

const std::string& webview::label() const {
    return m_core->label;
}

desk::window webview::window() const {
    return desk::window(m_core);
}

result<void> webview::evaluate_script(std::string script) const {
    return run(m_core, [script = std::move(script)](window_core& w) {
        return w.webview->evaluate_script(script);
    });
}

result<void> webview::set_zoom(double factor) const {
    if (!std::isfinite(factor) || factor <= 0)
        return fail("zoom factor must be a finite number above zero");
    return run(m_core, [factor](window_core& w) { return w.webview->set_zoom(factor); });
}

result<void> webview::navigate(std::string url) const {
    if (url.empty())
        return fail("cannot navigate to an empty URL");
    return run(m_core, [url = std::move(url)](window_core& w) { return w.webview->navigate(url); });
}

result<void> webview::execute_editing_command(editing_command command) const {
    return run(m_core,
               [command](window_core& w) { return w.webview->execute_editing_command(command); });
}

const std::string& window::label() const {
    return m_core->label;
}

desk::webview window::webview() const {
    return desk::webview(m_core);
}

const backend::window_options& window::options() const {
    return m_core->options;
}

result<void> window::show() const {
    return run(m_core, [](window_core& w) { return w.window->set_visible(true); });
}

result<void> window::hide() const {
    return run(m_core, [](window_core& w) { return w.window->set_visible(false); });
}

result<void> window::minimize() const {
    return run(m_core, [](window_core& w) { return w.window->set_minimized(true); });
}

result<void> window::unminimize() const {
    return run(m_core, [](window_core& w) { return w.window->set_minimized(false); });
}

result<void> window::focus() const {
    return run(m_core, [](window_core& w) { return w.window->focus(); });
}

result<void> window::set_maximized(bool maximized) const {
    return run(m_core, [maximized](window_core& w) { return w.window->set_maximized(maximized); });
}

result<void> window::set_decorated(bool decorated) const {
    return run(m_core, [decorated](window_core& w) { return w.window->set_decorated(decorated); });
}

result<backend::window_state> window::state() const {
    return run(m_core, [](window_core& w) { return w.window->state(); });
}

result<window_geometry> window::geometry() const {
    return run(m_core, [](window_core& w) { return w.window->geometry(); });
}

result<void> window::set_size(std::uint32_t width, std::uint32_t height) const {
    if (width == 0 || height == 0)
        return fail("a window's size must be at least 1 x 1");
    return run(m_core,
               [width, height](window_core& w) { return w.window->set_size(width, height); });
}

result<void> window::set_position(int x, int y) const {
    return run(m_core, [x, y](window_core& w) { return w.window->set_position(x, y); });
}

result<bool> window::is_fullscreen() const {
    auto current = state();
    if (!current)
        return std::unexpected(current.error());
    return current->fullscreen;
}

result<void> window::set_fullscreen(bool fullscreen) const {
    return run(m_core,
               [fullscreen](window_core& w) { return w.window->set_fullscreen(fullscreen); });
}

result<void> window::set_badge_count(std::optional<std::int64_t> count) const {
    if (count && *count < 1)
        count.reset();
    return run(m_core, [count](window_core& w) { return w.window->set_badge(count); });
}

result<void> window::close() const {
    return run(m_core, [](window_core& w) -> result<void> {
        if (auto owner = w.app.lock())
            owner->request_close(w.shared_from_this());
        return {};
    });
}

window_builder::window_builder(std::string label, std::string app_page) {
    m_options.label = std::move(label);
    m_options.url = app_url(app_page);
}

window_builder& window_builder::title(std::string title) {
    m_options.title = std::move(title);
    return *this;
}

window_builder& window_builder::inner_size(std::uint32_t width, std::uint32_t height) {
    m_options.width = width;
    m_options.height = height;
    return *this;
}

window_builder& window_builder::min_inner_size(std::uint32_t width, std::uint32_t height) {
    m_options.min_size = std::pair{width, height};
    return *this;
}

window_builder& window_builder::initialization_script(std::string script) {
    m_options.initialization_scripts.push_back(std::move(script));
    return *this;
}

window_builder& window_builder::on_navigation(navigation_hook hook) {
    m_on_navigation = std::move(hook);
    return *this;
}

window_builder& window_builder::on_new_window(new_window_hook hook) {
    m_on_new_window = std::move(hook);
    return *this;
}

window_builder& window_builder::on_page_load(page_load_hook hook) {
    m_on_page_load = std::move(hook);
    return *this;
}

window_builder& window_builder::on_download(download_hook hook) {
    m_on_download = std::move(hook);
    return *this;
}

window_builder& window_builder::on_web_process_ended(web_process_hook hook) {
    m_on_web_process_ended = std::move(hook);
    return *this;
}

result<window> window_builder::build(const app& owner) {
    return owner.m_state->create_window(std::move(*this));
}

} // namespace desk
