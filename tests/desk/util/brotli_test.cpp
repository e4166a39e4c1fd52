#include "desk/util/brotli.hpp"
#include "desk/util/crypto.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace desk::util;

bytes page_like_text(std::size_t size) {
    const std::string_view parts[] = {
        "<div class=\"issue-row\" data-id=\"", "\"><span class=\"title\">Fix the ",
        "</span><a href=\"/issues/",           "\">open</a></div>\n",
        "function render(state){return ",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += parts[i % std::size(parts)];
        text += std::to_string(i * 7919 % 1000);
    }
    text.resize(size);
    const auto view = as_bytes(text);
    return {view.begin(), view.end()};
}

TEST(Brotli, RoundTripsAtEveryQualityAndSize) {
    const bytes inputs[] = {{}, page_like_text(1), page_like_text(300 * 1024), random_bytes(5000)};
    for (const auto& input : inputs) {
        for (int quality : {0, 5, brotli_max_quality}) {
            SCOPED_TRACE(testing::Message() << input.size() << " bytes, quality " << quality);
            const auto stream = brotli_encode(input, quality);
            ASSERT_TRUE(stream) << stream.error().message;
            EXPECT_EQ(brotli_decode(*stream), input);
        }
    }
}

TEST(Brotli, OutputManyTimesTheInputGrowsTheBuffer) {
    const bytes zeros(8 * 1024 * 1024, 0);
    const auto stream = brotli_encode(zeros, brotli_max_quality);
    ASSERT_TRUE(stream);
    ASSERT_LT(stream->size(), 1024u);
    EXPECT_EQ(brotli_decode(*stream), zeros);
}

TEST(Brotli, EveryTruncationFailsWithoutPartialOutput) {
    const auto stream = brotli_encode(page_like_text(4000), brotli_max_quality);
    ASSERT_TRUE(stream);
    for (std::size_t length = 0; length < stream->size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(brotli_decode(byte_view(*stream).first(length)));
    }
}

TEST(Brotli, BytesAfterTheEndOfTheStreamFail) {
    const auto stream = brotli_encode(page_like_text(4000), 5);
    ASSERT_TRUE(stream);
    bytes one_more = *stream;
    one_more.push_back(0);
    EXPECT_FALSE(brotli_decode(one_more));
    bytes two_streams = *stream;
    two_streams.insert(two_streams.end(), stream->begin(), stream->end());
    EXPECT_FALSE(brotli_decode(two_streams));
}

TEST(Brotli, CorruptStreamsFail) {
    const auto html = as_bytes("<!doctype html><html><body>Not found</body></html>\n");
    EXPECT_FALSE(brotli_decode(html));
    EXPECT_FALSE(brotli_decode(bytes(64, 0xff)));
}

TEST(Brotli, QualityOutsideTheRangeIsRefused) {
    EXPECT_FALSE(brotli_encode(as_bytes("x"), -1));
    EXPECT_FALSE(brotli_encode(as_bytes("x"), brotli_max_quality + 1));
}

} // namespace
