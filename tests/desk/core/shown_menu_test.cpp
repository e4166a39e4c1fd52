#include "desk/core/backend.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using desk::predefined_item;
using desk::backend::menu_node;

// Entries written as words: "-" a separator, "services" and "hide" standard items the platform
// lacks, "quit" one it has, "[" and "]" around a submenu's entries, any other word an item.
menu_node parse(const std::vector<std::string>& words, std::size_t& at) {
    menu_node node;
    node.type = menu_node::kind::submenu;
    while (at < words.size() && words[at] != "]") {
        const std::string& word = words[at++];
        menu_node child;
        child.key = at;
        if (word == "[") {
            child = parse(words, at);
            ++at;
        } else if (word == "-" || word == "services" || word == "hide" || word == "quit") {
            child.type = menu_node::kind::predefined;
            child.predefined = word == "-"          ? predefined_item::separator
                               : word == "services" ? predefined_item::services
                               : word == "hide"     ? predefined_item::hide
                                                    : predefined_item::quit;
            child.text = word;
        } else {
            child.id = word;
            child.text = word;
        }
        node.children.push_back(std::move(child));
    }
    return node;
}

std::vector<std::string> words_of(const menu_node& node) {
    std::vector<std::string> out;
    for (const auto& child : node.children) {
        if (child.type == menu_node::kind::submenu) {
            out.push_back("[");
            for (auto& word : words_of(child))
                out.push_back(word);
            out.push_back("]");
        } else {
            out.push_back(child.text);
        }
    }
    return out;
}

std::vector<std::string> shown(const std::vector<std::string>& words) {
    std::size_t at = 0;
    const auto has = [](predefined_item item) {
        return item != predefined_item::services && item != predefined_item::hide;
    };
    return words_of(desk::backend::shown_menu(parse(words, at), has));
}

TEST(ShownMenu, LeavesOutMissingItemsAndTheSeparatorsThatWouldStandTogetherOrAtAnEdge) {
    struct row {
        std::vector<std::string> entries;
        std::vector<std::string> shown;
    };
    const row rows[] = {
        // An application menu whose standard items between separators are missing.
        {{"about", "check", "-", "settings", "-", "services", "-", "hide", "hide", "-", "quit"},
         {"about", "check", "-", "settings", "-", "quit"}},
        {{"-", "-", "a", "-", "-", "b", "-"}, {"a", "-", "b"}},
        {{"a", "-", "services"}, {"a"}},
        {{"services", "-", "a"}, {"a"}},
        {{"-", "services", "-"}, {}},
        {{"a", "-", "quit"}, {"a", "-", "quit"}},
        // Inside submenus too; an emptied submenu keeps its place.
        {{"[", "-", "a", "-", "hide", "]", "-", "[", "services", "]"},
         {"[", "a", "]", "-", "[", "]"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.entries));
        EXPECT_EQ(shown(r.entries), r.shown);
    }
}

TEST(ShownMenu, KeepsTheEntriesItShowsAsTheyWere) {
    std::size_t at = 0;
    menu_node root = parse({"a", "-", "services", "-", "quit"}, at);
    root.children[0].checked = true;
    root.children[0].enabled = false;
    const auto result = desk::backend::shown_menu(
        root, [](predefined_item item) { return item != predefined_item::services; });
    ASSERT_EQ(result.children.size(), 3u);
    EXPECT_EQ(result.children[0].key, root.children[0].key);
    EXPECT_EQ(result.children[0].id, "a");
    EXPECT_TRUE(result.children[0].checked);
    EXPECT_FALSE(result.children[0].enabled);
    EXPECT_EQ(result.children[1].key, root.children[1].key);
    EXPECT_EQ(result.children[2].key, root.children[4].key);
}

} // namespace
