#include "desk/gtk/gtk_platform.hpp"

#include "desk/core/context.hpp"
#include "desk/core/fatal.hpp"
#include "desk/core/program.hpp"
#include "desk/gtk/asset_protocol.hpp"
#include "desk/gtk/gtk_menu_bar.hpp"
#include "desk/gtk/gtk_window.hpp"
#include "desk/gtk/opener.hpp"
#include "desk/gtk/tray_icon.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <glib-unix.h>
#include <unistd.h>

namespace desk::gtk {

namespace {

constexpr std::string_view automation_flag = "--automation";

std::string owned(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The web context keeps the pages' storage (local storage, IndexedDB, cookies) for the next
// run, in folders named after the application; without a name it keeps nothing.
gobject_ptr<WebKitWebContext> make_web_context(const context& ctx) {
    std::string name =
        ctx.config.identifier.empty() ? ctx.package.package_name : ctx.config.identifier;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    std::string data =
        owned(g_build_filename(g_get_user_data_dir(), name.c_str(), "webkit", nullptr));
    std::string cache =
        owned(g_build_filename(g_get_user_cache_dir(), name.c_str(), "webkit", nullptr));
    auto manager = gobject_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return gobject_ptr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
}

// The window icon, used in place: the image's bytes are constant data of the program.
gobject_ptr<GdkPixbuf> make_icon(const image& icon) {
    std::size_t expected = std::size_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected)
        return {};
    return gobject_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

} // namespace

class platform::menu_bar_impl final : public backend::menu_bar {
public:
    explicit menu_bar_impl(platform& owner)
        : m_owner(owner) {}
    void update_item(const backend::menu_node& item) override { m_owner.update_menu_item(item); }

private:
    platform& m_owner;
};

platform::platform(std::vector<std::string> args, launch_info launch, automation driven)
    : m_args(std::move(args))
    , m_launch(std::move(launch))
    , m_automation(driven) {}

platform::~platform() {
    drop_popup();
    for (guint source : m_sources)
        g_source_remove(source);
    if (m_about)
        gtk_widget_destroy(m_about);
    destroy_retired();
    m_hosts.clear();
}

result<void> platform::attach(const context& ctx, backend::app_events& events) {
    if (m_context)
        return fail("the GTK platform is already attached to an application");
    if (ctx.config.csp)
        return fail("the GTK platform adds no content-security policy to served pages");
    m_context = &ctx;
    m_app_events = &events;
    m_app_name = ctx.app_name();
    g_set_application_name(m_app_name.c_str());
    m_icon = make_icon(ctx.default_window_icon);
    if (m_icon)
        gtk_window_set_default_icon(m_icon.get());
    if (!ctx.config.identifier.empty()) {
        // One name everywhere: launchers match a window to the launcher entry
        // "<identifier>.desktop" by its class (X11 WM_CLASS, whose class part GTK also gives
        // Wayland as the application id), and that entry's StartupWMClass names the identifier.
        g_set_prgname(ctx.config.identifier.c_str());
        gdk_set_program_class(ctx.config.identifier.c_str());
        m_badge.emplace(ctx.config.identifier + ".desktop");
    }

    m_web_context = make_web_context(ctx);
    const asset_provider* assets = ctx.assets.get();
    auto installed = install_asset_protocol(
        m_web_context.get(),
        [assets](std::string_view key) -> std::optional<asset_bytes> { return assets->get(key); });
    if (!installed)
        return installed;

    if (m_automation == automation::on) {
        webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
        // A WebDriver session drives the first open window's view, which was made controllable.
        connect<void(WebKitWebContext*, WebKitAutomationSession*)>(
            m_web_context.get(), "automation-started",
            [this](WebKitWebContext*, WebKitAutomationSession* session) {
                connect<WebKitWebView*(WebKitAutomationSession*)>(
                    session, "create-web-view", [this](WebKitAutomationSession*) {
                        return m_hosts.empty() ? nullptr : m_hosts.front()->web_view();
                    });
            });
    }

    // The system's request to quit (a session ending, an interrupt) goes through the application.
    for (int signal : {SIGTERM, SIGINT})
        m_sources.push_back(g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                auto* owner = static_cast<platform*>(self);
                if (owner->m_app_events)
                    owner->m_app_events->did_request_exit();
                return G_SOURCE_CONTINUE;
            },
            this));
    return {};
}

