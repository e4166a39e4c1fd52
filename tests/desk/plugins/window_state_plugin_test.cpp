#include "desk/plugins/window_state_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using desk::plugins::window_state_plugin;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
using nlohmann::json;

// Runs of an application whose setup opens window "main" (1360 x 860, at least 760 x 520) with
// the window-state plug-in keeping its file under one configuration folder.
class WindowStatePlugin : public ::testing::Test {
protected:
    // Starts a run; `drive` acts on it like a user, then the run ends.
    void run(const std::function<void(desk::headless::platform&, desk::app&)>& drive,
             std::vector<desk::rectangle> monitors = {{0, 0, 1920, 1080}}) {
        desk::headless::harness h;
        h.platform().set_monitors(std::move(monitors));
        auto b = desk::builder{};
        b.plugin(std::make_unique<window_state_plugin>(
                     desk::plugins::window_state_flags::all,
                     fake_env({{"XDG_CONFIG_HOME", config.path().string()}})))
            .setup([](desk::app& a) -> desk::result<void> {
                auto w = desk::window_builder("main", "index.html")
                             .inner_size(1360, 860)
                             .min_inner_size(760, 520)
                             .build(a);
                if (!w)
                    return std::unexpected(w.error());
                return {};
            });
        auto started = h.start(std::move(b), desk_test::make_context());
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_TRUE(h.platform().flush());
        created = *h.platform().window("main");
        drive(h.platform(), *started);
        ASSERT_TRUE(h.platform().flush());
        ASSERT_EQ(h.stop(), 0);
    }

    json saved() {
        std::ifstream in(config / "org.example.test" / "window-state.json");
        return json::parse(in, nullptr, false);
    }

    temp_dir config;
    desk::headless::window_record created;
};

TEST_F(WindowStatePlugin, NormalGeometryAndStateComeBackInTheNextRun) {
    run([](desk::headless::platform& p, desk::app&) {
        ASSERT_TRUE(p.deliver_geometry("main", {200, 100, 1000, 700}));
        auto state = p.window("main")->state;
        state.maximized = true;
        ASSERT_TRUE(p.deliver_state("main", state));
        // A maximised window has the screen's geometry, which is not its normal one.
        ASSERT_TRUE(p.deliver_geometry("main", {0, 0, 1920, 1080}));
    });
    EXPECT_EQ(saved(), json::parse(R"({"main": {"width": 1000, "height": 700, "x": 200, "y": 100,
        "maximized": true, "visible": true, "decorated": true, "fullscreen": false}})"));

    run([](desk::headless::platform&, desk::app&) {});
    EXPECT_EQ(created.geometry, (desk::window_geometry{200, 100, 1000, 700}));
    EXPECT_TRUE(created.state.maximized);
    EXPECT_TRUE(created.state.visible);
}

TEST_F(WindowStatePlugin, HiddenOffScreenOrTooSmallIsNotRestored) {
    run([](desk::headless::platform& p, desk::app& a) {
        ASSERT_TRUE(p.deliver_geometry("main", {-1500, 100, 700, 400}));
        ASSERT_TRUE(a.get_window("main")->hide());
    });
    EXPECT_EQ(saved()["main"]["visible"], false);

    // The size is below the window's minimum; the position is on the monitor left of the
    // primary one.
    const std::vector<desk::rectangle> two_monitors{{0, 0, 1920, 1080}, {-1600, 0, 1600, 900}};
    run([](desk::headless::platform&, desk::app&) {}, two_monitors);
    EXPECT_EQ(created.geometry, (desk::window_geometry{-1500, 100, 1360, 860}));
    EXPECT_TRUE(created.state.visible);

    // That monitor is gone.
    run([](desk::headless::platform&, desk::app&) {});
    EXPECT_EQ(created.geometry, (desk::window_geometry{0, 0, 1360, 860}));
}

TEST_F(WindowStatePlugin, CorruptFileIsReplacedAtTheEndOfTheRun) {
    std::filesystem::create_directories(config / "org.example.test");
    std::ofstream(config / "org.example.test" / "window-state.json") << "{\"main\": [";
    run([](desk::headless::platform& p, desk::app&) {
        ASSERT_TRUE(p.deliver_geometry("main", {10, 20, 800, 600}));
    });
    EXPECT_EQ(created.geometry, (desk::window_geometry{0, 0, 1360, 860}));
    EXPECT_EQ(saved()["main"]["width"], 800);
}

TEST_F(WindowStatePlugin, AFailedSaveIsOneLineThatNamesTheApplication) {
    // A file where the plug-in's folder would be: the save cannot create the folder.
    std::ofstream(config / "org.example.test") << "in the way";
    ::testing::internal::CaptureStderr();
    run([](desk::headless::platform&, desk::app&) {});
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("Test App: window state not saved: ")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

} // namespace
