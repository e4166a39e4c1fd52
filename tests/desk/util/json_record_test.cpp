#include "desk/util/json_record.hpp"
#include "tests/desk/util/json_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace json = desk::util::json;
using json_fixture::Owner;
using json_fixture::Sample;

// The shortest declaration: one required field, read from an object or an array of exactly one.
struct Version {
    std::string version;
};

constexpr auto json_record(json::tag<Version>) {
    return json::record<Version>("Version", json::field("version", &Version::version));
}

struct failure_case {
    std::string text;
    std::string message;
};

template <class T>
void expect_failures(std::initializer_list<failure_case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = json::parse_as<T>(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(JsonRecord, ReadsAnObjectIgnoringUnknownKeys) {
    const auto got = json::parse_as<Sample>(
        R"({"zzz":[1,{"deep":true}],"name":"n","note":"hello","owner":{"id":"o1","kind":"team","x":1},
            "extra":{"b":[1,2.5,null],"a":"s"},"level":4294967295})");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->name, "n");
    EXPECT_EQ(got->note, "hello");
    EXPECT_EQ(got->owner, (Owner{"o1", "team"}));
    EXPECT_EQ(json::dump(got->extra), R"({"a":"s","b":[1,2.5,null]})");
    EXPECT_EQ(got->level, 4294967295u);
}

TEST(JsonRecord, OptionalFieldsMayBeAbsentOrNullAndDefaultsStay) {
    for (const auto* text :
         {R"({"name":"n","owner":{"id":"o"},"extra":null})",
          R"({"name":"n","note":null,"owner":{"id":"o","kind":null},"extra":null})"}) {
        SCOPED_TRACE(text);
        const auto got = json::parse_as<Sample>(text);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->note, std::nullopt);
        EXPECT_EQ(got->owner.kind, std::nullopt);
        EXPECT_TRUE(got->extra.is_null()) << "a raw value may be null";
        EXPECT_EQ(got->level, 7u) << "an absent defaulted field keeps the member's default";
    }
}

TEST(JsonRecord, RefusesMissingFieldsAndValuesOfTheWrongKind) {
    expect_failures<Sample>({
        {R"({"owner":{"id":"o"},"extra":1})", "missing field `name`"},
        {R"({"name":"n","owner":{"id":"o"}})", "missing field `extra`"},
        {R"({"name":"n","owner":{},"extra":1})", "missing field `id`"},
        {R"({"name":null,"owner":{"id":"o"},"extra":1})", "invalid type: null, expected a string"},
        {R"({"name":"n","note":5,"owner":{"id":"o"},"extra":1})",
         "invalid type: integer `5`, expected a string"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1,"level":null})",
         "invalid type: null, expected u32"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1,"level":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1,"level":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1,"level":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"n","owner":["o",null],"extra":1})",
         "invalid type: array, expected a `Owner` object"},
        {R"({"name":"n","owner":"o","extra":1})",
         R"(invalid type: string "o", expected a `Owner` object)"},
        {"null", "invalid type: null, expected a `Sample` object or array"},
        {R"("Sample")", R"(invalid type: string "Sample", expected a `Sample` object or array)"},
        // A value of the wrong kind is reported before a missing field.
        {R"({"note":false})", "invalid type: boolean `false`, expected a string"},
    });
}

TEST(JsonRecord, TextFaultsComeFromTheParser) {
    expect_failures<Sample>({
        {R"({"name":"n","name":"n","owner":{"id":"o"},"extra":1})", "duplicate field `name`"},
        {R"({"name":"n","owner":{"id":"o"},"extra":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1,"x":1,"x":1})", "duplicate field `x`"},
        {R"({"name":"n","owner":{"id":"o"},"extra":1} {})",
         "trailing characters at line 1 column 43"},
        {"", "unexpected end of input"},
    });
}

// A record whose other members are skipped whatever they hold.
struct Settings {
    std::string channel;
    json::value extra;

    friend bool operator==(const Settings&, const Settings&) = default;
};

constexpr auto json_record(json::tag<Settings>) {
    return json::record<Settings>("Settings", json::array_of(2), json::other_members::skipped,
                                  json::field("channel", &Settings::channel),
                                  json::field("extra", &Settings::extra));
}