result<backend::window_parts> platform::create_window(const backend::window_options& options,
                                                      backend::window_events& window_events,
                                                      backend::webview_events& webview_events) {
    if (!m_web_context)
        return fail("the GTK platform is not attached to an application");
    auto host = window_host::open(*this, options, window_events, webview_events);
    if (!host)
        return std::unexpected(host.error());
    if (m_menu)
        (*host)->set_menu(*m_menu);
    m_hosts.push_back(*host);
    return window_host::parts_of(std::move(*host));
}

bool platform::has_item(predefined_item item) const {
    return look_of(item).has_value();
}

result<std::unique_ptr<backend::menu_bar>> platform::install_menu(const backend::menu_node& root) {
    m_menu = root;
    for (const auto& host : m_hosts)
        host->set_menu(root);
    return std::make_unique<menu_bar_impl>(*this);
}

std::vector<rectangle> platform::monitors() {
    std::vector<rectangle> out;
    GdkDisplay* display = gdk_display_get_default();
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int n = 0; n < count; ++n) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, n), &area);
        out.push_back({area.x, area.y, area.width, area.height});
    }
    return out;
}

result<void> platform::open_url(const std::string& url) {
    return gtk::open_url(url);
}

result<void> platform::reveal(const std::filesystem::path& path) {
    reveal_file(path);
    return {};
}

std::filesystem::path platform::downloads_dir() {
    // GLib reads user-dirs.dirs once per process, under its own lock.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    return backend::default_downloads_dir();
}

std::vector<monitor_info> platform::describe_monitors() {
    std::vector<monitor_info> out;
    GdkDisplay* display = gdk_display_get_default();
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int n = 0; n < count; ++n) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, n);
        GdkRectangle area{};
        GdkRectangle work{};
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        // X11 names a monitor by its output ("DP-1"); GDK reports that as the model.
        const char* model = gdk_monitor_get_model(monitor);
        out.push_back({
            .name = model ? std::optional<std::string>(model) : std::nullopt,
            .area = {area.x, area.y, area.width, area.height},
            .work_area = {work.x, work.y, work.width, work.height},
            .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
            .primary = gdk_monitor_is_primary(monitor) != FALSE,
        });
    }
    return out;
}

result<point> platform::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return fail("the desktop has no pointer");
    double x = 0;
    double y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    return point{x, y};
}

color_theme platform::theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return color_theme::light;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    std::string theme = owned(name);
    std::ranges::transform(theme, theme.begin(), [](unsigned char c) { return std::tolower(c); });
    // Dark variants are named "<theme>-dark" ("Adwaita-dark") or selected as "<theme>:dark".
    bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
    return dark ? color_theme::dark : color_theme::light;
}

std::optional<std::filesystem::path> platform::user_dir(user_directory kind) {
    // In the order of user_directory.
    constexpr GUserDirectory directories[] = {
        G_USER_DIRECTORY_DESKTOP,      G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_MUSIC,
        G_USER_DIRECTORY_PICTURES,     G_USER_DIRECTORY_PUBLIC_SHARE, G_USER_DIRECTORY_TEMPLATES,
        G_USER_DIRECTORY_VIDEOS,
    };
    // GLib reads user-dirs.dirs once per process, under its own lock.
    if (const char* folder = g_get_user_special_dir(directories[static_cast<std::size_t>(kind)]))
        return std::filesystem::path(folder);
    return std::nullopt;
}

void platform::update_menu_item(const backend::menu_node& item) {
    // Windows opened later build their bar from the tree as it stands.
    if (m_menu)
        apply_item_state(*m_menu, item);
    for (const auto& host : m_hosts)
        host->update_menu_item(item);
}

window_host* platform::find(std::string_view label) const {
    auto found =
        std::ranges::find_if(m_hosts, [&](const auto& host) { return host->label() == label; });
    return found == m_hosts.end() ? nullptr : found->get();
}

GtkWindow* platform::gtk_window(std::string_view label) const {
    auto* host = find(label);
    return host ? host->gtk_window() : nullptr;
}

WebKitWebView* platform::web_view(std::string_view label) const {
    auto* host = find(label);
    return host ? host->web_view() : nullptr;
}

