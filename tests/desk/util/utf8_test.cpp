#include "desk/util/utf8.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Utf8, ValidAndInvalidSequences) {
    struct sample {
        std::string text;
        bool valid;
    };
    const sample samples[] = {
        {"", true},
        {"https://kestrow.quorin.app", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", true},
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},             // truncated
        {"\xc0\xaf", false},         // overlong "/"
        {"\xe0\x80\xaf", false},     // overlong, three bytes
        {"\xed\xa0\x80", false},     // surrogate U+D800
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xff", false},
        {"\x80", false},         // lone continuation byte
        {"a\xe2\x82", false},    // truncated at the end
        {"\xe2\x28\xa1", false}, // bad continuation
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(testing::PrintToString(s.text));
        EXPECT_EQ(desk::util::is_valid_utf8(s.text), s.valid);
    }
}

TEST(Utf8, LossyConversionReplacesEachMaximalSubpartOnce) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x90\xa6", "caf\xc3\xa9 \xf0\x9f\x90\xa6"},
        // The example of the Unicode Standard, section 3.9 (U+FFFD substitution).
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
        {"\xc0\xaf", fffd + fffd},            // overlong: the lead starts no sequence
        {"\xed\xa0\x80", fffd + fffd + fffd}, // surrogate: the second byte is out of range
        {"report\xe2\x82.pdf", "report" + fffd + ".pdf"},
        {"end\xf0\x9f\x90", "end" + fffd},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(desk::util::to_valid_utf8(text), expected);
        EXPECT_TRUE(desk::util::is_valid_utf8(desk::util::to_valid_utf8(text)));
    }
}

TEST(Utf8, APrefixEndsBetweenCharacters) {
    struct row {
        std::string text;
        std::size_t bytes;
        std::string prefix;
    };
    const row rows[] = {
        {"report.pdf", 6, "report"},
        {"report.pdf", 40, "report.pdf"},
        {"caf\xc3\xa9", 4, "caf"}, // é would be cut in two
        {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
        {"\xf0\x9f\x90\xa6\xf0\x9f\x90\xa6", 7, "\xf0\x9f\x90\xa6"}, // four-byte characters
        {"\xf0\x9f\x90\xa6", 3, ""},
        {"ab\xff\x80"
         "cd",
         4, "ab\xff\x80"},           // bytes that are no UTF-8 count one by one
        {"ab\xe2\x82", 3, "ab\xe2"}, // a truncated sequence, too
        {"", 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.text) + " " + std::to_string(r.bytes));
        EXPECT_EQ(desk::util::utf8_prefix(r.text, r.bytes), r.prefix);
    }
}

} // namespace
