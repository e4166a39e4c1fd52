/*
 * Tests the tray icon commands a page sends through the page-objects fixture, checked against what
 * the headless platform records. An icon is created from image and menu resources made in the same
 * test. It is then changed by each setter and looked up and removed from two windows. The tests
 * also cover refused ids and arguments, a desktop without a status-notifier host, and menu clicks
 * that travel from the icon back to the page's listener.
 */
#include "page_objects_fixture.hpp"

namespace {

using desk_test::json;
using desk_test::two_pixels;

class TrayCommands : public desk_test::PageObjects {};

TEST_F(TrayCommands, AnIconShowsWhatThePageSetsAndGoesWhenClosed) {
    // The two-pixel image gives the icon a width the platform record can be checked against below.
    auto image = ok("image|new", two_pixels())["rid"];
    auto show = make({{"kind", "item"}, {"id", "show"}, {"text", "Show"}});
    auto menu = make({{"kind", "menu"}, {"items", {show}}});
    auto tray = ok("tray|new", {{"id", "status"}, {"icon", image}, {"menu", menu},
                                {"title", "Kestrow"}, {"tooltip", "3 unread"}});
    // Comparing dumps also checks member order: tray|new answers only rid then id, and none of the
    // title, tooltip, menu or icon it was given.
    EXPECT_EQ(tray.dump(), json({{"rid", tray["rid"]}, {"id", "status"}}).dump());
    auto rid = tray["rid"];
    // Re-reads the platform record on every use, so each check sees the state left by the commands
    // before it.
    auto state = [&] { return h.platform().tray("status")->state; };
    EXPECT_EQ(state().icon->width, 2u);
    EXPECT_EQ(state().menu->children.at(0).id, "show");
    EXPECT_EQ(state().title, "Kestrow");
    EXPECT_EQ(state().tooltip, "3 unread");
    EXPECT_TRUE(state().visible);
    // The icon is bound to the window whose page created it, here "main".
    EXPECT_EQ(state().window_label, "main");

    struct row {
        const char* command;
        json args;
    };
    // Each setter is sent once and must answer "null". A null title, menu or icon clears that
    // setting rather than being refused.
    const row changes[] = {
        {"tray|set_title", {{"title", nullptr}}},
        {"tray|set_tooltip", {{"tooltip", "none unread"}}},
        {"tray|set_visible", {{"visible", false}}},
        {"tray|set_icon_as_template", {{"as_template", true}}},
        {"tray|set_show_menu_on_left_click", {{"show", false}}},
        {"tray|set_temp_dir_path", {{"path", "/tmp/kestrow-icons"}}},
        {"tray|set_menu", {{"menu", nullptr}}},
        {"tray|set_icon", {{"icon", nullptr}}},
    };
    // Taken by value so the const row can be given the rid before it is sent.
    for (auto r : changes) {
        SCOPED_TRACE(r.command);
        r.args["rid"] = rid;
        EXPECT_EQ(call(r.command, r.args), "null");
    }
    EXPECT_EQ(state().title, std::nullopt);
    EXPECT_EQ(state().tooltip, "none unread");
    EXPECT_FALSE(state().visible);
    EXPECT_TRUE(state().icon_as_template);
    EXPECT_FALSE(state().menu_on_left_click);
    EXPECT_EQ(state().temp_dir, std::filesystem::path("/tmp/kestrow-icons"));
    EXPECT_FALSE(state().menu);
    EXPECT_FALSE(state().icon);
    // Restores the icon and clears the template flag in one command, after set_icon_as_template
    // had set it.
    EXPECT_EQ(call("tray|set_icon_with_as_template",
                   {{"rid", rid}, {"icon", image}, {"as_template", false}}),
              "null");
    EXPECT_TRUE(state().icon);
    EXPECT_FALSE(state().icon_as_template);

    // The lookup answers the same rid and id object that creation answered.
    EXPECT_EQ(call("tray|get_by_id", {{"id", "status"}}), tray.dump());
    // From window "second" the icon is not found, so lookup answers null and removal an error.
    // This removal runs first so the icon is still there for the removal from "main".
    EXPECT_EQ(call("tray|get_by_id", {{"id", "status"}}, "second"), "null");
    EXPECT_EQ(call("tray|remove_by_id", {{"id", "status"}}, "second"),
              R"(error: there is no tray icon with the id "status")");
    EXPECT_EQ(call("tray|remove_by_id", {{"id", "status"}}), "null");
    // The platform keeps its record of a removed icon and marks it, so the test can still read it.
    EXPECT_TRUE(h.platform().tray("status")->removed);
    // Removal also frees the resource id, so a later setter call on it fails.
    EXPECT_EQ(call("tray|set_title", {{"rid", rid}, {"title", "x"}}),
              "error: resource id " + rid.dump() + " does not exist");
    // Its id is free again.
    EXPECT_EQ(call("tray|new", {{"id", "status"}}, "second").substr(0, 7), R"({"rid":)");
}

// Icons without an id are numbered across windows: the one made from "second" gets tray-2.
TEST_F(TrayCommands, IdsAreUniqueAndBadSettingsAreRefused) {
    EXPECT_EQ(ok("tray|new")["id"], "tray-1");
    EXPECT_EQ(ok("tray|new", json::object(), "second")["id"], "tray-2");
    auto item = make({{"kind", "item"}});
    struct row {
        json args;
        std::string expected;
    };
    // An empty id is refused with the same already-exists text as a repeated one.
    const row rows[] = {
        {{{"id", "tray-1"}}, R"(error: a tray icon with the id "tray-1" already exists)"},
        {{{"id", ""}}, R"(error: a tray icon with the id "" already exists)"},
        {{{"menu", item}}, "error: resource id " + std::to_string(item) + " is not a menu or submenu"},
        {{{"icon", item}}, "error: resource id " + std::to_string(item) + " is not an image"},
        {{{"temp_dir_path", "icons"}},
         "error: invalid args `temp_dir_path` for command `plugin:tray|new`: expected an "
         "absolute path"},
        {{{"visible", "yes"}},
         "error: invalid args `visible` for command `plugin:tray|new`: invalid type: a string, "
         "expected a boolean"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.dump());
        EXPECT_EQ(call("tray|new", r.args), r.expected);
    }
    // Setters check the resource kind as well: a menu item's rid is not a tray icon.
    EXPECT_EQ(call("tray|set_visible", {{"rid", item}, {"visible", true}}),
              "error: resource id " + std::to_string(item) + " is not a tray icon");
}

TEST_F(TrayCommands, WithoutAStatusNotifierHostNewAnswersAnError) {
    // Without a host, tray|new fails before it takes the id, so the same id succeeds once the host
    // is back.
    h.platform().set_status_notifier_host(false);
    EXPECT_EQ(call("tray|new", {{"id", "status"}}),
              "error: no status-notifier host is running: the desktop shows no tray icons");
    h.platform().set_status_notifier_host(true);
    EXPECT_EQ(ok("tray|new", {{"id", "status"}})["id"], "status") << "the failed id is free";
}

TEST_F(TrayCommands, ClicksInTheIconsMenuReachItsPage) {
    // Registers handler 1 for menu clicks before the icon exists.
    ASSERT_EQ(call("event|listen", {{"event", "menu://click"}, {"handler", 1}}), "1");
    auto show = make({{"kind", "item"}, {"id", "show"}, {"text", "Show"}});
    ok("tray|new", {{"id", "status"}, {"menu", make({{"kind", "menu"}, {"items", {show}}})}});
    ASSERT_EQ(call("menu|set_text", {{"rid", show}, {"text", "Show Window"}}), "null");
    // Flushes so the renamed entry reaches the platform's copy of the icon's menu before it is
    // read.
    h.platform().flush();
    auto shown = h.platform().tray("status")->state.menu->children.at(0);
    EXPECT_EQ(shown.text, "Show Window") << "the icon's menu follows its entries";
    // Clicks the shown entry by its platform key as if in window "main". The page gets the entry's
    // rid and id, not its key.
    ASSERT_TRUE(h.platform().deliver_menu_key(shown.key, "main"));
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.dump(), json({{"rid", show}, {"id", "show"}}).dump());
}

} // namespace
