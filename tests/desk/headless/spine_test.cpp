/*
 * Checks the application's spine. It covers build order, a plug-in ending the process mid-build,
 * build failures, close, exit, restart and reopen, standard-error lines, notification actions, and
 * tasks on the application's clock and executor. The build order runs menu builder, plug-ins,
 * setup and then the ready event. recording_plugin notes each initialize call in a journal and may
 * ask the process to exit. stderr_file sends standard error to a temporary file so lines from
 * other threads can be read. Each test drives a headless harness and compares what the platform or
 * the journal recorded.
 */
#include "desk/core/notification.hpp"
#include "fixture.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using desk_test::make_context;
using desk_test::open_main;

using desk_test::journal;

// Logs "init <name>", with " off main" when initialize is not on the main thread. Given exit_with,
// it then calls exit_process with that code.
class recording_plugin : public desk::plugin {
public:
    recording_plugin(std::string name, journal& log, std::optional<int> exit_with = {})
        : m_name(std::move(name))
        , m_log(log)
        , m_exit_with(exit_with) {}
    std::string_view name() const override { return m_name; }
    desk::result<void> initialize(desk::app& a) override {
        m_log.add("init " + m_name + (a.on_main_thread() ? "" : " off main"));
        if (m_exit_with)
            a.exit_process(*m_exit_with);
        return {};
    }

private:
    std::string m_name;
    journal& m_log;
    std::optional<int> m_exit_with;
};

// A type managed only by the menu builder, so setup finding it shows the builder's state is shared
// with setup. Its field's value plays no part.
struct menu_state_marker {
    int zoom = 4;
};

TEST(Spine, BuildsInOrderAndRunsSetupOnceBeforeTheReadyEvent) {
    journal log;
    desk::headless::harness h;
    auto b = desk::builder{};
    b.plugin(std::make_unique<recording_plugin>("single-instance", log))
        .plugin(std::make_unique<recording_plugin>("deep-link", log))
        .plugin(std::make_unique<desk::notification_plugin>())
        .manage(std::string("builder state"))
        .menu([&](desk::app& a) -> desk::result<desk::menu> {
            // The menu builder already sees state given to the builder with manage, and it runs
            // before any plug-in's initialize.
            log.add("menu builder sees " + a.state<std::string>());
            auto sub = desk::submenu::create(
                "App", true, {desk::predefined_menu_item::create(desk::predefined_item::quit)});
            a.manage(menu_state_marker{});
            return desk::menu::create({*sub});
        })
        .setup([&](desk::app& a) -> desk::result<void> {
            // Setup sees both the state the menu builder added and the notification plug-in.
            log.add(std::string("setup") +
                    (a.try_state<menu_state_marker>() ? " finds menu state" : "") +
                    (a.try_plugin<desk::notification_plugin>() ? " and plug-ins" : ""));
            return open_main()(a);
        });
    auto started = h.start(std::move(b), make_context(), [&](desk::app&, desk::run_event& e) {
        if (std::holds_alternative<desk::ready_event>(e))
            log.add("ready event");
    });
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(log.get(),
              (std::vector<std::string>{"menu builder sees builder state", "init single-instance",
                                        "init deep-link", "setup finds menu state and plug-ins",
                                        "ready event"}));
    ASSERT_TRUE(h.platform().window("main"));
    EXPECT_EQ(h.platform().window("main")->options.url, "desk://localhost/index.html");
    ASSERT_TRUE(h.platform().menu());
    EXPECT_EQ(h.stop(), 0);
    // A normal stop executes no restart.
    EXPECT_EQ(h.platform().restarts(), 0);
}

TEST(Spine, PluginEndingTheProcessStopsTheBuildAfterIt) {
    journal log;
    desk::headless::harness h;
    auto b = desk::builder{};
    // The first plug-in asks to exit with 0 during initialize. The second plug-in and setup never
    // run, start fails, and exit code 0 is recorded once.
    b.plugin(std::make_unique<recording_plugin>("single-instance", log, 0))
        .plugin(std::make_unique<recording_plugin>("deep-link", log))
        .setup([&](desk::app&) -> desk::result<void> {
            log.add("setup");
            return {};
        });
    auto started = h.start(std::move(b), make_context());
    ASSERT_FALSE(started);
    EXPECT_EQ(h.platform().process_exits(), (std::vector<int>{0}));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"init single-instance"}));
}

TEST(Spine, BuildFailsWithTheMenuBuildersError) {
    desk::headless::harness h;
    auto b = desk::builder{};
    b.menu([](desk::app&) -> desk::result<desk::menu> {
        // An accelerator with an unknown modifier makes menu_item::create fail, and the menu
        // builder's error becomes start's error message.
        auto item = desk::menu_item::create("x", "X", true, "Hyper+X");
        if (!item)
            return std::unexpected(item.error());
        return desk::menu::create({});
    });
    auto started = h.start(std::move(b), make_context());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("invalid accelerator `Hyper+X`"), std::string::npos);
}

