// The window, webview and path groups in a real window, asked from the page.

#include "app_session.hpp"
#include "http_site.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desk::gtk {
namespace {

using nlohmann::json;
using testing::driver;
using testing::run_app;
using testing::test_context;

// The address open_main's window loads; each test waits on d.loaded(index_url) before asking the
// page anything.
constexpr const char* index_url = "desk://localhost/index.html";

// Builds "plugin:<group>|<command>" keys: 28 window commands, 4 webview commands and 8 path
// commands, 40 in all. They go to test_context, and the last test relies on this exact order
// because it matches each refusal against the key at the same index.
std::vector<std::string> group_keys() {
    std::vector<std::string> keys;
    for (const char* command :
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"})
        keys.push_back(std::string("plugin:window|") + command);
    for (const char* command :
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"})
        keys.push_back(std::string("plugin:webview|") + command);
    for (const char* command : {"basename", "dirname", "extname", "is_absolute", "join",
                                "normalize", "resolve", "resolve_directory"})
        keys.push_back(std::string("plugin:path|") + command);
    return keys;
}

// Wraps test_context with the group keys and sets config.devtools; the tests pass true or false to
// decide whether internal_toggle_devtools may open the inspector.
context group_context(std::map<std::string, std::string> files, std::optional<bool> devtools) {
    auto ctx = test_context(std::move(files), group_keys());
    ctx.config.devtools = devtools;
    return ctx;
}

// The setup hook opens a window named "main" showing index.html, titled "Main", with a 900 x 700
// inner size. The first test checks exactly these values. A failed build returns the builder's
// error instead of an empty success.
setup_hook open_main() {
    return [](app& a) -> result<void> {
        auto w = window_builder("main", "index.html").title("Main").inner_size(900, 700).build(a);
        if (!w)
            return std::unexpected(w.error());
        return {};
    };
}

// The page's call, as the page sees its outcome: the value's JSON, or "rejected: <error>".
std::string invoke(driver& d, const std::string& command, const json& args = json::object()) {
    // The promise settles to a string either way, so evaluate() always returns a JSON string
    // literal. For example, join answers "\"/a/c\"" and a rejection answers "\"rejected: ...\"".
    return d.evaluate("__DESK__.invoke(" + json(command).dump() + ", " + args.dump() +
                      ").then((v) => JSON.stringify(v), (e) => 'rejected: ' + e)");
}

// The JSON text a string answer of evaluate() carries.
json answer(driver& d, const std::string& command, const json& args = json::object()) {
    // Parses twice: the outer parse takes the JSON string literal that evaluate returns, and the
    // inner parse reads the value's own JSON inside it. A rejected call gives text that is not
    // JSON, so the inner parse throws.
    return json::parse(json::parse(invoke(d, command, args)).get<std::string>());
}

// The {position, size} shape used both for a monitor and for its work_area.
json area(int x, int y, int width, int height) {
    return json{{"position", {{"x", x}, {"y", y}}},
                {"size", {{"width", width}, {"height", height}}}};
}

TEST(gtk_window_commands, sizes_positions_and_monitors_match_the_window_and_the_screen) {
    // A window manager is needed so the window gets a frame; the wait below requires the frame to
    // be taller than the inner size.
    testing::ensure_window_manager();
    builder b;
    b.setup(open_main());
    run_app(
        std::move(b), group_context({{"/index.html", "<!doctype html><p>app</p>"}}, false),
        [](driver& d) {
            ASSERT_TRUE(d.loaded(index_url));
            // What GTK and GDK say about the window, once the window manager has framed it.
            struct seen {
                int width, height, x, y;
                GdkRectangle frame;
                GtkAllocation view;
                std::string monitor;
                GdkRectangle work;
            };
            seen gtk{};
            // Polled because the window manager frames and sizes the window asynchronously; every
            // read is repeated until the size is 900 x 700 and decorations have been added.
            ASSERT_TRUE(d.until([&] {
                GtkWindow* window = d.platform().gtk_window("main");
                GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
                gtk_window_get_size(window, &gtk.width, &gtk.height);
                gdk_window_get_origin(surface, &gtk.x, &gtk.y);
                gdk_window_get_frame_extents(surface, &gtk.frame);
                gtk_widget_get_allocation(GTK_WIDGET(d.platform().web_view("main")), &gtk.view);
                // Monitor 0 is the only one on the Xvfb display.
                GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
                const char* model = gdk_monitor_get_model(monitor);
                // A monitor without a model reports an empty string here, which becomes a null
                // name at 614.
                gtk.monitor = model ? model : "";
                gdk_monitor_get_workarea(monitor, &gtk.work);
                return gtk.width == 900 && gtk.height == 700 && gtk.frame.height > gtk.height;
            }));
            EXPECT_EQ(answer(d, "plugin:window|inner_size"),
                      (json{{"width", 900}, {"height", 700}}));
            EXPECT_EQ(answer(d, "plugin:window|inner_position"),
                      (json{{"x", gtk.x}, {"y", gtk.y}}));
            EXPECT_EQ(answer(d, "plugin:window|outer_size"),
                      (json{{"width", gtk.frame.width}, {"height", gtk.frame.height}}));
            EXPECT_EQ(answer(d, "plugin:window|outer_position"),
                      (json{{"x", gtk.frame.x}, {"y", gtk.frame.y}}));
            EXPECT_EQ(answer(d, "plugin:window|scale_factor"), 1);
            EXPECT_EQ(answer(d, "plugin:window|title"), "Main");
            EXPECT_EQ(answer(d, "plugin:webview|webview_size"),
                      (json{{"width", gtk.view.width}, {"height", gtk.view.height}}));
            EXPECT_EQ(answer(d, "plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
            EXPECT_EQ(answer(d, "plugin:window|get_all_windows"), json::array({"main"}));

            // Xvfb's one screen of 1600 x 1000.
            json screen = area(0, 0, 1600, 1000);
            screen["name"] = gtk.monitor.empty() ? json(nullptr) : json(gtk.monitor);
            screen["work_area"] = area(gtk.work.x, gtk.work.y, gtk.work.width, gtk.work.height);
            screen["scale_factor"] = 1;
            EXPECT_EQ(answer(d, "plugin:window|available_monitors"), json::array({screen}));
            EXPECT_EQ(answer(d, "plugin:window|primary_monitor"), screen);
            EXPECT_EQ(answer(d, "plugin:window|current_monitor"), screen);
            // The monitor covers x 0..1599 and y 0..999, so (1599, 999) is its last pixel and
            // (1600, 0) lies outside it, which gives null.
            EXPECT_EQ(answer(d, "plugin:window|monitor_from_point", {{"x", 1599}, {"y", 999}}),
                      screen);
            EXPECT_EQ(answer(d, "plugin:window|monitor_from_point", {{"x", 1600}, {"y", 0}}),
                      nullptr);
            // The members arrive in the order the framework writes them.
            EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:window|primary_monitor')"
                                 ".then((m) => Object.keys(m).join())"),
                      R"("name,position,size,work_area,scale_factor")");

            // Runs on the GTK main thread. The sync makes the X server apply the warp before the
            // page asks for the cursor position.
            d.on_main([] {
                GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
                gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), 321, 123);
                gdk_display_sync(gdk_display_get_default());
            });
            EXPECT_EQ(answer(d, "plugin:window|cursor_position"), (json{{"x", 321}, {"y", 123}}));

            // The default theme is light; setting prefer-dark flips the answer, and the setting is
            // restored afterwards because GTK settings belong to the whole process.
            EXPECT_EQ(answer(d, "plugin:window|theme"), "light");
            d.on_main([] {
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                             nullptr);
            });
            EXPECT_EQ(answer(d, "plugin:window|theme"), "dark");
            d.on_main([] {
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
                             nullptr);
            });

            EXPECT_EQ(answer(d, "plugin:window|is_visible"), true);
            EXPECT_EQ(answer(d, "plugin:window|is_resizable"), true);
            EXPECT_EQ(answer(d, "plugin:window|is_decorated"), true);
            EXPECT_EQ(answer(d, "plugin:window|is_maximized"), false);
            // The toggle answers null at once, while the maximize itself arrives later from the
            // window manager, hence the wait.
            EXPECT_EQ(answer(d, "plugin:window|internal_toggle_maximize"), nullptr);
            EXPECT_TRUE(
                d.until([&] { return gtk_window_is_maximized(d.platform().gtk_window("main")); }));
            EXPECT_EQ(answer(d, "plugin:window|is_maximized"), true);
            EXPECT_EQ(answer(d, "plugin:window|internal_toggle_maximize"), nullptr);
            EXPECT_TRUE(
                d.until([&] { return !gtk_window_is_maximized(d.platform().gtk_window("main")); }));
            EXPECT_EQ(invoke(d, "plugin:window|activity_name"),
                      R"("rejected: plugin:window|activity_name is not supported on Linux")");
            // The path is joined and normalised: "/a" plus "b/../c" gives "/a/c", double-encoded
            // by invoke.
            EXPECT_EQ(invoke(d, "plugin:path|join", {{"paths", {"/a", "b/../c"}}}),
                      R"("\"/a/c\"")");
        });
}

