/*
 * Tests the window, web view and path plugin commands as a page sees them, in a headless harness
 * with two windows on two monitors. start sets the monitors and builds both windows. It grants
 * every command listed here through make_context and then gives "main" a frame and a scale of 2.
 * call sends from "main" and turns each result into the text the page receives: a value wrapped by
 * resolved, or the error text. The tests cover physical-pixel geometry, monitor lookups, state
 * flags, the maximize and developer-tools toggles, error texts and which pages the grants admit.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace {

using desk_test::error_text;
using json = nlohmann::json;

// Every window command that is granted. The ACL test at the end calls each one with empty
// arguments.
constexpr std::string_view window_commands[] = {
    "activity_name",    "available_monitors", "current_monitor",    "cursor_position",
    "get_all_windows",  "inner_position",     "inner_size",         "internal_toggle_maximize",
    "is_always_on_top", "is_closable",        "is_decorated",       "is_enabled",
    "is_focused",       "is_fullscreen",      "is_maximizable",     "is_maximized",
    "is_minimizable",   "is_minimized",       "is_resizable",       "is_visible",
    "monitor_from_point", "outer_position",   "outer_size",         "primary_monitor",
    "scale_factor",     "scene_identifier",   "theme",              "title",
};
constexpr std::string_view webview_commands[] = {"get_all_webviews", "internal_toggle_devtools",
                                                 "webview_position", "webview_size"};
constexpr std::string_view path_commands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve",
                                              "resolve_directory"};

// Builds one "plugin:<plugin>|<command>" key per listed command. The same keys serve as the grant
// and as the list the ACL test walks, so a command added to a table is granted and tested at once.
std::vector<std::string> granted_keys() {
    std::vector<std::string> keys;
    for (auto command : window_commands)
        keys.push_back("plugin:window|" + std::string(command));
    for (auto command : webview_commands)
        keys.push_back("plugin:webview|" + std::string(command));
    for (auto command : path_commands)
        keys.push_back("plugin:path|" + std::string(command));
    return keys;
}

// Window "main" (800 x 600 at (100, 50) inside a frame, scale 2) and window "second" on two
// monitors: DP-1 at scale 1 on the left, the primary eDP-2 at scale 2 on its right.
class WindowCommands : public ::testing::Test {
protected:
    // The developer-tools setting is passed through as given, so a test can also start with it
    // unset.
    void start(std::optional<bool> devtools = true) {
        // Set before start so the windows open on these monitors. The second monitor has no name,
        // which the page receives as null.
        h.platform().set_monitor_details({
            {.name = "DP-1",
             .area = {0, 0, 1920, 1080},
             .work_area = {0, 32, 1920, 1048},
             .scale_factor = 1,
             .primary = false},
            {.name = std::nullopt,
             .area = {1920, 0, 1280, 800},
             .work_area = {1920, 0, 1280, 800},
             .scale_factor = 2,
             .primary = true},
        });
        auto b = desk::builder{};
        // Any window that fails to build aborts setup with its error, and start then fails.
        b.setup([](desk::app& a) -> desk::result<void> {
            for (const char* label : {"main", "second"}) {
                auto w = desk::window_builder(label, "index.html").title(label).build(a);
                if (!w)
                    return std::unexpected(w.error());
            }
            return {};
        });
        auto ctx = desk_test::make_context(granted_keys());
        ctx.config.devtools = devtools;
        auto started = h.start(std::move(b), std::move(ctx));
        ASSERT_TRUE(started) << started.error().message;
        // Edited after start: 800 x 600 is the inner size and (100, 50) is the outer top-left,
        // both in logical units. At scale 2 the page gets inner 1600 x 1200 and outer position
        // (200, 100).
        h.platform().edit_window("main", [](desk::headless::window_record& r) {
            r.geometry = {100, 50, 800, 600};
            r.frame = {.left = 2, .top = 30, .right = 2, .bottom = 2};
            r.scale_factor = 2;
        });
    }

    // The answer as the page receives it: the dumped value, or the error text.
    std::string call(const std::string& command, json args = json::object()) {
        return error_text(h.platform().call("main", command, std::move(args)));
    }

    desk::headless::harness h;
};

// DP-1 has scale 1, so its numbers are its logical area unchanged.
constexpr const char* dp1 =
    R"({"name":"DP-1","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
    R"("work_area":{"position":{"x":0,"y":32},"size":{"width":1920,"height":1048}},)"
    R"("scale_factor":1.0})";
// The area 1920, 0, 1280, 800 at scale 2 answers position x 3840 and size 2560 x 1600, each
// doubled.
constexpr const char* edp2 =
    R"({"name":null,"position":{"x":3840,"y":0},"size":{"width":2560,"height":1600},)"
    R"("work_area":{"position":{"x":3840,"y":0},"size":{"width":2560,"height":1600}},)"
    R"("scale_factor":2.0})";

std::string resolved(const std::string& json_text) {
    return "<resolved " + json_text + ">";
}

TEST_F(WindowCommands, QueriesAnswerInPhysicalPixelsWithTheirMembersInOrder) {
    start();
    // At scale 2, (2000, 10.4) answers (4000, 20.8), and 20.8 is rounded to 21 in the expected
    // row.
    h.platform().set_cursor_position({2000, 10.4});
    struct row {
        std::string command;
        json args;
        std::string expected;
    };
    // Outer size adds the frame before scaling: (800+2+2)*2 = 1608 and (600+30+2)*2 = 1264. Inner
    // position adds the left and top frame: (100+2)*2 = 204 and (50+30)*2 = 160.
    const row rows[] = {
        {"inner_size", json::object(), resolved(R"({"width":1600,"height":1200})")},
        {"outer_size", json::object(), resolved(R"({"width":1608,"height":1264})")},
        {"inner_position", json::object(), resolved(R"({"x":204,"y":160})")},
        {"outer_position", json::object(), resolved(R"({"x":200,"y":100})")},
        {"scale_factor", json::object(), resolved("2.0")},
        {"title", json::object(), resolved(R"("main")")},
        {"theme", json::object(), resolved(R"("light")")},
        {"inner_size", {{"label", "second"}}, resolved(R"({"width":800,"height":600})")},
        {"title", {{"label", "second"}}, resolved(R"("second")")},
        {"inner_size", {{"label", nullptr}}, resolved(R"({"width":1600,"height":1200})")},
        {"get_all_windows", json::object(), resolved(R"(["main","second"])")},
        {"available_monitors", json::object(), resolved("[" + std::string(dp1) + "," + edp2 + "]")},
        {"primary_monitor", json::object(), resolved(edp2)},
        {"current_monitor", json::object(), resolved(dp1)},
        // Physical coordinates: eDP-2 covers x 3840 to 6399, so 3000 is between the two.
        {"monitor_from_point", {{"x", 1919.5}, {"y", 0}}, resolved(dp1)},
        {"monitor_from_point", {{"x", 3840}, {"y", 1599}}, resolved(edp2)},
        {"monitor_from_point", {{"x", 3000}, {"y", 0}}, resolved("null")},
        {"monitor_from_point", {{"x", -1}, {"y", 0}}, resolved("null")},
        {"cursor_position", json::object(), resolved(R"({"x":4000,"y":21})")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " " + r.args.dump());
        EXPECT_EQ(call("plugin:window|" + r.command, r.args), r.expected);
    }
    // The theme is read when asked, so a change on the platform shows in the next answer.
    h.platform().set_theme(desk::color_theme::dark);
    EXPECT_EQ(call("plugin:window|theme"), resolved(R"("dark")"));
}

TEST_F(WindowCommands, StateQueriesFollowTheWindow) {
    start();
    const std::vector<std::string> flags = {
        "is_always_on_top", "is_closable",    "is_decorated", "is_enabled",
        "is_focused",       "is_fullscreen",  "is_maximizable", "is_maximized",
        "is_minimizable",   "is_minimized",   "is_resizable", "is_visible"};
    // One character per flag in the order of flags: '1' for an answer of true, else '0'.
    auto answers = [&] {
        std::string out;
        for (const auto& flag : flags)
            out += call("plugin:window|" + flag) == "<resolved true>" ? '1' : '0';
        return out;
    };
    // At start the window is closable, decorated, enabled, maximizable, minimizable, resizable and
    // visible, but not always on top, focused, full screen, maximized or minimized.
    EXPECT_EQ(answers(), "011100101011");
    // Window state arrives as a platform event, while the traits are set straight on the record.
    // Together they invert every flag except visible.
    ASSERT_TRUE(h.platform().deliver_state(
        "main", {.visible = true, .minimized = true, .maximized = true, .fullscreen = true,
                 .focused = true, .decorated = false}));
    h.platform().edit_window("main", [](desk::headless::window_record& r) {
        r.traits = {.resizable = false,
                    .closable = false,
                    .minimizable = false,
                    .maximizable = false,
                    .enabled = false,
                    .always_on_top = true};
    });
    EXPECT_EQ(answers(), "100011010101");
}

TEST_F(WindowCommands, ToggleMaximizeFlipsAResizableWindowOnly) {
    start();
    auto maximized = [&] { return h.platform().window("main")->state.maximized; };
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), "<resolved null>");
    EXPECT_TRUE(maximized());
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), "<resolved null>");
    EXPECT_FALSE(maximized());
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize", {{"label", "second"}}),
              "<resolved null>");
    EXPECT_TRUE(h.platform().window("second")->state.maximized);
    h.platform().edit_window("main", [](auto& r) { r.traits.resizable = false; });
    // A window that cannot be resized still answers null, but its state is not changed.
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), "<resolved null>");
    EXPECT_FALSE(maximized());
}

TEST_F(WindowCommands, BadArgumentsUnknownLabelsAndMobileOnlyCommandsAnswerClearErrors) {
    start();
    struct row {
        std::string command;
        json args;
        std::string expected;
    };
    // Unknown labels, badly typed or missing arguments and mobile-only commands each answer a
    // plain error string, not a resolved value.
    const row rows[] = {
        {"plugin:window|inner_size", {{"label", "nope"}}, "no window labelled `nope`"},
        {"plugin:webview|webview_size", {{"label", "nope"}}, "no web view labelled `nope`"},
        {"plugin:window|is_visible", {{"label", 3}},
         "invalid args `label` for command `plugin:window|is_visible`: invalid type: the "
         "integer 3, expected a string or null"},
        {"plugin:window|monitor_from_point", {{"y", 1}},
         "invalid args `x` for command `plugin:window|monitor_from_point`: command "
         "plugin:window|monitor_from_point missing required key x"},
        {"plugin:window|monitor_from_point", {{"x", 1}, {"y", "2"}},
         "invalid args `y` for command `plugin:window|monitor_from_point`: invalid type: a "
         "string, expected a number"},
        {"plugin:window|activity_name", json::object(),
         "plugin:window|activity_name is not supported on Linux"},
        {"plugin:window|scene_identifier", json::object(),
         "plugin:window|scene_identifier is not supported on Linux"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " " + r.args.dump());
        EXPECT_EQ(call(r.command, r.args), r.expected);
    }
    // A window that has closed is no longer there to ask.
    ASSERT_TRUE(h.platform().deliver_close_request("second"));
    // After its close request, "second" is gone from both lookup by label and the window list.
    EXPECT_EQ(call("plugin:window|title", {{"label", "second"}}), "no window labelled `second`");
    EXPECT_EQ(call("plugin:window|get_all_windows"), resolved(R"(["main"])"));
}

TEST_F(WindowCommands, WebViewsAnswerTheirPlaceInTheWindowAtItsScale) {
    start();
    // Logical bounds (0, 24) and 800 x 576 at scale 2 answer position (0, 48) and size 1600 x
    // 1152. "second" has no bounds set, so it answers its window's inner size.
    h.platform().edit_window("main", [](auto& r) { r.webview.bounds = {{0, 24, 800, 576}}; });
    EXPECT_EQ(call("plugin:webview|get_all_webviews"),
              resolved(R"([{"label":"main","window_label":"main"},)"
                       R"({"label":"second","window_label":"second"}])"));
    EXPECT_EQ(call("plugin:webview|webview_position"), resolved(R"({"x":0,"y":48})"));
    EXPECT_EQ(call("plugin:webview|webview_size"), resolved(R"({"width":1600,"height":1152})"));
    EXPECT_EQ(call("plugin:webview|webview_size", {{"label", "second"}}),
              resolved(R"({"width":800,"height":600})"));
}

TEST_F(WindowCommands, DeveloperToolsToggleWhereTheyAreEnabled) {
    start(true);
    // Reads the platform's record of each window's web view.
    auto open = [&](const char* label) { return h.platform().window(label)->webview.devtools_open; };
    // The toggle acts only on the calling window's web view; "second" stays closed.
    EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), "<resolved null>");
    EXPECT_TRUE(open("main"));
    EXPECT_FALSE(open("second"));
    EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), "<resolved null>");
    EXPECT_FALSE(open("main"));
}

TEST_F(WindowCommands, DeveloperToolsTurnedOffAnswerAnErrorAndStayClosed) {
    // With the developer tools off, the toggle answers an error and leaves the tools closed.
    start(false);
    EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"),
              "the developer tools are not enabled in this application");
    EXPECT_FALSE(h.platform().window("main")->webview.devtools_open);
}

TEST_F(WindowCommands, EveryCommandAnswersTheAppsPagesAndNoneAnswersAForeignPage) {
    start();
    // Each granted key is sent three times: from main's own page, from a foreign origin and from
    // window "second".
    for (const auto& key : granted_keys()) {
        SCOPED_TRACE(key);
        // This call from main runs each command once with empty arguments. That is why the
        // maximize and developer-tools toggles below have flipped exactly once.
        EXPECT_NE(call(key), "Command " + key + " not found");
        EXPECT_EQ(error_text(h.platform().call("main", key, json::object(),
                                               std::string(desk_test::foreign_origin))),
                  "Command " + key + " not allowed by ACL");
        // Granted to window "main" only: the other window's page is refused.
        EXPECT_EQ(error_text(h.platform().call("second", key)),
                  "Command " + key + " not allowed by ACL");
    }
    // Only the granted call toggled: once for window "main", never for "second".
    EXPECT_TRUE(h.platform().window("main")->state.maximized);
    EXPECT_FALSE(h.platform().window("second")->state.maximized);
    EXPECT_TRUE(h.platform().window("main")->webview.devtools_open);
    EXPECT_FALSE(h.platform().window("second")->webview.devtools_open);
}

} // namespace
