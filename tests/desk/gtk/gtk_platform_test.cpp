#include "app_session.hpp"
#include "desk/gtk/gtk_platform.hpp"
#include "http_site.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <variant>

// X11's headers define None, True and False as macros: they come last.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace desk::gtk {
namespace {

using nlohmann::json;
using testing::driver;
using testing::run_app;
using testing::test_context;
namespace fs = std::filesystem;

constexpr const char* index_url = "desk://localhost/index.html";

setup_hook open_main(std::move_only_function<void(window_builder&)> configure = {}) {
    return [configure = std::move(configure)](app& a) mutable -> result<void> {
        window_builder b("main", "index.html");
        b.title("Main");
        if (configure)
            configure(b);
        auto w = b.build(a);
        if (!w)
            return std::unexpected(w.error());
        return {};
    };
}

TEST(gtk_loop, tasks_posted_before_the_loop_wait_for_its_start_and_none_run_after_its_end) {
    testing::ensure_display();
    auto made = make_platform(1, std::array{const_cast<char*>("desk-test")}.data());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    auto& p = **made;
    std::vector<std::string> order;
    auto unrun = std::make_shared<int>(0);
    EXPECT_TRUE(p.post([&] { order.push_back("posted before"); }));
    p.run([&] {
        order.push_back("ready");
        p.post([&] {
            order.push_back("posted in ready");
            p.post([unrun] { ADD_FAILURE() << "a task queued behind quit() ran"; });
            p.quit();
        });
    });
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted before", "posted in ready"}));
    EXPECT_EQ(unrun.use_count(), 1) << "the task left in the queue is destroyed with the loop";
    EXPECT_FALSE(p.post([] {}));
}

TEST(gtk_app, window_main_shows_the_app_files_with_its_initialisation_scripts) {
    auto ctx = test_context({
        {"/index.html", "<!doctype html><script>window.seen = typeof window.__INIT__ === 'object'"
                        " ? window.__INIT__.n : 'missing';</script><iframe src='/frame'></iframe>"},
        {"/frame.html", "<script>parent.frame_seen = typeof window.__INIT__;</script>"},
        {"/docs/index.html", "docs"},
        {"/404.html", "not here"},
    });
    builder b;
    b.setup(open_main([](window_builder& w) {
        w.inner_size(1360, 860).min_inner_size(760, 520);
        w.initialization_script("window.__INIT__ = Object.freeze({ n: 7 });");
    }));
    run_app(std::move(b), std::move(ctx), [](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        EXPECT_EQ(d.evaluate("[window.seen, window.frame_seen]"), R"([7,"undefined"])");
        EXPECT_EQ(d.evaluate("fetch('/docs').then((r) => r.text())"), R"("docs")");
        EXPECT_EQ(d.evaluate("fetch('/nothing').then(async (r) => [r.status, await r.text()])"),
                  R"([404,"not here"])");
        d.on_main([&] {
            GtkWindow* window = d.platform().gtk_window("main");
            ASSERT_NE(window, nullptr);
            EXPECT_STREQ(gtk_window_get_title(window), "Main");
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
            // Launchers match the window to the entry "<identifier>.desktop" by its class.
            GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
            XClassHint hint{};
            ASSERT_NE(XGetClassHint(GDK_WINDOW_XDISPLAY(shown), GDK_WINDOW_XID(shown), &hint), 0);
            EXPECT_STREQ(hint.res_name, "org.example.desk-test");
            EXPECT_STREQ(hint.res_class, "org.example.desk-test");
            XFree(hint.res_name);
            XFree(hint.res_class);
        });
        EXPECT_TRUE(d.until([&] {
            int width = 0, height = 0;
            gtk_window_get_size(d.platform().gtk_window("main"), &width, &height);
            return width == 1360 && height == 860;
        }));
    });
}

TEST(gtk_app, page_calls_reach_the_core_and_events_reach_the_page) {
    std::atomic<int> handled = 0;
    builder b;
    b.setup(open_main());
    b.invoke_handler([&](app&, page_call& call) {
        ++handled;
        if (call.command != "echo")
            return false;
        call.answer.resolve(call.args);
        return true;
    });
    run_app(std::move(b), test_context({{"/index.html", "<!doctype html><p>app</p>"}}),
            [&](driver& d) {
                ASSERT_TRUE(d.loaded(index_url));
                const std::string rejected = ".catch((error) => ['rejected', error])";
                EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:app|name')"), R"("Test App")");
                EXPECT_EQ(d.evaluate(R"(__DESK__.invoke('echo', { a: [1, 'é"'] }))"),
                          R"({"a":[1,"é\""]})");
                EXPECT_EQ(d.evaluate("__DESK__.invoke('nope')" + rejected),
                          R"(["rejected","Command nope not found"])");
                EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:app|version')" + rejected),
                          R"(["rejected","Command plugin:app|version not allowed by ACL"])");

                EXPECT_EQ(
                    d.evaluate("__DESK__.listen('ping', (p) => { (window.pings ||= [])"
                               ".push(p); window.got?.(); }).then((stop) => { window.stop = stop; "
                               "return typeof stop; })"),
                    R"("function")");
                ASSERT_TRUE(d.app().emit("ping", json{{"n", 1}, {"text", "</script>"}}));
                // Either the event is there already or the promise waits for it. (Objects come
                // back from the page with their members in no fixed order.)
                EXPECT_EQ(json::parse(d.evaluate("window.pings ?? new Promise((resolve) => {"
                                                 " window.got = () => resolve(window.pings); })")),
                          json::parse(R"([{"n":1,"text":"</script>"}])"));
                EXPECT_EQ(d.evaluate("window.stop()"), "null");
                ASSERT_TRUE(d.app().emit("ping", json{{"n", 2}}));
                EXPECT_EQ(d.evaluate("__DESK__.invoke('echo', {}).then(() => window.pings.length)"),
                          "1");
            });
    EXPECT_EQ(handled, 3); // echo, nope, echo: the framework's commands never reach the handler
}

