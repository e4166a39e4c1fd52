#include "desk/util/json.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

namespace json = desk::util::json;
using namespace std::string_literals;

struct text_case {
    std::string text;
    std::string expected; // the compact form of the value, or the error message
};

TEST(JsonParse, AcceptsOneValueWithBlanksAround) {
    const text_case cases[] = {
        {" \t\n\r{}\r\n ", "{}"},
        {R"({"b":[true,false,null],"a":{"c":"d"}})", R"({"a":{"c":"d"},"b":[true,false,null]})"},
        {R"( [ 1 , -0 , 2.5 , -1e-2 , 1E+2 ] )", "[1,0,2.5,-0.01,100.0]"},
        {R"("\u00e9\ud83d\ude00\u0000\/")", "\"é😀\\u0000/\""},
        {"\"é😀\"", "\"é😀\""},
        {std::string(128, '[') + std::string(128, ']'),
         std::string(128, '[') + std::string(128, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(json::dump(*parsed), c.expected);
    }
}

TEST(JsonParse, RefusesWithAMessageNamingTheFaultAndItsPlace) {
    const text_case cases[] = {
        {"", "unexpected end of input"},
        {" \n ", "unexpected end of input"},
        {"[1,2", "unexpected end of input"},
        {R"({"a")", "unexpected end of input"},
        {R"("abc)", "unexpected end of input"},
        {"tru", "unexpected end of input"},
        {"-", "unexpected end of input"},
        {"x", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"/* comment */ {}", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[\"a\"\n,\n  x]", "expected value at line 3 column 3"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"a\nb\"", "control character in string at line 1 column 3"},
        {R"("\x")", "invalid escape in string at line 1 column 3"},
        {R"("\u12")", "invalid escape in string at line 1 column 6"},
        {R"("\ud800")", "unpaired surrogate in string escape at line 1 column 8"},
        {"\"\xFF\"", "invalid utf-8 in string at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {std::string(129, '['), "nesting deeper than 128 levels at line 1 column 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        ASSERT_FALSE(parsed) << json::dump(*parsed);
        EXPECT_EQ(parsed.error().message, c.expected);
    }
}

TEST(JsonParse, RefusesAnythingButBlanksAfterTheValue) {
    const text_case cases[] = {
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"true false", "trailing characters at line 1 column 6"},
        // Numbers end where the JSON grammar ends them.
        {"1 2", "trailing characters at line 1 column 3"},
        {"01", "trailing characters at line 1 column 2"},
        {"-01", "trailing characters at line 1 column 3"},
        {"1.5.3", "trailing characters at line 1 column 4"},
        {"1.5e+3x", "trailing characters at line 1 column 7"},
        // Only space, tab, line feed and carriage return are blanks.
        {"{} \v", "trailing characters at line 1 column 4"},
        {"{}\f", "trailing characters at line 1 column 3"},
        {"1 \0"s, "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        ASSERT_FALSE(parsed) << json::dump(*parsed);
        EXPECT_EQ(parsed.error().message, c.expected);
    }
}

TEST(JsonParse, RefusesAKeyGivenTwiceInAnyObject) {
    const text_case cases[] = {
        {R"({"channel":"beta","channel":"beta"})", "duplicate field `channel`"},
        {R"([{"x":{"k":1,"other":2,"k":1}}])", "duplicate field `k`"},
        {R"({"a\nb":1,"a\u000ab":2})", "duplicate field `a\\nb`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.expected);
    }
    EXPECT_TRUE(json::parse(R"([{"k":1},{"k":1}])")) << "the same key in sibling objects is fine";
}

TEST(JsonParse, KeepsIntegersExactWithinTheir64BitRanges) {
    const auto parsed =
        json::parse("[9223372036854775807,-9223372036854775808,18446744073709551615,"
                    "18446744073709551616,-9223372036854775809]");
    ASSERT_TRUE(parsed);
    const auto& v = *parsed;
    EXPECT_EQ(v[0].get<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(v[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(v[2].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(v[3].is_number_float()) << "beyond 64 bits an integer becomes a double";
    EXPECT_TRUE(v[4].is_number_float());
}

TEST(JsonMember, FindsMembersOfObjectsOnly) {
    const auto v = json::parse(R"({"a":null,"b":1})").value();
    ASSERT_NE(json::member(v, "a"), nullptr);
    EXPECT_TRUE(json::member(v, "a")->is_null()) << "a null member is present";
    EXPECT_EQ(json::member(v, "c"), nullptr);
    EXPECT_EQ(json::member(json::value::array({1}), "0"), nullptr);
}

// Each reader against texts it must take or refuse; `expected` is the value as the reader gives
// it (written back as JSON) or its message.
struct reader_case {
    std::string text;
    bool ok;
    std::string expected;
};

template <class Reader>
void check_reader(Reader read, std::initializer_list<reader_case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = json::parse(c.text);
        ASSERT_TRUE(v) << v.error().message;
        const auto got = read(*v);
        ASSERT_EQ(bool(got), c.ok) << (got ? "" : got.error().message);
        if (got)
            EXPECT_EQ(json::dump(json::ordered(*got)), c.expected);
        else
            EXPECT_EQ(got.error().message, c.expected);
    }
}

TEST(JsonReaders, StringAndOptionalString) {
    check_reader(json::read_string,
                 {
                     {R"("a\"b")", true, R"("a\"b")"},
                     {"null", false, "invalid type: null, expected a string"},
                     {"5", false, "invalid type: integer `5`, expected a string"},
                     {"[]", false, "invalid type: array, expected a string"},
                     {"{}", false, "invalid type: object, expected a string"},
                 });
    const auto none = json::read_optional_string(json::value(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto some = json::read_optional_string(json::value("x"));
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, "x");
    const auto wrong = json::read_optional_string(json::value(true));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: boolean `true`, expected a string");
}

TEST(JsonReaders, Bool) {
    check_reader(json::read_bool,
                 {
                     {"true", true, "true"},
                     {"false", true, "false"},
                     {"0", false, "invalid type: integer `0`, expected a boolean"},
                     {R"("true")", false, R"(invalid type: string "true", expected a boolean)"},
                     {"null", false, "invalid type: null, expected a boolean"},
                 });
}

TEST(JsonReaders, I64TakesOnlyIntegersInRange) {
    check_reader(json::read_i64,
                 {
                     {"0", true, "0"},
                     {"-0", true, "0"},
                     {"-9223372036854775808", true, "-9223372036854775808"},
                     {"9223372036854775807", true, "9223372036854775807"},
                     {"9223372036854775808", false,
                      "invalid value: integer `9223372036854775808`, expected i64"},
                     {"18446744073709551616", false,
                      "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
                     {"-9223372036854775809", false,
                      "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
                     {"2.0", false, "invalid type: floating point `2.0`, expected i64"},
                     {"2e0", false, "invalid type: floating point `2.0`, expected i64"},
                     {R"("2")", false, R"(invalid type: string "2", expected i64)"},
                     {"null", false, "invalid type: null, expected i64"},
                 });
}

TEST(JsonReaders, U32TakesOnlyIntegersInRange) {
    check_reader(json::read_u32,
                 {
                     {"0", true, "0"},
                     {"4294967295", true, "4294967295"},
                     {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
                     {"-1", false, "invalid value: integer `-1`, expected u32"},
                     {"1.0", false, "invalid type: floating point `1.0`, expected u32"},
                     {"1E2", false, "invalid type: floating point `100.0`, expected u32"},
                     {"true", false, "invalid type: boolean `true`, expected u32"},
                 });
    // Values built in code hold signed integers.
    EXPECT_EQ(json::read_u32(json::value(7)).value(), 7u);
    EXPECT_EQ(json::read_u32(json::value(-7)).error().message,
              "invalid value: integer `-7`, expected u32");
}

TEST(JsonReaders, MessagesStayOnOneLine) {
    // Quoted text is escaped as in JSON output: control characters below U+0020 never reach a
    // message raw, while DEL (U+007F) passes unchanged, as JSON allows.
    const auto got = json::read_bool(json::value("line\nbreak\x01\"\xFF\x7F"));
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().message,
        "invalid type: string \"line\\nbreak\\u0001\\\"\xEF\xBF\xBD\x7F\", expected a boolean");
}

TEST(JsonDump, CompactKeepsTheCallersKeyOrder) {
    const json::ordered v{{"version", "1"},
                          {"sha256", "ab"},
                          {"nested", {{"z", 1}, {"a", nullptr}}},
                          {"list", {true, 2.5, -3}}};
    EXPECT_EQ(json::dump(v),
              R"({"version":"1","sha256":"ab","nested":{"z":1,"a":null},"list":[true,2.5,-3]})");
}

TEST(JsonDump, EscapesOnlyWhatJsonRequires) {
    const std::string text = "\"\\/\b\f\n\r\t\x01\x1f\x7f é😀 <>&'";
    EXPECT_EQ(json::dump(json::ordered(text)),
              "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é😀 <>&'\"");
    EXPECT_EQ(json::dump(json::ordered{{"k\"ey\n", 1}}), R"({"k\"ey\n":1})");
}

TEST(JsonDump, ReplacesEachMaximalInvalidUtf8SequenceWithOneReplacementCharacter) {
    const text_case cases[] = {
        {"a\xC3", "a�"},              // truncated at the end
        {"\xC3(", "�("},              // bad continuation
        {"\xE2\x82\x41", "�A"},       // truncated three-byte sequence
        {"\xF0\x80\x80\x41", "���A"}, // overlong lead: each byte on its own
        {"\xC0\xAF", "��"},           // overlong two-byte form
        {"\xED\xA0\x80x", "���x"},    // encoded surrogate
        {"\xF4\x90\x80\x80", "����"}, // beyond U+10FFFF
        {"\x80\xBF", "��"},           // lone continuation bytes
        {"\xF0\x9F\x98", "�"},        // truncated four-byte sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::detail::escaped(c.text));
        EXPECT_EQ(json::dump(json::ordered(c.text)), "\"" + c.expected + "\"");
        EXPECT_EQ(json::dump(json::ordered{{c.text, c.text}}),
                  "{\"" + c.expected + "\":\"" + c.expected + "\"}");
    }
}

TEST(JsonDump, PrettyFormForTheSettingsFile) {
    const json::ordered prefs{{"channel", "stable"}, {"install_id", "0f\"x"}};
    EXPECT_EQ(json::dump_pretty(prefs),
              "{\n  \"channel\": \"stable\",\n  \"install_id\": \"0f\\\"x\"\n}");
    EXPECT_EQ(json::dump_pretty(json::ordered{{"a", {1, json::ordered::object()}},
                                              {"b", json::ordered::array()}}),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
    EXPECT_EQ(json::dump_pretty(json::ordered::object()), "{}");
}

TEST(JsonDump, ParsedValuesReadBackEqual) {
    const auto v = json::parse(
        R"({"s":"é\u0001\"","n":[0,-1,18446744073709551615,0.1,-2.5e-300,1e300],"o":{"x":[{}]}})");
    ASSERT_TRUE(v);
    for (const auto& text : {json::dump(*v), json::dump_pretty(*v)}) {
        SCOPED_TRACE(text);
        const auto again = json::parse(text);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *v);
    }
}

} // namespace
