#pragma once

#include "desk/gtk/gobject_ptr.hpp"
#include "desk/gtk/signal.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace desk::gtk {

struct window_options {
    std::string title;
    int width = 800; // inner size, logical pixels
    int height = 600;
    int min_width = 0; // 0: no minimum
    int min_height = 0;
};

enum class close_verdict { close, keep_open };

// A top-level GTK window holding one child widget (the web view). Main thread only. State
// queries answer what the window system last reported: a change asked for shows in them once
// its window-state event has arrived.
class window {
public:
    window(GtkWidget* content, const window_options& options);
    ~window();
    window(const window&) = delete;
    window& operator=(const window&) = delete;

    [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(m_window.get()); }

    // The user or the system asked to close the window; keep_open prevents it. Without a hook
    // the window closes (it is destroyed).
    std::move_only_function<close_verdict()> on_close_requested;
    // The window moved or was resized, or its state (visible, minimised, maximised, full screen,
    // decorated) changed, whoever caused it.
    std::move_only_function<void()> on_changed;

    void show();
    void hide();
    void minimise();
    void unminimise();
    void set_maximised(bool on);
    // Raises the window and gives it the keyboard focus.
    void focus();
    void set_fullscreen(bool on);
    void set_title(const std::string& title);
    void set_inner_size(int width, int height);
    void set_min_size(int width, int height);
    // The outer (frame) position on the desktop, as the window manager places it.
    void move(int x, int y);
    void set_decorated(bool on);

    [[nodiscard]] bool is_visible() const;
    [[nodiscard]] bool is_fullscreen() const { return m_state & GDK_WINDOW_STATE_FULLSCREEN; }
    [[nodiscard]] bool is_minimised() const { return m_state & GDK_WINDOW_STATE_ICONIFIED; }
    [[nodiscard]] bool is_maximised() const { return m_state & GDK_WINDOW_STATE_MAXIMIZED; }
    [[nodiscard]] bool is_focused() const;
    [[nodiscard]] std::string title() const;
    // The inner size, as GTK last allocated it.
    [[nodiscard]] std::pair<int, int> inner_size() const;
    [[nodiscard]] std::pair<int, int> position() const;
    [[nodiscard]] bool is_decorated() const;

    // What the page's window queries read, in logical units.
    // The client area's top left corner on the desktop.
    [[nodiscard]] std::pair<int, int> inner_position() const;
    // The window with its frame on the desktop: x, y, width, height.
    [[nodiscard]] GdkRectangle outer_area() const;
    [[nodiscard]] int scale_factor() const;
    [[nodiscard]] bool is_resizable() const;
    [[nodiscard]] bool is_closable() const;
    [[nodiscard]] bool is_enabled() const;
    [[nodiscard]] bool is_always_on_top() const { return m_state & GDK_WINDOW_STATE_ABOVE; }

private:
    void did_change();

    gobject_ptr<GtkWidget> m_window;
    GdkWindowState m_state = GdkWindowState(0);
    signal_connection m_state_changed;
    signal_connection m_configured;
    signal_connection m_visibility;
    signal_connection m_decoration;
    signal_connection m_delete;
};

} // namespace desk::gtk
