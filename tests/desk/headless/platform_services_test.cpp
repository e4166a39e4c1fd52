/*
 * Checks the services the application offers besides pages: launch details, the order of built-in
 * and added plug-ins, URL opening, path revealing and monitors, the downloads folder, tasks queued
 * for the main thread, and the window hooks a plug-in receives. Each test starts a headless
 * harness, drives it from the test thread or a thread of its own, and reads back what the platform
 * recorded. window_watcher turns each hook into one journal line, so the order of hooks can be
 * compared as a single list.
 */
#include "desk/core/notification.hpp"
#include "fixture.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using desk_test::make_context;
using desk_test::open_main;

using desk_test::journal;

// Writes down every window hook it gets, with what the window reports at that moment.
class window_watcher final : public desk::plugin {
public:
    // Holds the journal by reference, so the journal must outlive every hook call.
    explicit window_watcher(journal& log)
        : m_log(log) {}
    std::string_view name() const override { return "watcher"; }
    // The resize comes before the line is written, which is why each "created" line and the first
    // "changed" line read 900x700.
    void did_create_window(desk::app& a, const desk::window& w) override {
        // Still inside the window's creation: a plug-in may change it before anyone sees it.
        (void)w.set_size(900, 700);
        add(a, "created", w);
    }
    void did_change_window(desk::app& a, const desk::window& w) override { add(a, "changed", w); }
    void will_destroy_window(desk::app& a, const desk::window& w) override {
        add(a, "destroying", w);
    }

private:
    // Adds geometry and state only when both can be read, writes " maximized" and " hidden" only
    // when they apply, and marks a hook that ran off the main thread. The expected lines therefore
    // also show each hook ran on the main thread.
    void add(desk::app& a, std::string what, const desk::window& w) {
        auto g = w.geometry();
        auto s = w.state();
        std::string line = what + " " + w.label();
        if (g && s)
            line += " " + std::to_string(g->x) + "," + std::to_string(g->y) + " " +
                    std::to_string(g->width) + "x" + std::to_string(g->height) +
                    (s->maximized ? " maximized" : "") + (s->visible ? "" : " hidden");
        if (!a.on_main_thread())
            line += " off main";
        m_log.add(std::move(line));
    }
    journal& m_log;
};

// The added plug-ins come after the nine built-in ones, in the order the builder was given them,
// and the launch arguments are kept as given, including the empty last one.
TEST(PlatformServices, LaunchPluginOrderAndRecordedServices) {
    desk::headless::harness h;
    h.platform().set_launch({{"/usr/bin/prog", "quorin:x", ""}, "/home/u"});
    auto b = desk::builder{};
    b.plugin(std::make_unique<desk::notification_plugin>())
        .plugin(std::make_unique<desk::updater_plugin>());
    auto started = h.start(std::move(b), make_context());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->launch().args, (std::vector<std::string>{"/usr/bin/prog", "quorin:x", ""}));
    EXPECT_EQ(started->launch().cwd, "/home/u");
    EXPECT_EQ(started->plugin_names(),
              (std::vector<std::string>{"event", "app", "window", "webview", "path", "resources", "image", "menu", "tray", "notification",
                                        "updater"}));

    // From a thread of its own, as the shell's tasks call them.
    std::thread([a = *started] {
        // These calls come from another thread. A URL containing a space is accepted as is, a
        // relative path cannot be revealed and an empty URL is refused, and only the accepted
        // requests appear in the platform's records.
        EXPECT_TRUE(a.open_url("https://example.com/a b"));
        EXPECT_TRUE(a.reveal_path("/tmp/file.txt"));
        EXPECT_FALSE(a.reveal_path("relative/file.txt"));
        EXPECT_FALSE(a.open_url(""));
        EXPECT_EQ(a.monitors(), (std::vector<desk::rectangle>{{0, 0, 1920, 1080}}));
    }).join();
    EXPECT_EQ(h.platform().opened_urls(), (std::vector<std::string>{"https://example.com/a b"}));
    EXPECT_EQ(h.platform().revealed_paths(), (std::vector<std::filesystem::path>{"/tmp/file.txt"}));
    EXPECT_EQ(h.stop(), 0);
    // After stop, the handle still exists, but open_url fails.
    EXPECT_FALSE(started->open_url("https://example.com/"));
}

