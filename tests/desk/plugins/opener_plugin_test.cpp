/*
 * Starts the opener plugin in a headless harness and checks that it passes only absolute URLs with
 * a scheme, and only absolute paths, to the platform. Refused input never reaches the platform, so
 * the platform's recorded URLs and paths list just the accepted calls, in order.
 */
#include "desk/plugins/opener_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"

#include <gtest/gtest.h>

namespace {

using desk::plugins::opener_plugin;

TEST(OpenerPlugin, HandsAbsoluteUrlsAndPathsToThePlatformOnly) {
    desk::headless::harness h;
    auto b = desk::builder{};
    b.plugin(std::make_unique<opener_plugin>());
    auto started = h.start(std::move(b), desk_test::make_context());
    ASSERT_TRUE(started);
    const auto& opener = started->plugin<opener_plugin>();

    EXPECT_TRUE(opener.open_url(*started, "https://quorin.app/help/"));
    EXPECT_TRUE(opener.open_url(*started, "mailto:someone@example.com"));
    // Refused cases: empty text, a path with no scheme, text beginning with dashes, a relative
    // page, an empty scheme before the colon, and a scheme that starts with a digit.
    for (const char* refused : {"", "/etc/passwd", "--help", "relative/page", ":x", "1http://x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(opener.open_url(*started, refused));
    }
    EXPECT_TRUE(opener.reveal_item_in_dir(*started, "/home/u/Downloads/report.pdf"));
    EXPECT_FALSE(opener.reveal_item_in_dir(*started, "Downloads/report.pdf"));

    EXPECT_EQ(h.platform().opened_urls(),
              (std::vector<std::string>{"https://quorin.app/help/", "mailto:someone@example.com"}));
    EXPECT_EQ(h.platform().revealed_paths(),
              (std::vector<std::filesystem::path>{"/home/u/Downloads/report.pdf"}));
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
