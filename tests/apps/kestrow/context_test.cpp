#include "apps/kestrow/context.hpp"
#include "apps/kestrow/spec.hpp"
#include "desk/util/base64.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string text_of(const desk::util::bytes& data) {
    return std::string(data.begin(), data.end());
}

TEST(Context, IdentityPackageAndPluginSettings) {
    auto ctx = quorin_kestrow::inner();
    EXPECT_EQ(ctx.config.product_name, "Quorin Kestrow");
    EXPECT_EQ(ctx.config.identifier, "app.quorin.kestrow.desktop");
    EXPECT_EQ(ctx.config.version, std::nullopt);
    EXPECT_EQ(ctx.config.csp, std::nullopt);
    EXPECT_EQ(ctx.app_name(), "Quorin Kestrow");
    EXPECT_EQ(ctx.version_text(), "0.2.1");
    EXPECT_EQ(ctx.package.version, *desk::util::semver::parse("0.2.1"));
    EXPECT_EQ(ctx.package.name, "Quorin Kestrow");
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.package_name, "quorin-kestrow");
    EXPECT_EQ(ctx.package.description.size(), 126u);
    EXPECT_EQ(ctx.package.description.find('\n'), std::string::npos);

    ASSERT_EQ(ctx.config.plugins.size(), 2u);
    EXPECT_EQ(ctx.config.plugins.at("deep-link"),
              json::parse(R"({"desktop": {"schemes": ["quorin-kestrow"]}})"));
    EXPECT_EQ(ctx.config.plugins.at("updater"),
              (json{{"endpoints",
                     {"https://updates.quorin.app/v1/kestrow/app/{{target}}/{{arch}}/"
                      "{{current_version}}?channel=stable"}},
                    {"pubkey", std::string(quorin_kestrow::updater_pubkey)}}));
    ASSERT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.assets->get("/index.html"));
}

TEST(Context, WindowIconIsTheIconFileUsedInPlace) {
    auto ctx = quorin_kestrow::inner();
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    EXPECT_EQ(ctx.default_window_icon.rgba.data(), quorin_kestrow::window_icon().data());
    std::ifstream in(std::string(KESTROW_SOURCE_DIR) + "/apps/kestrow/icons/32x32.rgba",
                     std::ios::binary);
    std::vector<std::uint8_t> file(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(std::ranges::equal(ctx.default_window_icon.rgba, file));
}

// A minisign public-key file: an untrusted comment line, then the key record in base64
// ("Ed", an 8-byte key id, the 32-byte Ed25519 key), each line ended by a line feed.
TEST(Context, UpdaterKeyIsAMinisignPublicKeyFile) {
    auto pubkey = quorin_kestrow::updater_pubkey;
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = desk::util::base64_decode(pubkey);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 114u);
    auto text = text_of(*file);
    auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    EXPECT_TRUE(text.ends_with("\n"));
    auto record =
        desk::util::base64_decode(text.substr(first_end + 1, text.size() - first_end - 2));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 42u);
    EXPECT_EQ(text_of(*record).substr(0, 2), "Ed");
}

} // namespace