TEST(gtk_app, a_page_of_another_origin_is_refused_before_any_handler) {
    testing::http_site site;
    site.page("/remote.html", "<!doctype html><p>remote</p>");
    site.start();
    std::atomic<int> handled = 0;
    builder b;
    b.setup(open_main());
    b.invoke_handler([&](app&, page_call& call) {
        ++handled;
        call.answer.resolve("handled");
        return true;
    });
    run_app(std::move(b), test_context({{"/index.html", "<p>app</p>"}}), [&](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        ASSERT_TRUE(d.app().get_window("main")->webview().navigate(site.origin() + "/remote.html"));
        ASSERT_TRUE(d.loaded(site.origin() + "/remote.html"));
        const std::string rejected = ".catch((error) => ['rejected', error])";
        EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:app|name')" + rejected),
                  R"(["rejected","Command plugin:app|name not allowed by ACL"])");
        EXPECT_EQ(d.evaluate("__DESK__.invoke('anything', {})" + rejected),
                  R"(["rejected","Command anything not allowed by ACL"])");
    });
    EXPECT_EQ(handled, 0);
}

TEST(gtk_app, navigation_new_window_page_load_and_download_hooks_see_what_the_page_does) {
    testing::http_site site;
    site.server().Get("/notes.txt", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
        response.set_content("some notes", "text/plain");
    });
    site.start();
    fs::path folder = fs::temp_directory_path() / ("desk-platform-" + std::to_string(getpid()));
    fs::create_directories(folder);

    // Written on the main thread by the hooks, read there by the driver.
    std::vector<std::string> navigations, new_windows, loads, downloads;
    builder b;
    b.setup(open_main([&](window_builder& w) {
        w.on_navigation([&](const webview&, const navigation_request& request) {
            navigations.push_back(request.url);
            return !request.url.ends_with("/refused.html");
        });
        w.on_new_window([&](const webview&, const new_window_request& request) {
            new_windows.push_back(request.url);
        });
        w.on_page_load([&](const webview&, std::string_view url, page_load_event event) {
            loads.push_back((event == page_load_event::started ? "started " : "finished ") +
                            std::string(url));
        });
        w.on_download([&](const webview&, download_event& event) {
            if (auto* requested = std::get_if<download_requested>(&event)) {
                downloads.push_back("requested " + requested->url + " to " +
                                    requested->destination.filename().string());
                requested->destination = folder / "saved.txt";
            } else {
                const auto& finished = std::get<download_finished>(event);
                downloads.push_back(std::string(finished.success ? "saved " : "failed ") +
                                    finished.path.value_or("?").string());
            }
            return true;
        });
    }));
    std::string page = "<!doctype html><a id=blank target=_blank href='/popup.html'>x</a>"
                       "<a id=get href='" +
                       site.origin() + "/notes.txt'>get</a>";
    run_app(std::move(b), test_context({{"/index.html", page}}), [&](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        guint toplevels = d.on_main([] { return g_list_length(gtk_window_list_toplevels()); });
        d.evaluate("location.href = '/refused.html'");
        d.evaluate("document.getElementById('blank').click()");
        ASSERT_TRUE(d.until([&] { return !new_windows.empty(); }));
        d.evaluate("document.getElementById('get').click()");
        ASSERT_TRUE(d.until([&] { return downloads.size() == 2 && loads.size() == 4; }));
        d.on_main([&] {
            EXPECT_EQ(navigations,
                      (std::vector<std::string>{index_url, "desk://localhost/refused.html",
                                                site.origin() + "/notes.txt"}));
            EXPECT_EQ(new_windows, std::vector<std::string>{"desk://localhost/popup.html"});
            // The load that turns into a download starts at its address and, as it never
            // replaces the page, finishes at the page's own.
            const std::string finished = std::string("finished ") + index_url;
            EXPECT_EQ(loads, (std::vector<std::string>{
                                 std::string("started ") + index_url, finished,
                                 "started " + site.origin() + "/notes.txt", finished}));
            EXPECT_EQ(downloads, (std::vector<std::string>{
                                     "requested " + site.origin() + "/notes.txt to notes.txt",
                                     "saved " + (folder / "saved.txt").string()}));
            EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels);
        });
    });
    std::ifstream saved(folder / "saved.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "some notes");
    fs::remove_all(folder);
}

