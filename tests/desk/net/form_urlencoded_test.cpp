#include "desk/net/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace desk::net {
namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

TEST(form_urlencoded, parse_splits_decodes_and_skips_empty_pieces) {
    const std::pair<std::string, form_pairs> cases[] = {
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"a+b=c%20d+", {{"a b", "c d "}}},
        {"&&a&=b&", {{"a", ""}, {"", "b"}}},
        {"code=1=2&to=%2Fissues%2f42", {{"code", "1=2"}, {"to", "/issues/42"}}},
        {"%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
        {"%2B=%C3%A9%E2%82%AC", {{"+", "\xC3\xA9\xE2\x82\xAC"}}},
        {"", {}},
    };
    for (const auto& [input, pairs] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_form_urlencoded(input), pairs);
    }
}

TEST(form_urlencoded, parse_replaces_invalid_utf8_per_maximal_subpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"%FF", fffd},
        {"%C3", fffd},                                            // truncated at the end
        {"%E2%82x", std::string(fffd) + "x"},                     // truncated before ASCII
        {"%F0%80%80%80", std::string(fffd) + fffd + fffd + fffd}, // overlong
        {"%ED%A0%80", std::string(fffd) + fffd + fffd},           // surrogate
        {"%C3%C3%A9", std::string(fffd) + "\xC3\xA9"}, // the second lead byte starts afresh
        {"\xF4\x90\x80\x80", std::string(fffd) + fffd + fffd + fffd}, // above U+10FFFF
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [input, name] : cases) {
        SCOPED_TRACE(input);
        auto pairs = parse_form_urlencoded(input);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].first, name);
    }
}

TEST(form_urlencoded, serialize_escapes_all_but_the_safe_bytes) {
    EXPECT_EQ(serialize_form_urlencoded(
                  {{"app", "kestrow"}, {"native", "1"}, {"challenge", "Az09*-._ ~+/&=\xC3\xA9"}}),
              "app=kestrow&native=1&challenge=Az09*-._+%7E%2B%2F%26%3D%C3%A9");
    EXPECT_EQ(serialize_form_urlencoded({}), "");
    EXPECT_EQ(serialize_form_urlencoded({{"", ""}}), "=");

    form_pairs pairs = {{"a b", "c&d=e"}, {"", ""}, {"\xF0\x9F\x98\x80", "%41+"}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

} // namespace
} // namespace desk::net
