#include "client/types.hpp"

#include <gtest/gtest.h>
#include <string>

namespace quorin_client::types {
namespace {

namespace json = desk::util::json;

const std::string user = R"({"id":"u1","email":"a@example.com","name":"Ada","role":"owner"})";
const std::string workspace = R"({"id":"w1","name":"Main"})";

std::string session_with(const std::string& u, const std::string& w) {
    return R"({"token":"tok","user":)" + u + R"(,"workspace":)" + w + "}";
}

TEST(Session, ReadsWithOptionalFieldsAbsentNullOrSetAndUnknownKeysIgnored) {
    auto plain = json::parse_as<Session>(session_with(user, workspace));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(
        *plain,
        (Session{"tok", {"u1", "a@example.com", "Ada", "owner", {}, {}}, {"w1", "Main", {}}}));

    auto full = json::parse_as<Session>(
        R"({"extra":[1,{}],"token":"tok","workspace":{"id":"w1","name":"Main","kind":"team","x":1},)"
        R"("user":{"id":"u1","email":"e","name":"n","role":"r","title":null,"avatar_url":"https://a/b.png"}})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->user.title, std::nullopt);
    EXPECT_EQ(full->user.avatar_url, "https://a/b.png");
    EXPECT_EQ(full->workspace.kind, "team");

    // The array form: every field in declaration order.
    auto array = json::parse_as<Session>(
        R"(["tok",["u1","a@example.com","Ada","owner",null,null],["w1","Main",null]])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(*array, *plain);
}

TEST(Session, RefusesMalformedTexts) {
    const std::string texts[] = {
        "",
        "null",
        "[]",
        R"("tok")",
        session_with(R"({"id":"u1","email":"e","name":"n"})", workspace), // user without role
        session_with(user, R"({"id":"w1"})"),
        session_with(user, "null"),
        R"({"token":"tok","user":)" + user + "}", // no workspace
        R"({"token":null,"user":)" + user + R"(,"workspace":)" + workspace + "}",
        R"({"token":7,"user":)" + user + R"(,"workspace":)" + workspace + "}",
        session_with(R"({"id":"u1","email":"e","name":"n","role":"r","title":3})", workspace),
        R"({"token":"a","token":"b","user":)" + user + R"(,"workspace":)" + workspace + "}",
        session_with(user, workspace) + " x",
        R"(["tok",["u1","a@example.com","Ada","owner"],["w1","Main",null]])", // short user array
        R"(["tok",["u1","a@example.com","Ada","owner",null,null],["w1","Main",null],1])",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::parse_as<Session>(text));
    }
}

} // namespace
} // namespace quorin_client::types
