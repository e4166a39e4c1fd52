#include "fixture.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

using desk_test::make_context;
using desk_test::open_main;

struct menu_state {
    desk::menu_item restart;
    desk::check_menu_item login;
};

class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = desk::builder{};
        b.menu([](desk::app& a) -> desk::result<desk::menu> {
             auto restart = desk::menu_item::create("restart-update", "Restart to Update", false);
             auto login =
                 desk::check_menu_item::create("launch-at-login", "Open at Login", true, false);
             auto zoom = desk::menu_item::create("zoom-in", "Zoom In", true, "CmdOrCtrl+=");
             auto first = desk::submenu::create(
                 "App", true,
                 {desk::predefined_menu_item::about(std::nullopt, "Test App"), *restart, *login,
                  desk::predefined_menu_item::separator(),
                  desk::predefined_menu_item::create(desk::predefined_item::quit)});
             auto view = desk::submenu::create("View", true, {*zoom});
             auto edit = desk::submenu::create("Edit", true, {});
             if (!first || !view || !edit || !restart || !login || !zoom)
                 return desk::fail("menu");
             EXPECT_TRUE(
                 edit->append(desk::predefined_menu_item::create(desk::predefined_item::cut)));
             EXPECT_TRUE(edit->append(
                 desk::predefined_menu_item::create(desk::predefined_item::fullscreen)));
             EXPECT_TRUE(edit->append(
                 desk::predefined_menu_item::create(desk::predefined_item::close_window)));
             a.manage(menu_state{*restart, *login});
             return desk::menu::create({*first, *view, *edit});
         })
            .on_menu_event([this](desk::app& a, const desk::menu_event& e) {
                events.push_back(e.id + (a.on_main_thread() ? "" : " off main"));
            })
            .setup(open_main());
        auto started =
            h.start(std::move(b), make_context(), [this](desk::app&, desk::run_event& e) {
                if (auto* close = std::get_if<desk::close_requested_event>(&e)) {
                    events.push_back("close " + close->label);
                    close->prevent_close();
                }
            });
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
    }

    desk::headless::harness h;
    std::optional<desk::app> app;
    std::vector<std::string> events; // main thread while running
};

TEST_F(Menus, SharedHandlesChangeTheInstalledMenuFromAnyThread) {
    auto installed = h.platform().menu_item("restart-update");
    ASSERT_TRUE(installed);
    EXPECT_FALSE(installed->enabled);
    EXPECT_EQ(h.platform().menu_item("zoom-in")->shortcut, desk::accelerator::parse("CmdOrCtrl+="));
    EXPECT_EQ(h.platform().menu()->children.size(), 3u);

    std::thread task([a = *app] {
        auto& state = a.state<menu_state>();
        EXPECT_TRUE(state.restart.set_enabled(true));
        EXPECT_TRUE(state.login.set_checked(true));
        EXPECT_TRUE(state.restart.set_text("Restart Now"));
    });
    task.join();
    auto& state = app->state<menu_state>();
    EXPECT_TRUE(state.restart.is_enabled()) << "the handle shows the change at once";
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(h.platform().menu_item("restart-update")->enabled);
    EXPECT_EQ(h.platform().menu_item("restart-update")->text, "Restart Now");
    EXPECT_TRUE(h.platform().menu_item("launch-at-login")->checked);

    // The menu bar the application reads back holds the same entries.
    auto bar = app->menu();
    ASSERT_TRUE(bar);
    auto first = bar->submenus().front().entries();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_TRUE(std::get<desk::menu_item>(first[1]).is_enabled());
    EXPECT_FALSE(bar->submenus()[2].append(desk::predefined_menu_item::separator()))
        << "an installed menu bar keeps its shape";
}

TEST_F(Menus, ChosenItemsReachTheHookOnTheMainThreadAndCheckItemsFlip) {
    ASSERT_TRUE(h.platform().deliver_menu_item("zoom-in", "main"));
    ASSERT_TRUE(h.platform().deliver_menu_item("launch-at-login", "main"));
    EXPECT_FALSE(h.platform().deliver_menu_item("no-such-item", "main"));
    EXPECT_TRUE(app->state<menu_state>().login.is_checked());
    EXPECT_TRUE(h.platform().menu_item("launch-at-login")->checked);
    ASSERT_TRUE(h.platform().deliver_menu_item("launch-at-login", "main"));
    EXPECT_FALSE(app->state<menu_state>().login.is_checked());
    EXPECT_EQ(events, (std::vector<std::string>{"zoom-in", "launch-at-login", "launch-at-login"}));
}

TEST_F(Menus, PredefinedItemsActOnTheirWindow) {
    ASSERT_TRUE(h.platform().deliver_predefined_item(desk::predefined_item::cut, "main"));
    ASSERT_TRUE(h.platform().deliver_predefined_item(desk::predefined_item::fullscreen, "main"));
    ASSERT_TRUE(h.platform().deliver_predefined_item(desk::predefined_item::about, "main"));
    ASSERT_TRUE(h.platform().deliver_predefined_item(desk::predefined_item::close_window, "main"));
    auto record = h.platform().window("main");
    EXPECT_EQ(record->webview.editing_commands, (std::vector{desk::editing_command::cut}));
    EXPECT_TRUE(record->state.fullscreen);
    EXPECT_FALSE(record->closed) << "the close request was prevented";
    EXPECT_EQ(events, (std::vector<std::string>{"close main"}));
    ASSERT_TRUE(h.platform().deliver_predefined_item(desk::predefined_item::quit, "main"));
    EXPECT_EQ(h.wait(), 0);
}

} // namespace
