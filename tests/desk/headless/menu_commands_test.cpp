#include "page_objects_fixture.hpp"

namespace {

using desk::backend::menu_node;
using desk_test::json;
using desk_test::two_pixels;

class MenuCommands : public desk_test::PageObjects {
protected:
    // "text[children]" of a shown menu tree, "-" for a separator, "*" before a checked item.
    static std::string outline(const menu_node& node) {
        std::string out;
        for (const auto& child : node.children) {
            if (&child != &node.children.front())
                out += ", ";
            if (child.type == menu_node::kind::predefined &&
                child.predefined == desk::predefined_item::separator) {
                out += "-";
                continue;
            }
            out += (child.checked ? "*" : "") + child.text;
            if (!child.enabled)
                out += "(off)";
            if (child.icon)
                out += "(icon)";
            if (child.type == menu_node::kind::submenu)
                out += "[" + outline(child) + "]";
        }
        return out;
    }
    std::string shown(std::string_view label = "main") {
        h.platform().flush(); // changes show on the next turn of the loop
        auto menu = h.platform().window_menu(label);
        return menu ? outline(*menu) : "<the window's own>";
    }
    std::uint64_t key_of(std::string_view id, std::string_view label = "main") {
        std::vector<menu_node> pending{*h.platform().window_menu(label)};
        while (!pending.empty()) {
            auto node = pending.back();
            pending.pop_back();
            if (node.id == id)
                return node.key;
            pending.insert(pending.end(), node.children.begin(), node.children.end());
        }
        ADD_FAILURE() << "no entry " << id;
        return 0;
    }
};

TEST_F(MenuCommands, MakesEntriesOfEveryKindAndFindsThemById) {
    auto image = ok("image|new", two_pixels())["rid"];
    auto save = ok("menu|new", {{"kind", "item"}, {"id", "save"}, {"text", "Save"},
                                {"accelerator", "CmdOrCtrl+S"}});
    EXPECT_EQ(save.dump(), json({{"rid", save["rid"]}, {"id", "save"}, {"kind", "item"}}).dump());
    auto wrap = make({{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
    auto logo = make({{"kind", "icon"}, {"text", "Logo"}, {"icon", image}});
    auto line = make({{"kind", "predefined"}, {"item", "separator"}});
    auto file = make({{"kind", "submenu"}, {"id", "file"}, {"text", "File"},
                      {"items", {save["rid"], line, wrap}}});
    auto bar = make({{"kind", "menu"}, {"items", {file, logo}}});

    EXPECT_EQ(call("menu|items", {{"rid", bar}}),
              json({{{"rid", file}, {"id", "file"}, {"kind", "submenu"}},
                    {{"rid", logo}, {"id", std::to_string(logo)}, {"kind", "icon"}}})
                  .dump());
    EXPECT_EQ(call("menu|get", {{"rid", bar}, {"id", "wrap"}}),
              json({{"rid", wrap}, {"id", "wrap"}, {"kind", "check"}}).dump());
    EXPECT_EQ(call("menu|get", {{"rid", bar}, {"id", "nothing"}}), "null");
    EXPECT_EQ(call("menu|text", {{"rid", save["rid"]}}), R"("Save")");
    EXPECT_EQ(call("menu|is_checked", {{"rid", wrap}}), "true");
    EXPECT_EQ(call("menu|is_enabled", {{"rid", file}}), "true");

    ASSERT_EQ(call("menu|set_as_window_menu", {{"rid", bar}}), "null");
    EXPECT_EQ(shown(), "File[Save, -, *Wrap], Logo(icon)");
    EXPECT_EQ(h.platform().window_menu("main")->children[0].children[0].shortcut,
              desk::accelerator::parse("CmdOrCtrl+S"));
}

TEST_F(MenuCommands, RefusesBadEntriesAndMenusThatWouldHoldThemselves) {
    auto item = make({{"kind", "item"}, {"text", "A"}});
    auto sub = make({{"kind", "submenu"}, {"text", "Sub"}});
    auto outer = make({{"kind", "submenu"}, {"text", "Outer"}, {"items", {sub}}});
    auto bar = make({{"kind", "menu"}});
    auto image = ok("image|new", two_pixels())["rid"];
    struct row {
        const char* command;
        json args;
        std::string expected;
    };
    const auto id = [](std::uint32_t rid) { return std::to_string(rid); };
    const row rows[] = {
        {"menu|new", {{"kind", "button"}},
         R"(error: invalid args `kind` for command `plugin:menu|new`: expected one of "menu", )"
         R"("submenu", "item", "check", "icon", "predefined")"},
        {"menu|new", {{"kind", "predefined"}, {"item", "print"}},
         "error: invalid args `item` for command `plugin:menu|new`: expected one of "
         "\"separator\", \"about\", \"services\", \"hide\", \"hide_others\", \"show_all\", "
         "\"quit\", \"undo\", \"redo\", \"cut\", \"copy\", \"paste\", \"select_all\", "
         "\"fullscreen\", \"minimize\", \"maximize\", \"close_window\""},
        {"menu|new", {{"kind", "item"}, {"accelerator", "CmdOrCtrl+Nope"}},
         "error: invalid args `accelerator` for command `plugin:menu|new`: "},
        {"menu|new", {{"kind", "item"}, {"text", 5}},
         "error: invalid args `text` for command `plugin:menu|new`: invalid type: the integer 5, "
         "expected a string"},
        {"menu|new", {{"kind", "icon"}, {"icon", item}},
         "error: resource id " + id(item) + " is not an image"},
        {"menu|new", {{"kind", "submenu"}, {"items", {bar}}},
         "error: resource id " + id(bar) + " is a menu, which cannot go into another; use a submenu"},
        {"menu|append", {{"rid", sub}, {"items", sub}},
         "error: resource id " + id(sub) + " holds menu " + id(sub) + " and cannot go into it"},
        {"menu|append", {{"rid", sub}, {"items", {item, outer}}},
         "error: resource id " + id(outer) + " holds menu " + id(sub) + " and cannot go into it"},
        {"menu|append", {{"rid", item}, {"items", sub}},
         "error: resource id " + id(item) + " is not a menu or submenu"},
        {"menu|append", {{"rid", bar}, {"items", "x"}},
         "error: invalid args `items` for command `plugin:menu|append`: expected a resource id or "
         "an array of them"},
        {"menu|insert", {{"rid", bar}, {"items", item}, {"position", 1}},
         "error: invalid args `position` for command `plugin:menu|insert`: the menu has 0 entries"},
        {"menu|remove", {{"rid", bar}, {"item", item}},
         "error: resource id " + id(item) + " is not an entry of menu " + id(bar)},
        {"menu|set_checked", {{"rid", item}, {"checked", true}},
         "error: the item entry " + id(item) + " has no check mark"},
        {"menu|text", {{"rid", bar}}, "error: the menu entry " + id(bar) + " has no text"},
        {"menu|set_icon", {{"rid", item}, {"icon", image}},
         "error: the item entry " + id(item) + " has no icon"},
        {"menu|set_as_app_menu", {{"rid", sub}},
         "error: resource id " + id(sub) + " is not a menu"},
        {"menu|set_as_window_menu", {{"rid", bar}, {"window", "elsewhere"}},
         "error: there is no window labelled elsewhere"},
        {"menu|popup", {{"rid", bar}, {"at", {{"x", 1.5}, {"y", 2}}}},
         "error: invalid args `at` for command `plugin:menu|popup`: expected {x, y} with integer "
         "coordinates"},
        {"menu|set_as_help_menu_for_nsapp", {{"rid", bar}},
         "error: resource id " + id(bar) + " is not a submenu"},
        {"menu|items", {{"rid", 99999}}, "error: resource id 99999 does not exist"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.dump());
        auto got = call(r.command, r.args);
        EXPECT_TRUE(got.starts_with(r.expected)) << got;
    }
    EXPECT_EQ(call("menu|items", {{"rid", sub}}), "[]") << "a refused change changes nothing";
}

TEST_F(MenuCommands, AMenuOnTheWindowFollowsEveryChangeAndReportsClicksToItsPage) {
    ASSERT_EQ(call("event|listen", {{"event", "menu://click"}, {"handler", 7}}), "7");
    auto open = make({{"kind", "item"}, {"id", "open"}, {"text", "Open"}});
    auto wrap = make({{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}});
    auto quit = make({{"kind", "item"}, {"id", "quit"}, {"text", "Quit"}});
    auto minimize = make({{"kind", "predefined"}, {"item", "minimize"}, {"text", "Tuck Away"}});
    auto file = make({{"kind", "submenu"}, {"text", "File"}, {"items", {open, wrap}}});
    auto bar = make({{"kind", "menu"}, {"items", {file}}});
    ASSERT_EQ(call("menu|set_as_window_menu", {{"rid", bar}}), "null");
    EXPECT_EQ(shown(), "File[Open, Wrap]");

    ASSERT_EQ(call("menu|append", {{"rid", file}, {"items", {quit, minimize}}}), "null");
    ASSERT_EQ(call("menu|insert", {{"rid", file}, {"items", quit}, {"position", 0}}), "null");
    ASSERT_EQ(call("menu|remove", {{"rid", file}, {"item", quit}}), "null");
    ASSERT_EQ(call("menu|prepend", {{"rid", bar}, {"items", open}}), "null");
    ASSERT_EQ(call("menu|set_text", {{"rid", open}, {"text", "Open…"}}), "null");
    ASSERT_EQ(call("menu|set_enabled", {{"rid", quit}, {"enabled", false}}), "null");
    EXPECT_EQ(shown(), "Open…, File[Open…, Wrap, Quit(off), Tuck Away]");
    EXPECT_EQ(call("menu|remove_at", {{"rid", bar}, {"position", 0}}),
              json({{"rid", open}, {"id", "open"}, {"kind", "item"}}).dump());
    EXPECT_EQ(call("menu|remove_at", {{"rid", bar}, {"position", 5}}), "null");
    EXPECT_EQ(shown(), "File[Open…, Wrap, Quit(off), Tuck Away]");

    // Clicks reach the page as events; a check item's mark flips first.
    ASSERT_TRUE(h.platform().deliver_menu_key(key_of("open"), "main"));
    ASSERT_TRUE(h.platform().deliver_menu_key(key_of("wrap"), "main"));
    ASSERT_TRUE(h.platform().deliver_menu_key(key_of(std::to_string(minimize)), "main"));
    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, "menu://click");
    EXPECT_EQ(got[0].payload.dump(), json({{"rid", open}, {"id", "open"}}).dump());
    EXPECT_EQ(got[1].payload.dump(),
              json({{"rid", wrap}, {"id", "wrap"}, {"checked", true}}).dump());
    EXPECT_EQ(got[1].handlers, std::vector<std::uint32_t>{7});
    EXPECT_EQ(call("menu|is_checked", {{"rid", wrap}}), "true");
    EXPECT_EQ(shown(), "File[Open…, *Wrap, Quit(off), Tuck Away]");
    EXPECT_TRUE(h.platform().window("main")->state.minimized) << "a predefined item does its work";
    EXPECT_TRUE(events("second").empty());

    // Another menu takes its place; closing that one gives the window its own bar back.
    auto other = make({{"kind", "menu"}, {"items", {quit}}});
    EXPECT_EQ(call("menu|set_as_app_menu", {{"rid", other}}), std::to_string(bar));
    EXPECT_EQ(shown(), "Quit(off)");
    ASSERT_EQ(call("resources|close", {{"rid", other}}), "null");
    EXPECT_EQ(shown(), "<the window's own>");
    EXPECT_EQ(call("menu|set_as_windows_menu_for_nsapp", {{"rid", file}}), "null");
    EXPECT_EQ(shown(), "<the window's own>") << "a macOS placement changes nothing here";
}

TEST_F(MenuCommands, PopsUpContextMenusAndMakesTheStandardMenuBar) {
    auto bar = ok("menu|create_default")["rid"];
    ASSERT_EQ(call("menu|set_as_window_menu", {{"rid", bar}, {"window", "second"}}), "null");
    auto standard = *h.platform().window_menu("second");
    EXPECT_EQ(outline(standard), "Test App[, -, , -, , , , -, ], Edit[, , -, , , , ], View[], "
                                 "Window[, , -, ]");
    EXPECT_EQ(standard.children[1].children[4].predefined, desk::predefined_item::copy);
    EXPECT_EQ(standard.children[3].children[3].predefined, desk::predefined_item::close_window);
    EXPECT_EQ(shown(), "<the window's own>") << "the caller's window keeps its own bar";

    auto edit = ok("menu|get", {{"rid", bar}, {"id", std::to_string(bar.get<int>() + 11)}});
    ASSERT_EQ(call("menu|popup", {{"rid", bar}, {"at", {{"x", 30}, {"y", 40}}}}), "null");
    ASSERT_EQ(call("menu|popup", {{"rid", bar}, {"window", "second"}}), "null");
    EXPECT_EQ(call("menu|popup", {{"rid", bar}}, "second"),
              "error: resource id " + bar.dump() + " does not exist");
    auto popups = h.platform().popups();
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0].window, "main");
    EXPECT_EQ(popups[0].position, (desk::backend::menu_position{30, 40}));
    EXPECT_EQ(popups[1].window, "second");
    EXPECT_FALSE(popups[1].position);
    EXPECT_EQ(outline(popups[0].menu), outline(standard));
    EXPECT_EQ(edit["kind"], "submenu");
}

} // namespace
