#include "desk/core/embedded_assets.hpp"
#include "desk/util/brotli.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace desk::util;
using desk::embedded_asset;
using desk::embedded_assets;

std::string compressed(std::string_view text) {
    auto stream = brotli_encode(as_bytes(text), brotli_max_quality);
    EXPECT_TRUE(stream);
    return std::string(as_text(*stream));
}

bytes bytes_of(std::string_view text) {
    const byte_view view = as_bytes(text);
    return bytes(view.begin(), view.end());
}

// A table as the embedder lays it out: sorted by key, one stream shared by two keys.
class EmbeddedAssets : public ::testing::Test {
protected:
    const std::string page = compressed("<!doctype html><p>page</p>");
    const std::string missing = compressed("<p>not found</p>");
    const std::string broken = page.substr(0, page.size() - 2);
    const std::vector<embedded_asset> table = {
        {"/404.html", missing},   {"/_not-found/index.html", missing},
        {"/broken.html", broken}, {"/handoff/index.html", page},
        {"/index.html", page},
    };
    embedded_assets provider{table};
};

TEST_F(EmbeddedAssets, GetDecodesTheEntryWhoseKeyMatchesExactly) {
    EXPECT_EQ(provider.get("/index.html"), bytes_of("<!doctype html><p>page</p>"));
    EXPECT_EQ(provider.get("/404.html"), bytes_of("<p>not found</p>"));
    EXPECT_EQ(provider.get("/_not-found/index.html"), provider.get("/404.html"));
    for (std::string_view absent : {"index.html", "/Index.html", "/index.html/", "/", "",
                                    "/handoff/", "/handoff", "//index.html", "/zzz"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(provider.get(absent));
    }
}

TEST_F(EmbeddedAssets, AStreamThatDoesNotDecodeToItsEndGivesNothing) {
    EXPECT_FALSE(provider.get("/broken.html"));
}

TEST_F(EmbeddedAssets, IterYieldsTheStoredBytesInTableOrder) {
    auto sequence = provider.iter();
    for (const embedded_asset& entry : table) {
        auto item = sequence();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->path, entry.key);
        EXPECT_EQ(item->bytes, bytes_of(entry.stream));
    }
    EXPECT_FALSE(sequence());
    EXPECT_TRUE(provider.csp_hashes("/index.html").empty());
}

} // namespace