TEST(PlatformServices, TheDownloadsFolderIsTheDesktopsElseDownloadsUnderHome) {
    // HOME is saved by hand and restored at the end because the rows change it directly.
    const std::optional<std::string> saved =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    const std::pair<std::optional<std::string>, std::filesystem::path> rows[] = {
        {"/home/someone", "/home/someone/Downloads"},
        {"", "Downloads"},
        {std::nullopt, "Downloads"},
    };
    desk::headless::harness h;
    auto started = h.start(desk::builder{}, make_context());
    ASSERT_TRUE(started) << started.error().message;
    // Until the platform has its own downloads folder, "Downloads" goes under HOME, and an empty
    // or unset HOME leaves the relative "Downloads".
    for (const auto& [home, expected] : rows) {
        if (home)
            ::setenv("HOME", home->c_str(), 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(started->downloads_dir(), expected) << home.value_or("<unset>");
    }
    h.platform().set_downloads_dir("/media/dl");
    EXPECT_EQ(started->downloads_dir(), "/media/dl");
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(h.stop(), 0);
}

// A task queued while the menu is built runs only once the loop starts, after setup. One queued
// from another thread also runs on the main thread, and after stop run_on_main_thread returns
// false without running its task.
TEST(PlatformServices, TasksQueuedForTheMainThreadRunAfterSetupAndNotAfterTheEnd) {
    desk::headless::harness h;
    journal log;
    auto add = [&](std::string line) { log.add(std::move(line)); };
    auto b = desk::builder{};
    b.menu([&](desk::app& a) -> desk::result<desk::menu> {
         // Queued during the build: waits for the loop.
         a.run_on_main_thread([&](desk::app& running) {
             add(running.on_main_thread() ? "queued in build, on main" : "off main");
         });
         return desk::menu::create({});
     }).setup([&](desk::app&) -> desk::result<void> {
        add("setup");
        return {};
    });
    auto started = h.start(std::move(b), make_context());
    ASSERT_TRUE(started);
    std::thread([&, a = *started] {
        EXPECT_TRUE(a.run_on_main_thread([&](desk::app& running) {
            add(running.on_main_thread() ? "queued by a thread, on main" : "off main");
        }));
    }).join();
    // flush lets both queued tasks run before the loop is stopped, so their lines are in the
    // journal.
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(h.stop(), 0);
    EXPECT_FALSE(started->run_on_main_thread([&](desk::app&) { add("after the end"); }));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"setup", "queued in build, on main",
                                                   "queued by a thread, on main"}));
}

TEST(WindowHooks, PluginsSeeCreationChangesAndTheEndOfEveryWindow) {
    desk::headless::harness h;
    journal log;
    auto b = desk::builder{};
    b.plugin(std::make_unique<window_watcher>(log)).setup(open_main());
    auto started = h.start(std::move(b), make_context());
    ASSERT_TRUE(started);
    // The plug-in's change during creation stands.
    EXPECT_EQ(h.platform().window("main")->geometry, (desk::window_geometry{0, 0, 900, 700}));

    // Each delivered change, and the hide requested through the application, yields one "changed"
    // hook carrying the state at that moment.
    ASSERT_TRUE(h.platform().deliver_geometry("main", {40, 30, 1000, 800}));
    auto maximized = h.platform().window("main")->state;
    maximized.maximized = true;
    ASSERT_TRUE(h.platform().deliver_state("main", maximized));
    ASSERT_TRUE(started->get_window("main")->hide());
    ASSERT_TRUE(h.platform().flush());

    // second also gets 900x700 from the watcher. Its close request ends it while main stays open,
    // and main is destroyed only when stop ends the loop.
    auto second = desk::window_builder("second", "index.html").build(*started);
    ASSERT_TRUE(second);
    ASSERT_TRUE(h.platform().flush());
    ASSERT_TRUE(h.platform().deliver_close_request("second"));
    EXPECT_EQ(h.stop(), 0);

    // The application is gone, and the watcher with it.
    auto lines = log.get();
    // The size set during creation is reported back by the platform like any other change.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "created main 0,0 900x700",
                         "changed main 0,0 900x700",
                         "changed main 40,30 1000x800",
                         "changed main 40,30 1000x800 maximized",
                         "changed main 40,30 1000x800 maximized hidden",
                         "created second 0,0 900x700",
                         "changed second 0,0 900x700",
                         "destroying second 0,0 900x700",
                         // Still open when the loop ended, and still able to answer.
                         "destroying main 40,30 1000x800 maximized hidden",
                     }));
}

} // namespace