// The inspector has a web view only while it is shown, so this tells open from closed. on_main
// returns the lambda's value from the main thread.
bool devtools_open(driver& d) {
    return d.on_main([&] {
        WebKitWebInspector* inspector =
            webkit_web_view_get_inspector(d.platform().web_view("main"));
        return webkit_web_inspector_get_web_view(inspector) != nullptr;
    });
}

// With devtools enabled, each toggle answers null and the inspector opens or closes
// asynchronously.
TEST(gtk_window_commands, the_developer_tools_open_and_close_where_they_are_enabled) {
    builder b;
    b.setup(open_main());
    run_app(std::move(b), group_context({{"/index.html", "<p>app</p>"}}, true), [](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        EXPECT_FALSE(devtools_open(d));
        EXPECT_EQ(invoke(d, "plugin:webview|internal_toggle_devtools"), R"("null")");
        EXPECT_TRUE(d.until([&] { return devtools_open(d); }));
        EXPECT_EQ(invoke(d, "plugin:webview|internal_toggle_devtools"), R"("null")");
        EXPECT_TRUE(d.until([&] { return !devtools_open(d); }));
    });
}

// With devtools turned off, the call is rejected and the view's developer-extras setting stays
// false, so the inspector cannot be opened through WebKit either.
TEST(gtk_window_commands, turned_off_developer_tools_answer_an_error_and_stay_closed) {
    builder b;
    b.setup(open_main());
    run_app(std::move(b), group_context({{"/index.html", "<p>app</p>"}}, false), [](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        EXPECT_EQ(invoke(d, "plugin:webview|internal_toggle_devtools"),
                  R"("rejected: the developer tools are not enabled in this application")");
        EXPECT_FALSE(devtools_open(d));
        EXPECT_FALSE(d.on_main([&] {
            return webkit_settings_get_enable_developer_extras(
                webkit_web_view_get_settings(d.platform().web_view("main")));
        }));
    });
}

