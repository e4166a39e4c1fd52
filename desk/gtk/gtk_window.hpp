#pragma once

#include "desk/core/backend.hpp"
#include "desk/gtk/gtk_menu_bar.hpp"
#include "desk/gtk/page_bridge.hpp"
#include "desk/gtk/web_view.hpp"
#include "desk/gtk/window.hpp"

#include <memory>
#include <string>

namespace desk::gtk {

class platform;

// The GTK side of one window of the core: a top-level window with the menu bar (once one is
// installed) above the web view, the page bridge and the window's initialisation scripts. It
// forwards what GTK and WebKit report to the core's window and web-view events until the core
// lets the window go. Main thread only.
//
// The core may close a window from inside one of the window's own callbacks (a menu item, a
// navigation hook); the widgets then go once that callback has returned, so no GTK or WebKit
// code runs on after the objects it is called for.
class window_host final : public std::enable_shared_from_this<window_host> {
public:
    // Creates the window and its web view, shows it and starts loading options.url. Scripts of
    // options.initialization_scripts run in every top document after the page bridge's own.
    [[nodiscard]] static result<std::shared_ptr<window_host>>
    open(platform& owner, const backend::window_options& options,
         backend::window_events& window_events, backend::webview_events& webview_events);

    // Use open(): the window is not usable before its bridge is in place.
    window_host(platform& owner, const backend::window_options& options,
                backend::window_events& window_events, backend::webview_events& webview_events);
    ~window_host();
    window_host(const window_host&) = delete;
    window_host& operator=(const window_host&) = delete;

    // The two objects the core holds; the host lives while either does. Dropping the window
    // object closes the window.
    [[nodiscard]] static backend::window_parts parts_of(std::shared_ptr<window_host> host);

    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] bool closed() const { return m_closed; }
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window->gtk_window(); }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view->view(); }

    // Shows `root`'s submenus as the window's menu bar, replacing the one shown before (unless
    // a page-made menu bar shows; it comes back when that one goes).
    void set_menu(const backend::menu_node& root);
    void update_menu_item(const backend::menu_node& item);
    // Shows a page-made menu bar in place of the application's; none gives that one back.
    void set_page_menu(const std::optional<backend::menu_node>& menu);

    // The core is done with the window: from now on nothing reaches its events, the window is
    // hidden at once and its widgets are destroyed (see above).
    void close();

    // What the core asks of the window and its web view; fail once the window is closed.
    [[nodiscard]] result<void> set_visible(bool visible);
    [[nodiscard]] result<void> set_minimized(bool minimized);
    [[nodiscard]] result<void> set_maximized(bool maximized);
    [[nodiscard]] result<void> set_fullscreen(bool fullscreen);
    [[nodiscard]] result<void> focus();
    [[nodiscard]] result<void> set_decorated(bool decorated);
    [[nodiscard]] result<backend::window_state> state() const;
    [[nodiscard]] result<window_geometry> geometry() const;
    [[nodiscard]] result<void> set_size(std::uint32_t width, std::uint32_t height);
    [[nodiscard]] result<void> set_position(int x, int y);
    [[nodiscard]] result<void> set_badge(std::optional<std::int64_t> count);
    [[nodiscard]] result<void> evaluate_script(const std::string& script);
    [[nodiscard]] result<void> set_zoom(double factor);
    [[nodiscard]] result<void> navigate(const std::string& url);
    [[nodiscard]] result<void> execute_editing_command(editing_command command);
    void deliver_event(std::string_view event, const desk::json& payload,
                       std::span<const std::uint32_t> handlers);
    // Window and webview groups.
    [[nodiscard]] result<window_facts> facts() const;
    [[nodiscard]] result<rectangle> webview_bounds() const;
    [[nodiscard]] result<bool> toggle_devtools();

private:
    [[nodiscard]] web_view_hooks make_hooks();
    void did_receive_call(page_call call, page_answer answer);
    void did_choose(const backend::menu_node& entry);
    void show_menu(const backend::menu_node* root);
    [[nodiscard]] result<void> if_open() const;
    template <class Fn>
    [[nodiscard]] result<void> when_open(Fn&& fn);

    platform& m_owner;
    std::string m_label;
    bool m_closed = false;
    // Null once the core has let the window go.
    backend::window_events* m_window_events;
    backend::webview_events* m_webview_events;

    std::unique_ptr<gtk::web_view> m_view;
    std::unique_ptr<page_bridge> m_bridge;
    GtkWidget* m_box = nullptr; // owned by the window
    std::unique_ptr<menu_bar_widget> m_menu;
    std::optional<backend::menu_node> m_app_menu; // the application's menu bar, when installed
    bool m_page_menu = false;                    // a page-made menu bar shows in its place
    std::unique_ptr<gtk::window> m_window;
    signal_connection m_view_close;
};

} // namespace desk::gtk
