#include "desk/core/acl.hpp"

#include <gtest/gtest.h>

namespace {

using desk::command_grant;
using desk::glob_pattern;
using desk::origin_context;

glob_pattern glob(std::string_view text) {
    return *glob_pattern::parse(text);
}

TEST(GlobPattern, MatchesLabels) {
    struct row {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const row rows[] = {
        {"main", "main", true},     {"main", "Main", false},   {"main", "main2", false},
        {"main", "", false},        {"*", "", true},           {"*", "anything", true},
        {"m*n", "main", true},      {"m*n", "mainx", false},   {"*-*", "a-b-c", true},
        {"ma?n", "main", true},     {"ma?n", "man", false},    {"[mn]ain", "nain", true},
        {"[!m]ain", "main", false}, {"[!m]ain", "rain", true}, {"w[0-9]", "w7", true},
        {"w[0-9]", "wx", false},    {"[]]x", "]x", true},      {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false}, {"**", "x", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.text);
        EXPECT_EQ(glob(r.pattern).matches(r.text), r.matches);
    }
    EXPECT_FALSE(glob_pattern::parse("[abc"));
    EXPECT_FALSE(glob_pattern::parse("x[!"));
}

class Decide : public ::testing::Test {
protected:
    Decide() {
        commands.allowed["plugin:window|inner_size"] = {
            command_grant{origin_context::local, {glob("main")}, {}}};
        commands.allowed["plugin:webview|webview_size"] = {
            command_grant{origin_context::local, {}, {glob("view-*")}}};
        commands.allowed["plugin:event|emit"] = {
            command_grant{origin_context::local, {glob("main")}, {}},
            command_grant{origin_context::remote, {glob("*")}, {}}};
        commands.allowed["plugin:app|name"] = {
            command_grant{origin_context::local, {glob("*")}, {}}};
        commands.denied["plugin:app|name"] = {
            command_grant{origin_context::local, {glob("other")}, {}}};
    }
    desk::resolved_commands commands;
};

TEST_F(Decide, GrantsOnlyMatchingContextAndLabels) {
    EXPECT_TRUE(
        decide(commands, "plugin:window|inner_size", "main", "main", origin_context::local));
    EXPECT_FALSE(
        decide(commands, "plugin:window|inner_size", "main", "main", origin_context::remote));
    EXPECT_FALSE(
        decide(commands, "plugin:window|inner_size", "other", "other", origin_context::local));
    // The web view patterns grant by the web view's label alone.
    EXPECT_TRUE(
        decide(commands, "plugin:webview|webview_size", "w", "view-1", origin_context::local));
    EXPECT_FALSE(
        decide(commands, "plugin:webview|webview_size", "view-1", "w", origin_context::local));
}

TEST_F(Decide, RefusesUnknownKeysAndWrongSpelling) {
    for (const char* key : {"plugin:window|set_size", "plugin:window|inner_size ",
                            "plugin:Window|inner_size", "window|inner_size", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(decide(commands, key, "main", "main", origin_context::local));
    }
}

TEST_F(Decide, ReturnsTheMatchingGrantsAndLetsDenialsWin) {
    auto remote = decide(commands, "plugin:event|emit", "x", "x", origin_context::remote);
    ASSERT_TRUE(remote);
    ASSERT_EQ(remote->size(), 1u);
    EXPECT_EQ(remote->front().context, origin_context::remote);

    EXPECT_TRUE(decide(commands, "plugin:app|name", "main", "main", origin_context::local));
    EXPECT_FALSE(decide(commands, "plugin:app|name", "other", "other", origin_context::local));
}

} // namespace