TEST(Spine, CloseRequestCanBePreventedAndClosingTheLastWindowExits) {
    desk::headless::harness h;
    // Atomic because the flag is written on the test thread and read in the run callback.
    std::atomic<bool> prevent = true;
    journal log;
    auto b = desk::builder{};
    b.setup(open_main());
    auto started = h.start(std::move(b), make_context(), [&](desk::app& a, desk::run_event& e) {
        if (auto* close = std::get_if<desk::close_requested_event>(&e)) {
            log.add("close requested " + close->label);
            if (prevent) {
                // A prevented close keeps the window, now hidden. The second request, not
                // prevented, destroys it. With no window left, the loop requests exit and exits,
                // so wait returns 0.
                close->prevent_close();
                (void)a.get_window(close->label)->hide();
            }
        } else if (auto* gone = std::get_if<desk::window_destroyed_event>(&e)) {
            log.add("destroyed " + gone->label);
        } else if (std::holds_alternative<desk::exit_requested_event>(e)) {
            log.add("exit requested");
        } else if (std::holds_alternative<desk::exit_event>(e)) {
            log.add("exit");
        }
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(h.platform().deliver_close_request("main"));
    auto main = h.platform().window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->closed);
    EXPECT_FALSE(main->state.visible);

    prevent = false;
    ASSERT_TRUE(h.platform().deliver_close_request("main"));
    EXPECT_EQ(h.wait(), 0);
    EXPECT_TRUE(h.platform().window("main")->closed);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"close requested main", "close requested main",
                                                   "destroyed main", "exit requested", "exit"}));
}

TEST(Spine, RestartEndsTheLoopInOrderThenExecutesAgain) {
    desk::headless::harness h;
    journal log;
    auto b = desk::builder{};
    b.setup(open_main());
    auto started = h.start(std::move(b), make_context(), [&](desk::app&, desk::run_event& e) {
        if (std::holds_alternative<desk::exit_requested_event>(e))
            log.add("exit requested");
        else if (std::holds_alternative<desk::exit_event>(e))
            log.add("exit");
    });
    ASSERT_TRUE(started);
    // A restart requested from another thread ends the loop through the same exit-requested and
    // exit events as a normal exit, and the platform then counts one restart.
    std::thread([a = *started] { a.request_restart(); }).join();
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(h.platform().restarts(), 1);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"exit requested", "exit"}));
    // The handle outlives the run: operations fail instead of reaching a dead loop.
    EXPECT_FALSE(started->get_window("main"));
    EXPECT_FALSE(started->emit("x", 1));
}

TEST(Spine, ReopenReportsWhetherAWindowIsVisible) {
    desk::headless::harness h;
    std::vector<bool> visible;
    auto b = desk::builder{};
    b.setup(open_main());
    auto started = h.start(std::move(b), make_context(), [&](desk::app&, desk::run_event& e) {
        if (auto* reopen = std::get_if<desk::reopen_event>(&e))
            visible.push_back(reopen->has_visible_windows);
    });
    ASSERT_TRUE(started);
    // has_visible_windows is true while main is shown and false after hide.
    ASSERT_TRUE(h.platform().deliver_reopen());
    ASSERT_TRUE(started->get_window("main")->hide());
    ASSERT_TRUE(h.platform().deliver_reopen());
    EXPECT_EQ(h.stop(), 0);
    EXPECT_EQ(visible, (std::vector<bool>{true, false}));
}

// Standard error goes to a file while the object lives, so that a test can wait for a line that
// another thread writes.
class stderr_file {
public:
    stderr_file() {
        // mkstemp fills in the X's in place, so the pattern string becomes the file's real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "stderr-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        m_path = pattern;
        // Standard error is flushed before dup2 so that text buffered earlier goes to the old
        // target. Descriptor 2 is kept in m_saved for the destructor.
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    stderr_file(const stderr_file&) = delete;
    stderr_file& operator=(const stderr_file&) = delete;
    // Flushes so that buffered writes land in the file, points descriptor 2 back at the saved one
    // and removes the file.
    ~stderr_file() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::filesystem::remove(m_path);
    }