void platform::did_close(window_host& host) {
    auto found = std::ranges::find_if(m_hosts, [&](const auto& h) { return h.get() == &host; });
    if (found == m_hosts.end())
        return;
    auto closed = std::move(*found);
    m_hosts.erase(found);
    if (m_popup_window == closed->label())
        drop_popup();
    if (!m_loop)
        return; // outside the loop no callback of the window can be running
    m_retired.push_back(std::move(closed));
    if (m_retire_source == 0)
        m_retire_source = g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                auto* owner = static_cast<platform*>(self);
                owner->m_retire_source = 0;
                owner->destroy_retired();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
}

void platform::destroy_retired() {
    if (m_retire_source != 0) {
        g_source_remove(m_retire_source);
        m_retire_source = 0;
    }
    auto retired = std::move(m_retired);
    retired.clear();
}

void platform::did_choose_menu_entry(std::uint64_t key, const std::string& window_label) {
    if (m_app_events)
        m_app_events->did_activate_menu_item(key, window_label);
}

void platform::show_about(const std::optional<std::string>& name, GtkWindow* parent) {
    if (m_about) {
        gtk_window_present(GTK_WINDOW(m_about));
        return;
    }
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    gtk_about_dialog_set_program_name(about, name.value_or(m_app_name).c_str());
    if (m_context) {
        gtk_about_dialog_set_version(about, m_context->version_text().c_str());
        if (!m_context->package.description.empty())
            gtk_about_dialog_set_comments(about, m_context->package.description.c_str());
    }
    if (m_icon)
        gtk_about_dialog_set_logo(about, m_icon.get());
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
    m_about = GTK_WIDGET(about);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<platform*>(self)->m_about = nullptr;
                     }),
                     this);
    gtk_widget_show(m_about);
}

void platform::set_badge(std::optional<std::int64_t> count) {
    if (m_badge)
        m_badge->set_count(count.value_or(0));
}

bool platform::on_main_thread() const {
    return m_main.on_main_thread();
}

bool platform::post(std::move_only_function<void()> task) {
    std::lock_guard guard(m_queue_mutex);
    if (m_ended)
        return false;
    if (!m_started) {
        m_held.push_back(std::move(task));
        return true;
    }
    return m_main.post(std::move(task));
}

void platform::begin(std::move_only_function<void()> on_ready) {
    guarded("the loop's start", [&] { on_ready(); });
    {
        std::lock_guard guard(m_queue_mutex);
        m_started = true;
        for (auto& task : m_held)
            m_main.post(std::move(task));
        m_held.clear();
    }
    if (m_quit_requested)
        g_main_loop_quit(m_loop);
}

void platform::run(std::move_only_function<void()> on_ready) {
    m_loop = g_main_loop_new(nullptr, FALSE);
    // Before anything else the loop has queued: the posted tasks wait for on_ready.
    struct start {
        platform* owner;
        std::move_only_function<void()> on_ready;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<start*>(data);
            s->owner->begin(std::move(s->on_ready));
            return G_SOURCE_REMOVE;
        },
        new start{this, std::move(on_ready)},
        [](gpointer data) { delete static_cast<start*>(data); });
    g_source_attach(source, nullptr);
    g_main_loop_run(m_loop);
    if (!g_source_is_destroyed(source))
        g_source_destroy(source);
    g_source_unref(source);

    std::vector<std::move_only_function<void()>> dropped;
    {
        std::lock_guard guard(m_queue_mutex);
        m_ended = true;
        dropped.swap(m_held);
    }
    m_main.close();
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
    destroy_retired();
}

void platform::quit() {
    m_quit_requested = true;
    if (m_loop)
        g_main_loop_quit(m_loop);
}

result<void> platform::restart() {
    return execute_program(m_args);
}

void platform::exit_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