// A frame of another origin tries every route to the window's commands, then reports.
constexpr const char* foreign_frame = R"html(<!doctype html><script>
const log = {};
const attempt = (name, fn) => { try { fn(); log[name] = 'ran'; } catch (error) { log[name] = 'threw'; } };
const detail = (cmd) => `1\n{}\n${cmd}`;
const stamped = (cmd) => JSON.stringify(['desk://localhost', 'desk://localhost/index.html']) + '\n' + detail(cmd);
for (const cmd of ['plugin:window|internal_toggle_maximize', 'plugin:webview|internal_toggle_devtools']) {
  attempt('own_api ' + cmd, () => window.__DESK__.invoke(cmd, {}));
  attempt('top_api ' + cmd, () => top.__DESK__.invoke(cmd, {}));
  attempt('parent_event ' + cmd, () => parent.dispatchEvent(new CustomEvent('__desk_call', { detail: detail(cmd) })));
  attempt('own_handler ' + cmd, () => window.webkit.messageHandlers.desk.postMessage(stamped(cmd)));
  attempt('top_handler ' + cmd, () => top.webkit.messageHandlers.desk.postMessage(stamped(cmd)));
  window.dispatchEvent(new CustomEvent('__desk_call', { detail: detail(cmd) }));
}
parent.postMessage({ done: true, log }, '*');
</script>)html";