    // Reads the whole file anew on each call, so it sees what other threads have written since the
    // last read.
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The text once it holds a whole line (none after ten seconds).
    std::string first_line() const {
        // Polls every 10 ms up to 1000 times, about ten seconds, and returns whatever is there
        // even without a newline.
        for (int i = 0; i < 1000 && text().find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return text();
    }

private:
    std::filesystem::path m_path;
    int m_saved = -1;
};

// The framework's own lines begin with the name of the application it was given, as every line
// of the program does.
TEST(Spine, FrameworkLinesOnStandardErrorBeginWithTheApplicationsName) {
    {
        desk::headless::harness h;
        auto b = desk::builder{};
        b.setup(open_main());
        auto started = h.start(std::move(b), make_context());
        ASSERT_TRUE(started);
        // The redirection begins after start, so only lines written from here on are captured.
        const stderr_file err;
        // The task throws before its first co_await. The failure is written to standard error with
        // the application's name as prefix instead of ending the program, and stop still returns
        // 0.
        started->spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        EXPECT_EQ(err.first_line(), "Test App: task failed: boom\n");
        EXPECT_EQ(h.stop(), 0);
    }
    {
        desk::headless::harness h;
        // The platform refuses the restart: the loop still ends with 0, one line reports the
        // reason, and no restart is counted.
        h.platform().refuse_restart("cannot execute /proc/self/exe");
        auto b = desk::builder{};
        b.setup(open_main());
        auto started = h.start(std::move(b), make_context());
        ASSERT_TRUE(started);
        const stderr_file err;
        started->request_restart();
        EXPECT_EQ(h.wait(), 0);
        EXPECT_EQ(err.text(), "Test App: restart failed: cannot execute /proc/self/exe\n");
        EXPECT_EQ(h.platform().restarts(), 0);
    }
}

TEST(SpineDeathTest, SetupErrorStopsTheProgramWithIt) {
    // The threadsafe style re-runs the test binary for the death test, which suits a process that
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            desk::headless::harness h;
            auto b = desk::builder{};
            b.setup([](desk::app&) -> desk::result<void> {
                // An error from setup ends the process with a message that contains the error's
                // text.
                return desk::fail("window main cannot be created");
            });
            (void)h.start(std::move(b), make_context());
        },
        "application setup failed: window main cannot be created");
}

TEST(Spine, NotificationActionsReachTheRegisteredListener) {
    desk::headless::harness h;
    std::vector<std::string> seen;
    auto b = desk::builder{};
    b.plugin(std::make_unique<desk::notification_plugin>())
        .setup([&](desk::app& a) -> desk::result<void> {
            return a.plugin<desk::notification_plugin>().on_action(
                [&](const desk::notification_action& action) {
                    seen.push_back(action.id + (action.notification
                                                    ? " " + std::to_string(action.notification->id)
                                                    : ""));
                });
        });
    ASSERT_TRUE(h.start(std::move(b), make_context()));
    // An action carrying notification data reaches the listener with its id, and one without data
    // gives only the action id.
    h.deliver_notification_action({"tap", desk::notification_data{7}});
    h.deliver_notification_action({"dismiss", std::nullopt});
    EXPECT_EQ(seen, (std::vector<std::string>{"tap 7", "dismiss"}));
}

} // namespace

namespace {

// A periodic task on the application's clock, like an update check every four hours: it runs
// when the clock is advanced, and the application's end destroys it although it holds the
// application (a leak of that cycle shows under ASan).
TEST(Spine, PeriodicTasksSleepOnTheApplicationsClock) {
    // Sleeps on this clock end only when advance is called, so the four-hour wait takes no real
    // time.
    auto clock = std::make_shared<desk::manual_clock>();
    desk::headless::harness h;
    std::promise<void> ticked;
    auto b = desk::builder{};
    b.clock(clock).setup([](desk::app& a) -> desk::result<void> {
        // The task holds a copy of the app, and the app's end must still destroy the task's frame
        // so that this cycle is broken.
        a.spawn([](desk::app app) -> asio::awaitable<void> {
            for (int round = 1;; ++round) {
                co_await app.clock().sleep(std::chrono::hours(4));
                (void)app.emit("tick", round);
            }
        }(a));
        return {};
    });
    auto started = h.start(std::move(b), make_context());
    ASSERT_TRUE(started);
    // Only round 1's payload sets the promise, because setting a promise twice throws.
    started->listen("tick", [&](const desk::event& e) {
        if (e.payload == 1)
            ticked.set_value();
    });
    // Waits until the task is asleep before advancing, so the advance cannot happen before the
    // sleep begins.
    ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(10)));
    clock->advance(std::chrono::hours(4));
    EXPECT_EQ(ticked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(10)))
        << "asleep for the next round";
    EXPECT_EQ(h.stop(), 0);
    EXPECT_EQ(clock->sleepers(), 0u) << "the task went with the application";
}

} // namespace

namespace {

// A task that keeps using the application while it exits must not hold up the exit.
TEST(Spine, ExitsWhileATaskKeepsSpawning) {
    desk::headless::harness h;
    std::promise<void> running;
    auto b = desk::builder{};
    b.setup([&](desk::app& a) -> desk::result<void> {
        // The promise is taken by reference, and it stays alive on the test's stack until the test
        // ends.
        a.spawn([](desk::app app, std::promise<void>& started) -> asio::awaitable<void> {
            started.set_value();
            for (;;) {
                // Each round spawns an empty task and posts itself back to the executor, so queued
                // work never runs out. stop must end it regardless and return 0.
                app.spawn([]() -> asio::awaitable<void> { co_return; }());
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }(a, running));
        return {};
    });
    ASSERT_TRUE(h.start(std::move(b), make_context()));
    // Waits until the task has started so that stop runs while it is spinning.
    running.get_future().wait();
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