result<std::shared_ptr<platform>> make_platform(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // GTK takes its own options out of the vector it is given; ours stays whole for restarts.
    std::vector<char*> gtk_args;
    for (auto& arg : args)
        gtk_args.push_back(arg.data());
    gtk_args.push_back(nullptr);
    int gtk_argc = argc;
    char** gtk_argv = gtk_args.data();
    if (!gtk_init_check(&gtk_argc, &gtk_argv))
        return fail("GTK cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
    launch_info launch;
    bool automated = false;
    for (int n = 0; n < gtk_argc; ++n) {
        if (n > 0 && gtk_argv[n] == automation_flag)
            automated = true;
        else
            launch.args.emplace_back(gtk_argv[n]);
    }
    launch.cwd = owned(g_get_current_dir());
    return std::make_shared<platform>(std::move(args), std::move(launch),
                                      automated ? automation::on : automation::off);
}

// --- Page-made menus and tray icons ---

result<void> platform::set_window_menu(std::string_view label,
                                       const std::optional<backend::menu_node>& menu) {
    auto* host = find(label);
    if (!host)
        return fail("window " + std::string(label) + " is closed");
    host->set_page_menu(menu);
    return {};
}

void platform::drop_popup() {
    if (m_popup)
        gtk_widget_destroy(m_popup->widget());
    m_popup.reset();
    m_popup_window.clear();
}

result<void> platform::popup_menu(std::string_view label, const backend::menu_node& menu,
                                  std::optional<backend::menu_position> position) {
    auto* host = find(label);
    if (!host)
        return fail("window " + std::string(label) + " is closed");
    GtkWidget* view = GTK_WIDGET(host->web_view());
    GdkWindow* surface = gtk_widget_get_window(view);
    if (!surface || !gtk_widget_get_mapped(view))
        return fail("window " + std::string(label) + " is not shown");
    drop_popup();
    std::string window(label);
    m_popup = std::make_unique<menu_bar_widget>(
        menu, m_app_name,
        [this, window](const backend::menu_node& entry) {
            if (entry.type == backend::menu_node::kind::predefined &&
                entry.predefined == predefined_item::about)
                show_about(entry.about_name, gtk_window(window));
            did_choose_menu_entry(entry.key, window);
        },
        menu_shell::popup);
    m_popup_window = window;
    GtkMenu* shown = GTK_MENU(m_popup->widget());
    gtk_widget_show_all(GTK_WIDGET(shown));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
    GtkAllocation area{};
    gtk_widget_get_allocation(view, &area);
    GdkRectangle at{area.x, area.y, 1, 1};
    if (position) {
        // Physical pixels from the page's corner; GTK places in logical ones.
        int scale = std::max(1, gtk_widget_get_scale_factor(view));
        at.x += position->x / scale;
        at.y += position->y / scale;
    } else if (pointer) {
        gdk_window_get_device_position(surface, pointer, &at.x, &at.y, nullptr);
    }
    // A page's call is no input event of GTK's: the menu gets a press of its own to go with,
    // which GTK asks for to grab the pointer.
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(surface));
    press->button.time = GDK_CURRENT_TIME;
    press->button.button = 3;
    if (pointer)
        gdk_event_set_device(press, pointer);
    gtk_menu_popup_at_rect(shown, surface, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           press);
    gdk_event_free(press);
    return {};
}

void platform::create_tray(backend::tray_state state, backend::tray_created done) {
    find_status_notifier_host([this, alive = std::weak_ptr<bool>(m_alive), state = std::move(state),
                               done = std::move(done)](result<void> found) mutable {
        if (alive.expired()) {
            done(fail("the application has ended"));
            return;
        }
        if (!found) {
            done(std::unexpected(found.error()));
            return;
        }
        std::shared_ptr<const util::rgba_image> fallback;
        if (m_context && m_context->default_window_icon.width > 0) {
            const auto& icon = m_context->default_window_icon;
            auto copy = util::make_rgba_image(icon.width, icon.height,
                                              util::bytes(icon.rgba.begin(), icon.rgba.end()));
            if (copy)
                fallback = std::make_shared<const util::rgba_image>(std::move(*copy));
        }
        std::string window = state.window_label;
        tray_icon::settings how{
            .indicator_id = (m_context ? m_context->config.identifier + "_" : std::string()) +
                            state.id,
            .app_name = m_app_name,
            .fallback_icon = std::move(fallback),
            .chosen = [this, window](const backend::menu_node& entry) {
                did_choose_menu_entry(entry.key, window);
            }};
        auto made = tray_icon::create(std::move(how), state);
        if (!made) {
            done(std::unexpected(made.error()));
            return;
        }
        done(std::unique_ptr<backend::tray>(std::move(*made)));
    });
}

} // namespace desk::gtk