// The frame tries five routes for each of two commands and posts a log of which routes threw. Its
// final dispatch on its own window is not logged, but any effect it had would show in the checks
// below.
TEST(gtk_window_commands, a_foreign_frame_and_a_foreign_page_reach_none_of_the_commands) {
    testing::ensure_window_manager();
    testing::http_site site;
    site.page("/frame.html", foreign_frame);
    site.page("/page.html", "<!doctype html><p>elsewhere</p>");
    site.start();
    // The application page keeps the frame's log in window.frame_log when the frame's done message
    // arrives.
    std::string app_page = R"html(<!doctype html><body><script>
window.addEventListener('message', (event) => {
  if (event.data && event.data.done === true) window.frame_log = event.data.log;
});
</script><iframe src=")html" +
                           site.origin() + R"html(/frame.html"></iframe></body>)html";
    builder b;
    b.setup(open_main());
    run_app(std::move(b), group_context({{"/index.html", app_page}}, true), [&](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        // Uses the log if it has already come; otherwise it waits for the message. The setTimeout
        // lets the page's own listener store frame_log before the promise reads it.
        json log = json::parse(d.evaluate(
            "window.frame_log ?? new Promise((resolve) => window.addEventListener('message',"
            " () => setTimeout(() => resolve(window.frame_log), 0)))"));
        // Five routes times two commands gives ten entries.
        ASSERT_EQ(log.size(), 10u);
        for (const auto& [route, outcome] : log.items())
            EXPECT_EQ(outcome, "threw") << route;
        // Give a call that got through the time to act, then check that nothing did: the
        // application's own call, made after the frame's, is answered after them.
        EXPECT_EQ(answer(d, "plugin:window|is_maximized"), false);
        EXPECT_FALSE(devtools_open(d));
        EXPECT_FALSE(d.on_main([&] {
            return static_cast<bool>(gtk_window_is_maximized(d.platform().gtk_window("main")));
        }));

        // A page of another origin in the window itself is refused every command of the groups.
        ASSERT_TRUE(d.app().get_window("main")->webview().navigate(site.origin() + "/page.html"));
        ASSERT_TRUE(d.loaded(site.origin() + "/page.html"));
        // Promise.all keeps the input order, so refused[n] belongs to group_keys()[n]. A command
        // that resolved instead would show up as "<key> answered" and fail the comparison.
        json refused = json::parse(
            d.evaluate("Promise.all(" + json(group_keys()).dump() +
                       ".map((key) => __DESK__.invoke(key, {}).then(() => key + ' answered',"
                       " (error) => error)))"));
        ASSERT_EQ(refused.size(), group_keys().size());
        for (std::size_t n = 0; n < refused.size(); ++n)
            EXPECT_EQ(refused[n], "Command " + group_keys()[n] + " not allowed by ACL");
        // A refused toggle must also have left the inspector closed.
        EXPECT_FALSE(devtools_open(d));
    });
}

} // namespace
} // namespace desk::gtk
