#include "page_objects_fixture.hpp"

namespace {

using desk_test::json;
using desk_test::two_pixels;

class Resources : public desk_test::PageObjects {};

TEST_F(Resources, AClosedIdIsGoneAndIdsOfAnotherPageAreUnknownThere) {
    auto image = ok("image|new", two_pixels())["rid"];
    auto theirs = ok("image|new", two_pixels(), "second")["rid"];
    const std::string gone = "error: resource id " + image.dump() + " does not exist";

    EXPECT_EQ(call("image|size", {{"rid", theirs}}),
              "error: resource id " + theirs.dump() + " does not exist");
    EXPECT_EQ(call("resources|close", {{"rid", theirs}}),
              "error: resource id " + theirs.dump() + " does not exist");
    EXPECT_EQ(call("resources|close", {{"rid", image}}), "null");
    EXPECT_EQ(call("image|size", {{"rid", image}}), gone);
    EXPECT_EQ(call("resources|close", {{"rid", image}}), gone);
    EXPECT_EQ(call("resources|close"),
              "error: invalid args `rid` for command `plugin:resources|close`: command "
              "plugin:resources|close missing required key rid");
    EXPECT_EQ(call("image|size", {{"rid", theirs}}, "second"), R"({"width":2,"height":1})");
}

TEST_F(Resources, EverythingAPageMadeGoesWithItsPage) {
    auto image = ok("image|new", two_pixels())["rid"];
    auto menu = make({{"kind", "menu"}, {"items", {make({{"kind", "item"}, {"text", "A"}})}}});
    ASSERT_EQ(call("menu|set_as_window_menu", {{"rid", menu}}), "null");
    ASSERT_EQ(call("tray|new", {{"id", "mine"}, {"icon", image}, {"menu", menu}}).substr(0, 7),
              R"({"rid":)");
    ok("tray|new", {{"id", "theirs"}}, "second");
    ASSERT_TRUE(h.platform().window_menu("main"));

    // The page starts loading another document: its objects go, the other page's stay.
    reload("main");
    EXPECT_EQ(call("image|size", {{"rid", image}}),
              "error: resource id " + image.dump() + " does not exist");
    EXPECT_EQ(call("menu|items", {{"rid", menu}}),
              "error: resource id " + std::to_string(menu) + " does not exist");
    EXPECT_FALSE(h.platform().window_menu("main")) << "the window's own menu bar is back";
    EXPECT_TRUE(h.platform().tray("mine")->removed);
    EXPECT_FALSE(h.platform().tray("theirs")->removed);
    // Ids are not given out again.
    EXPECT_GT(ok("image|new", two_pixels())["rid"].get<std::uint32_t>(), menu);

    // A window that closes takes its page's objects along.
    ASSERT_TRUE(h.platform().deliver_close_request("second"));
    h.platform().flush();
    EXPECT_TRUE(h.platform().tray("theirs")->removed);
}

TEST_F(Resources, APageOfAnotherOriginReachesNoneOfTheseCommands) {
    for (const char* command : {"plugin:resources|close", "plugin:image|new", "plugin:menu|new",
                                "plugin:menu|popup", "plugin:tray|new", "plugin:tray|set_icon"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(desk_test::error_text(h.platform().call("main", command, json::object(),
                                                          std::string(desk_test::foreign_origin))),
                  "Command " + std::string(command) + " not allowed by ACL");
    }
    EXPECT_FALSE(h.platform().tray("tray-1"));
}

} // namespace
