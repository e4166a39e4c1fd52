#include "apps/kestrow/builtin_assets.hpp"
#include "desk/core/embedded_assets.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

const fs::path web_folder = fs::path(KESTROW_SOURCE_DIR) / "apps/kestrow/web";

bytes read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_of(const std::optional<bytes>& data) {
    return data ? std::string(data->begin(), data->end()) : "<nothing>";
}

TEST(BuiltinAssets, ServeEveryWebFileByteForByteAndTheGeneratedVersionFile) {
    std::map<std::string, bytes> expected;
    for (const auto& entry : fs::recursive_directory_iterator(web_folder))
        if (entry.is_regular_file())
            expected["/" + entry.path().lexically_relative(web_folder).generic_string()] =
                read_whole(entry.path());
    ASSERT_TRUE(expected.contains("/index.html"));
    ASSERT_TRUE(expected.contains("/handoff/index.html"));

    const auto provider = quorin_kestrow::builtin_assets();
    std::map<std::string, bytes> served;
    for (auto sequence = provider->iter(); auto item = sequence();) {
        auto content = provider->get(item->path);
        ASSERT_TRUE(content) << item->path;
        served[item->path] = std::move(*content);
    }
    const auto version_file = served.extract("/desktop-bundle.json");
    ASSERT_FALSE(version_file.empty());
    EXPECT_EQ(served, expected);

    const std::string version_text(version_file.mapped().begin(), version_file.mapped().end());
    EXPECT_TRUE(
        std::regex_match(version_text, std::regex(R"(\{"version":"\d{8}-\d{6}-[0-9a-f]{12}"\})")))
        << version_text;
}

TEST(BuiltinAssets, IdenticalFilesShareOneStoredStream) {
    std::map<std::string_view, const char*> stream_of;
    for (const auto& entry : quorin_kestrow::web_files())
        stream_of[entry.key] = entry.stream.data();
    EXPECT_EQ(stream_of["/404.html"], stream_of["/404/index.html"]);
    EXPECT_EQ(stream_of["/404.html"], stream_of["/_not-found/index.html"]);
    EXPECT_NE(stream_of["/404.html"], stream_of["/index.html"]);
}

TEST(BuiltinAssets, KeysMatchWholePathsOnly) {
    const auto provider = quorin_kestrow::builtin_assets();
    for (std::string_view key : {"index.html", "/INDEX.html", "/", "/handoff/", "/handoff"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text_of(provider->get(key)), "<nothing>");
    }
    EXPECT_TRUE(provider->csp_hashes("/index.html").empty());
}

} // namespace
