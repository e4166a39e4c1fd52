// Arbitrary bytes as a JSON text: read as a raw value and as the fixture record (object or array
// form, whichever the text holds), and as a string to write. Checks, beyond "no crash":
// - every message is one line without control characters below U+0020;
// - a parsed value written compactly or pretty parses back equal;
// - a record read from the text is written and read back equal;
// - any bytes written as a JSON string give a text that parses back;
// - a text that parses, parses too when members other than two are skipped, to the same value
//   less those members.

#include "desk/util/json.hpp"
#include "desk/util/json_record.hpp"
#include "tests/desk/util/json_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace {

namespace json = desk::util::json;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void check_message(const desk::error& e) {
    check(!e.message.empty());
    for (unsigned char c : e.message)
        check(c >= 0x20);
}

template <class T>
void check_result(const desk::result<T>& r) {
    if (!r)
        check_message(r.error());
}

void read_back(const json::value& v, const std::string& text) {
    const auto again = json::parse(text);
    check(again.has_value());
    check(*again == v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = json::parse(text);
    if (!parsed) {
        check_message(parsed.error());
    } else {
        read_back(*parsed, json::dump(*parsed));
        read_back(*parsed, json::dump_pretty(*parsed));
        check_result(json::read_string(*parsed));
        check_result(json::read_optional_string(*parsed));
        check_result(json::read_bool(*parsed));
        check_result(json::read_i64(*parsed));
        check_result(json::read_u32(*parsed));

        const auto sample = json::decode<json_fixture::Sample>(*parsed);
        check_result(sample);
        if (sample) {
            const auto back =
                json::parse_as<json_fixture::Sample>(json::dump(json::encode(*sample)));
            check(back.has_value());
            check(*back == *sample);
        }
    }

    constexpr std::string_view kept[] = {"name", "owner"};
    const auto skipping = json::parse_skipping_others(text, kept);
    check_result(skipping);
    if (parsed) {
        check(skipping.has_value());
        json::value expected = *parsed;
        if (expected.is_object())
            for (auto it = expected.begin(); it != expected.end();)
                it = it.key() == "name" || it.key() == "owner" ? std::next(it) : expected.erase(it);
        check(*skipping == expected);
    }

    const auto written = json::dump(json::ordered(std::string(text)));
    const auto again = json::parse(written);
    check(again.has_value() && again->is_string());
    return 0;
}
