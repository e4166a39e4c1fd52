#include "desk/util/base64.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using namespace desk::util;

bytes bytes_of(std::string_view text) {
    const auto view = as_bytes(text);
    return {view.begin(), view.end()};
}

// RFC 4648 section 10, both alphabets.
TEST(Base64, RfcVectorsRoundTrip) {
    struct vector {
        std::string_view plain, standard, url;
    };
    const vector vectors[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.standard);
        EXPECT_EQ(base64url_encode(as_bytes(v.plain)), v.url);
        EXPECT_EQ(base64_decode(v.standard), bytes_of(v.plain));
        EXPECT_EQ(base64url_decode(v.url), bytes_of(v.plain));
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    const bytes data = {0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
    EXPECT_EQ(base64_encode(data), "+/+/ABCD");
    EXPECT_EQ(base64url_encode(data), "-_-_ABCD");
    EXPECT_EQ(base64_decode("+/+/ABCD"), data);
    EXPECT_EQ(base64url_decode("-_-_ABCD"), data);
    EXPECT_FALSE(base64_decode("-_-_ABCD"));
    EXPECT_FALSE(base64url_decode("+/+/ABCD"));
}

TEST(Base64, EveryByteValueRoundTrips) {
    bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const bytes data(all.begin(), all.begin() + length);
        EXPECT_EQ(base64_decode(base64_encode(data)), data);
        EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
    }
}

TEST(Base64, StandardDecodingRefusesEveryNonCanonicalText) {
    const std::string_view refused[] = {
        "Zg",                         // padding missing
        "Zg=",                        // padding short
        "Zm8",                        // padding missing
        "Zg===",                      // length not a multiple of four
        "Z===",                       // three padding characters
        "====",                       // padding only
        "Zh==",                       // non-zero bits after the last byte (Zg== is canonical)
        "Zm9=",                       // same, one padding character (Zm8= is canonical)
        "Zg==Zg==",                   // padding inside
        "Z=g=",                       // padding between symbols
        "Zm9v\n",                     // line break
        " Zm9v",                      // leading white space
        "Zm9v ",                      // trailing white space
        "Zm 9v",                      // white space inside
        "Zm9v\r\nYg==",               // line break between blocks
        "Zm9-",                       // URL-safe symbol
        "Zm9_",                       // URL-safe symbol
        "Zm9\xc3\xa9",                // non-ASCII
        std::string_view("Zm\0v", 4), // NUL
        "A",
    };
    for (const auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text));
    }
}

TEST(Base64, UrlSafeDecodingRefusesEveryNonCanonicalText) {
    const std::string_view refused[] = {
        "Zg==", // padding is not part of this form
        "Zm8=",
        "Zh", // non-zero bits after the last byte
        "Zm9",
        "Z", // one symbol cannot hold a byte
        "Zm9vY",
        "Zm9v+", // standard symbol
        "Zm9v/", "Zm 9v", "Zm9v\n",
    };
    for (const auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64url_decode(text));
    }
}

} // namespace