TEST(JsonRecord, OtherMembersCanBeSkippedWhateverTheyHold) {
    const Settings read{"beta", {{"k", 1}}};
    for (const std::string& text : std::vector<std::string>{
             R"({"x":1,"channel":"beta","x":[2],"extra":{"k":1}})",
             R"({"channel":"beta","x":{"a":1,"a":{"b":2,"b":[3,{"c":1,"c":1}]}},"extra":{"k":1}})",
             R"({"channel":"beta","extra":{"k":1},"x":)" + std::string(500, '[') +
                 std::string(500, ']') + "}",
             R"(["beta",{"k":1}])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::parse_as<Settings>(text), read);
    }
    // The record's own members are read as strictly as ever, and so is a text as a whole.
    expect_failures<Settings>({
        {R"({"channel":"beta","channel":"beta","extra":1})", "duplicate field `channel`"},
        {R"({"channel":"beta","extra":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"(["beta",{"k":1,"k":1}])", "duplicate field `k`"},
        {R"({"channel":"beta","extra":1,"x":[1,]})", "expected value at line 1 column 36"},
        {R"({"channel":"beta","extra":1,"x":1e999})", "number out of range at line 1 column 37"},
        {R"({"channel":"beta","extra":1} x)", "trailing characters at line 1 column 30"},
        {R"({"x":{"channel":"beta","extra":1}})", "missing field `channel`"},
    });
    // What is skipped is not in the value.
    constexpr std::string_view keys[] = {"channel"};
    EXPECT_EQ(json::parse_skipping_others(R"({"x":1,"channel":"c","x":2})", keys),
              json::value({{"channel", "c"}}));
}

TEST(JsonRecord, ReadsAnArrayOfTheFieldsInDeclarationOrder) {
    const auto four = json::parse_as<Sample>(R"(["n",null,{"id":"o"},[1,"x"]])");
    ASSERT_TRUE(four) << four.error().message;
    EXPECT_EQ(four->name, "n");
    EXPECT_EQ(four->note, std::nullopt);
    EXPECT_EQ(four->owner.id, "o");
    EXPECT_EQ(json::dump(four->extra), R"([1,"x"])");
    EXPECT_EQ(four->level, 7u) << "the trailing defaulted field may be left out";

    const auto five = json::parse_as<Sample>(R"(["n","note",{"id":"o"},null,3])");
    ASSERT_TRUE(five) << five.error().message;
    EXPECT_EQ(five->note, "note");
    EXPECT_EQ(five->level, 3u);

    expect_failures<Sample>({
        {R"(["n",null,{"id":"o"}])", "invalid length 3, expected an array of 4 or 5 elements"},
        {R"(["n",null,{"id":"o"},1,2,3])",
         "invalid length 6, expected an array of 4 or 5 elements"},
        {R"([])", "invalid length 0, expected an array of 4 or 5 elements"},
        {R"(["n",null,{"id":"o"},1,2.5])", "invalid type: floating point `2.5`, expected u32"},
        {R"([1,null,{"id":"o"},1])", "invalid type: integer `1`, expected a string"},
    });
}

TEST(JsonRecord, ArityOfTheArrayFormIsTheCallers) {
    const auto got = json::parse_as<Version>(R"(["20250101-120000-abcdefabcdef"])");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->version, "20250101-120000-abcdefabcdef");
    expect_failures<Version>({
        {R"(["a","b"])", "invalid length 2, expected an array of 1 element"},
        {R"({})", "missing field `version`"},
    });
    EXPECT_EQ(json::detail::length_mismatch(3, json::array_of(4)),
              "invalid length 3, expected an array of 4 elements");
    EXPECT_EQ(json::detail::length_mismatch(1, json::array_of(2, 6)),
              "invalid length 1, expected an array of 2 to 6 elements");
}

TEST(JsonRecord, SingleValuesDecodeWithTheSameMessages) {
    const auto v = json::parse(R"({"count":2.0,"url":null,"on":"yes"})").value();
    EXPECT_EQ(json::decode<std::int64_t>(*json::member(v, "count")).error().message,
              "invalid type: floating point `2.0`, expected i64");
    EXPECT_EQ(json::decode<std::optional<std::string>>(*json::member(v, "url")).value(),
              std::nullopt);
    EXPECT_EQ(json::decode<bool>(*json::member(v, "on")).error().message,
              R"(invalid type: string "yes", expected a boolean)");
}

TEST(JsonRecord, WritesMembersInDeclarationOrderAndReadsBackEqual) {
    Sample sample{
        .name = "n\"1",
        .note = std::nullopt,
        .owner = {.id = "é", .kind = "team"},
        .extra = json::parse(R"({"z":[1,{"y":null}],"a":-2})").value(),
        .level = 0,
    };
    const auto text = json::dump(json::encode(sample));
    EXPECT_EQ(text, R"({"name":"n\"1","note":null,"owner":{"id":"é","kind":"team"},)"
                    R"("extra":{"a":-2,"z":[1,{"y":null}]},"level":0})");
    const auto back = json::parse_as<Sample>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample);
}

} // namespace