// The window manager's close button, as GTK delivers it.
void request_close(GtkWindow* window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::string describe(const run_event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, close_requested_event>)
                return "close requested " + e.label;
            else if constexpr (std::is_same_v<T, window_destroyed_event>)
                return "destroyed " + e.label;
            else if constexpr (std::is_same_v<T, exit_requested_event>)
                return "exit requested";
            else if constexpr (std::is_same_v<T, exit_event>)
                return "exit";
            else if constexpr (std::is_same_v<T, ready_event>)
                return "ready";
            else
                return "reopen";
        },
        event);
}

TEST(gtk_app, the_close_button_asks_the_run_event_handler_and_the_last_window_ends_the_app) {
    std::vector<std::string> events;
    bool keep_open = true;
    builder b;
    b.setup(open_main());
    int code = run_app(
        std::move(b), test_context({{"/index.html", "<p>app</p>"}}),
        [&](driver& d) {
            ASSERT_TRUE(d.loaded(index_url));
            d.on_main([&] { request_close(d.platform().gtk_window("main")); });
            EXPECT_TRUE(d.on_main([&] {
                return gtk_widget_get_visible(GTK_WIDGET(d.platform().gtk_window("main")));
            }));
            d.on_main([&] {
                keep_open = false;
                request_close(d.platform().gtk_window("main"));
            });
        },
        [&](app&, run_event& event) {
            events.push_back(describe(event));
            if (auto* close = std::get_if<close_requested_event>(&event); close && keep_open)
                close->prevent_close();
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events,
              (std::vector<std::string>{"ready", "close requested main", "close requested main",
                                        "destroyed main", "exit requested", "exit"}));
}

TEST(gtk_app, the_system_request_to_quit_ends_the_loop_in_order) {
    std::vector<std::string> events;
    builder b;
    b.setup(open_main());
    int code = run_app(
        std::move(b), test_context({{"/index.html", "<p>app</p>"}}),
        [&](driver& d) {
            ASSERT_TRUE(d.loaded(index_url));
            kill(getpid(), SIGTERM);
            // The loop ends; nothing more of the driver's can run.
            while (d.app().get_window("main"))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        [&](app&, run_event& event) { events.push_back(describe(event)); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested", "exit"}));
}

TEST(gtk_app, window_operations_reach_the_window_and_the_web_view) {
    testing::ensure_window_manager();
    builder b;
    b.setup(open_main());
    run_app(std::move(b),
            test_context({{"/index.html", "<!doctype html><input id=field value='some text'>"}}),
            [&](driver& d) {
                ASSERT_TRUE(d.loaded(index_url));
                auto w = *d.app().get_window("main");
                auto state = [&] { return w.state().value_or(backend::window_state{}); };
                ASSERT_TRUE(w.set_fullscreen(true));
                EXPECT_TRUE(d.until([&] { return state().fullscreen; }));
                ASSERT_TRUE(w.set_fullscreen(false));
                EXPECT_TRUE(d.until([&] { return !state().fullscreen; }));
                ASSERT_TRUE(w.minimize());
                EXPECT_TRUE(d.until([&] { return state().minimized; }));
                ASSERT_TRUE(w.unminimize());
                ASSERT_TRUE(w.focus());
                EXPECT_TRUE(d.until([&] { return !state().minimized && state().focused; }));
                ASSERT_TRUE(w.hide());
                EXPECT_FALSE(state().visible);
                ASSERT_TRUE(w.show());
                EXPECT_TRUE(state().visible);
                EXPECT_TRUE(w.set_badge_count(3)); // no dock listens: nothing fails

                auto view = w.webview();
                ASSERT_TRUE(view.set_zoom(1.25));
                EXPECT_DOUBLE_EQ(d.on_main([&] {
                    return webkit_web_view_get_zoom_level(d.platform().web_view("main"));
                }),
                                 1.25);
                ASSERT_TRUE(view.evaluate_script("window.marked = 42"));
                EXPECT_EQ(d.evaluate("window.marked"), "42");
                d.evaluate("document.getElementById('field').focus()");
                ASSERT_TRUE(view.execute_editing_command(editing_command::select_all));
                EXPECT_EQ(d.evaluate("(() => { const f = document.getElementById('field');"
                                     " return [f.selectionStart, f.selectionEnd]; })()"),
                          "[0,9]");
            });
}

TEST(gtk_restart, runs_the_program_again_with_its_arguments) {
    testing::ensure_display();
    fs::path marker = fs::temp_directory_path() / ("desk-restart-" + std::to_string(getpid()));
    fs::remove(marker);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=gtk_restart.program";
    char* argv[] = {self.data(), filter.data(), nullptr};
    g_setenv("DESK_RESTART_MARKER", marker.c_str(), TRUE);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                              nullptr, nullptr, &pid, nullptr));
    g_unsetenv("DESK_RESTART_MARKER");
    int status = -1;
    for (int n = 0; n < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << "the program did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream lines(marker);
    std::vector<std::string> runs;
    for (std::string line; std::getline(lines, line);)
        runs.push_back(line);
    // The same process, executed again with the arguments the platform was made with.
    EXPECT_EQ(runs, (std::vector<std::string>{
                        self + " " + filter + " ",
                        "desk_gtk_tests --gtest_filter=gtk_restart.program --run-again-with-this ",
                    }));
    fs::remove(marker);
}

// The program side of the restart test above: runs only when that test starts this executable.
TEST(gtk_restart, program) {
    const char* marker = std::getenv("DESK_RESTART_MARKER");
    if (!marker)
        GTEST_SKIP() << "started by gtk_restart.runs_the_program_again_with_its_arguments";
    std::vector<std::string> args{"desk_gtk_tests", "--gtest_filter=gtk_restart.program",
                                  "--run-again-with-this"};
    builder b;
    b.setup([marker = std::string(marker)](app& a) -> result<void> {
        bool first = !fs::exists(marker);
        std::ifstream cmdline("/proc/self/cmdline");
        std::string line(std::istreambuf_iterator<char>(cmdline), {});
        std::ranges::replace(line, '\0', ' ');
        std::ofstream(marker, std::ios::app) << line << "\n";
        if (first)
            a.request_restart();
        else
            a.exit(0);
        return {};
    });
    run_app(
        std::move(b), test_context({}), [](driver&) {}, {}, args);
}

} // namespace
} // namespace desk::gtk
