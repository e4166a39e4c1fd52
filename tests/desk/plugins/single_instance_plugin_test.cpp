/*
 * Drives single_instance_plugin through headless harnesses that share one fake environment, so
 * each plug-in looks for its socket in the same temporary runtime folder. The first harness to
 * start becomes the instance. A later start with the same plug-in fails, records exit status 0 and
 * never initialises the plug-ins added after it, while the first harness receives the later
 * launch's arguments and working folder through a callback. launches records those callbacks under
 * a mutex and lets the test wait on a condition variable, and later_plugin only flags whether
 * initialisation got that far.
 */
#include "desk/plugins/single_instance_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace {

using namespace std::chrono_literals;
using desk::plugins::single_instance_plugin;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;

// One handed-over launch as the callback saw it; on_main holds what a.on_main_thread() answered
// inside the callback, which the first test expects to be true.
struct launch_seen {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main = false;
};

class launches {
public:
    // The lambda captures this, so a launches object must outlive every plug-in built with its
    // callback; the callback may run on another thread, hence the lock, and notify_all wakes any
    // wait_for.
    desk::plugins::second_instance_callback callback() {
        return [this](desk::app& a, std::vector<std::string> args, std::string cwd) {
            std::lock_guard guard(m_mutex);
            m_seen.push_back({std::move(args), std::move(cwd), a.on_main_thread()});
            m_changed.notify_all();
        };
    }
    // Returns a copy once count launches have arrived, or whatever arrived after 60 seconds, so
    // callers check the size themselves, as the tests do with ASSERT_EQ before indexing.
    std::vector<launch_seen> wait_for(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, 60s, [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<launch_seen> m_seen;
};

// A plug-in registered after the single-instance one; its initialize only sets the referenced
// flag, so a test can see whether start got past the hand-over.
class later_plugin final : public desk::plugin {
public:
    explicit later_plugin(bool& initialized)
        : m_initialized(initialized) {}
    std::string_view name() const override { return "later"; }
    desk::result<void> initialize(desk::app&) override {
        m_initialized = true;
        return {};
    }

private:
    // Held by reference, so the test's bool must outlive the plug-in.
    bool& m_initialized;
};

TEST(SingleInstancePlugin, LaterLaunchHandsOverAndEndsTheFirstGetsItOnItsMainThread) {
    temp_dir runtime;
    // Both harnesses get this one environment, so their plug-ins agree on the runtime folder and
    // therefore meet at one socket.
    auto env = fake_env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
    launches seen;

    desk::headless::harness first;
    first.platform().set_launch({{"/opt/app/prog"}, "/"});
    auto b1 = desk::builder{};
    b1.plugin(std::make_unique<single_instance_plugin>(seen.callback(), env));
    ASSERT_TRUE(first.start(std::move(b1), desk_test::make_context()));

    desk::headless::harness later;
    // A word with a blank and an empty string are included to show each argument reaches the first
    // instance unchanged, with nothing split or dropped.
    later.platform().set_launch({{"/opt/app/prog", "app:open", "two words", ""}, "/home/u/w"});
    bool later_initialized = false;
    auto b2 = desk::builder{};
    b2.plugin(std::make_unique<single_instance_plugin>(seen.callback(), env))
        .plugin(std::make_unique<later_plugin>(later_initialized));
    // The handing-over start returns false; process_exits shows the exit it asked for, status 0,
    // and later_initialized stays false because start stopped before the next plug-in.
    EXPECT_FALSE(later.start(std::move(b2), desk_test::make_context()));
    EXPECT_EQ(later.platform().process_exits(), (std::vector<int>{0}));
    EXPECT_FALSE(later_initialized);

    auto got = seen.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args,
              (std::vector<std::string>{"/opt/app/prog", "app:open", "two words", ""}));
    EXPECT_EQ(got[0].cwd, "/home/u/w");
    // Delivered on the first instance's main thread, as on_main was taken from a.on_main_thread()
    // inside the callback.
    EXPECT_TRUE(got[0].on_main);
    EXPECT_EQ(first.stop(), 0);

    // The first instance has gone: the next launch becomes the instance itself.
    desk::headless::harness next;
    auto b3 = desk::builder{};
    b3.plugin(std::make_unique<single_instance_plugin>(seen.callback(), env));
    EXPECT_TRUE(next.start(std::move(b3), desk_test::make_context()));
    // No exit was requested: with the first instance stopped, this launch found nobody to hand
    // over to and carried on.
    EXPECT_TRUE(next.platform().process_exits().empty());
}

TEST(SingleInstancePlugin, ALaunchTheRunningInstanceDoesNotAcceptEndsWithOneLine) {
    temp_dir runtime;
    auto env = fake_env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
    // Something listens at the instance's socket and hangs up on every launch.
    const auto socket_path = runtime / "org.example.test.sock";
    // Kept in an optional so that reset can destroy it, closing its listening socket and joining
    // its accept thread, as soon as start has returned.
    std::optional<desk::plugins::testing::impostor_socket> impostor(std::in_place, socket_path);

    launches seen;
    desk::headless::harness later;
    later.platform().set_launch({{"/opt/app/prog", "app:open/issues/7"}, "/"});
    bool later_initialized = false;
    auto b = desk::builder{};
    b.plugin(std::make_unique<single_instance_plugin>(seen.callback(), env))
        .plugin(std::make_unique<later_plugin>(later_initialized));
    ::testing::internal::CaptureStderr();
    // The hand-over fails, so start fails too; stderr is captured around just this call.
    EXPECT_FALSE(later.start(std::move(b), desk_test::make_context()));
    const std::string said = ::testing::internal::GetCapturedStderr();
    impostor.reset();

    // A launch that cannot be handed over asks for exit status 1, unlike the 0 of a successful
    // hand-over, and still initialises no later plug-in.
    EXPECT_EQ(later.platform().process_exits(), (std::vector<int>{1}));
    EXPECT_FALSE(later_initialized);
    EXPECT_TRUE(said.starts_with("Test App: this launch could not be handed over: the running "
                                 "instance at " +
                                 socket_path.string()))
        << said;
    // Exactly one newline, at the end, so the whole report is a single line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(said.ends_with("\n"));
}

TEST(SingleInstancePlugin, UnusableRuntimeFolderFailsTheBuild) {
    temp_dir dir;
    launches seen;
    desk::headless::harness h;
    auto b = desk::builder{};
    b.plugin(std::make_unique<single_instance_plugin>(
        seen.callback(), fake_env({{"TMPDIR", (dir / "missing").string()}})));
    auto started = h.start(std::move(b), desk_test::make_context());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("plug-in single-instance failed to initialise: "
                                           "cannot create the runtime folder"),
              std::string::npos)
        << started.error().message;
}

} // namespace
