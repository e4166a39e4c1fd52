#include "desk/gtk/window.hpp"

#include <gdk/gdkx.h>

namespace desk::gtk {

window::window(GtkWidget* content, const window_options& options)
    : m_window(gobject_ptr<GtkWidget>::add_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    // A top-level window is owned by GTK's list of toplevels; our reference keeps the object
    // valid until we destroy it.
    gtk_window_set_title(gtk_window(), options.title.c_str());
    gtk_window_set_default_size(gtk_window(), options.width, options.height);
    set_min_size(options.min_width, options.min_height);
    if (content)
        gtk_container_add(GTK_CONTAINER(m_window.get()), content);
    m_state_changed = connect_scoped<gboolean(GtkWidget*, GdkEventWindowState*)>(
        m_window.get(), "window-state-event", [this](GtkWidget*, GdkEventWindowState* event) {
            m_state = event->new_window_state;
            did_change();
            return FALSE;
        });
    m_configured = connect_scoped<gboolean(GtkWidget*, GdkEventConfigure*)>(
        m_window.get(), "configure-event", [this](GtkWidget*, GdkEventConfigure*) {
            did_change();
            return FALSE;
        });
    m_visibility = connect_scoped<void(GtkWidget*, GParamSpec*)>(
        m_window.get(), "notify::visible", [this](GtkWidget*, GParamSpec*) { did_change(); });
    m_decoration = connect_scoped<void(GtkWidget*, GParamSpec*)>(
        m_window.get(), "notify::decorated", [this](GtkWidget*, GParamSpec*) { did_change(); });
    m_delete = connect_scoped<gboolean(GtkWidget*, GdkEvent*)>(
        m_window.get(), "delete-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
            return on_close_requested && on_close_requested() == close_verdict::keep_open;
        });
}

window::~window() {
    m_delete.disconnect();
    m_decoration.disconnect();
    m_visibility.disconnect();
    m_configured.disconnect();
    m_state_changed.disconnect();
    gtk_widget_destroy(m_window.get());
}

void window::show() {
    gtk_widget_show_all(m_window.get());
}

void window::hide() {
    gtk_widget_hide(m_window.get());
}

void window::minimise() {
    gtk_window_iconify(gtk_window());
}

void window::unminimise() {
    gtk_window_deiconify(gtk_window());
}

void window::set_maximised(bool on) {
    if (on)
        gtk_window_maximize(gtk_window());
    else
        gtk_window_unmaximize(gtk_window());
}

void window::focus() {
    // Outside an input event (a deep link, a second launch) there is no event time, and window
    // managers refuse focus asked for with none. The X server's current time is a real one.
    guint32 time = gtk_get_current_event_time();
    GdkWindow* surface = gtk_widget_get_window(m_window.get());
    if (time == GDK_CURRENT_TIME && surface && GDK_IS_X11_WINDOW(surface))
        time = gdk_x11_get_server_time(surface);
    gtk_window_present_with_time(gtk_window(), time);
}

void window::set_fullscreen(bool on) {
    if (on)
        gtk_window_fullscreen(gtk_window());
    else
        gtk_window_unfullscreen(gtk_window());
}

void window::set_title(const std::string& title) {
    gtk_window_set_title(gtk_window(), title.c_str());
}

void window::set_inner_size(int width, int height) {
    gtk_window_resize(gtk_window(), width, height);
}

void window::set_min_size(int width, int height) {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(gtk_window(), nullptr, &hints,
                                  width > 0 || height > 0 ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
}

void window::move(int x, int y) {
    gtk_window_move(gtk_window(), x, y);
}

void window::set_decorated(bool on) {
    gtk_window_set_decorated(gtk_window(), on);
}

void window::did_change() {
    if (on_changed)
        on_changed();
}

std::pair<int, int> window::position() const {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk_window(), &x, &y);
    return {x, y};
}

bool window::is_decorated() const {
    return gtk_window_get_decorated(gtk_window());
}

bool window::is_visible() const {
    return gtk_widget_get_visible(m_window.get());
}

bool window::is_focused() const {
    return gtk_window_is_active(gtk_window());
}

std::string window::title() const {
    const char* title = gtk_window_get_title(gtk_window());
    return title ? title : "";
}

std::pair<int, int> window::inner_size() const {
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    return {width, height};
}

std::pair<int, int> window::inner_position() const {
    // Before the window is on the screen, where it is asked to be.
    GdkWindow* surface = gtk_widget_get_window(m_window.get());
    if (!surface || !gtk_widget_get_mapped(m_window.get()))
        return position();
    int x = 0;
    int y = 0;
    gdk_window_get_origin(surface, &x, &y);
    return {x, y};
}

GdkRectangle window::outer_area() const {
    GdkWindow* surface = gtk_widget_get_window(m_window.get());
    if (!surface || !gtk_widget_get_mapped(m_window.get())) {
        auto [x, y] = position();
        auto [width, height] = inner_size();
        return {x, y, width, height};
    }
    GdkRectangle area{};
    gdk_window_get_frame_extents(surface, &area);
    return area;
}

int window::scale_factor() const {
    return gtk_widget_get_scale_factor(m_window.get());
}

bool window::is_resizable() const {
    return gtk_window_get_resizable(gtk_window());
}

bool window::is_closable() const {
    return gtk_window_get_deletable(gtk_window());
}

bool window::is_enabled() const {
    return gtk_widget_is_sensitive(m_window.get());
}

} // namespace desk::gtk
