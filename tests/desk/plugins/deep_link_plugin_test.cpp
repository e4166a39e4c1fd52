#include "desk/plugins/deep_link_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using desk::plugins::deep_link_plugin;
using nlohmann::json;

desk::context with_settings(std::optional<json> settings) {
    auto ctx = desk_test::make_context();
    if (settings)
        ctx.config.plugins["deep-link"] = *settings;
    return ctx;
}

TEST(DeepLinkPlugin, StartupLinksAreTheArgumentsOfItsSchemesAsGiven) {
    desk::headless::harness h;
    h.platform().set_launch(
        {{"app:not-the-program-path", "quorin-kestrow://issues/42", "--help",
          "https://quorin.app/x", "QUORIN-KESTROW:open", "quorin-kestrow", "/tmp/quorin-kestrow:x"},
         "/"});
    auto b = desk::builder{};
    b.plugin(std::make_unique<deep_link_plugin>());
    auto started =
        h.start(std::move(b), with_settings(json{{"desktop", {{"schemes", {"quorin-kestrow"}}}}}));
    ASSERT_TRUE(started) << started.error().message;
    const auto& links = started->plugin<deep_link_plugin>();
    EXPECT_EQ(links.schemes(), (std::vector<std::string>{"quorin-kestrow"}));
    EXPECT_EQ(links.get_current(),
              (std::vector<std::string>{"quorin-kestrow://issues/42", "QUORIN-KESTROW:open"}));

    // Links delivered to the running program come as one event, others of them left out.
    std::vector<json> heard;
    started->listen(std::string(deep_link_plugin::new_url_event),
                    [&](const desk::event& e) { heard.push_back(e.payload); });
    ASSERT_TRUE(
        links.deliver(*started, {"https://x.example/", "quorin-kestrow://a", "quorin-kestrow:b"}));
    ASSERT_TRUE(links.deliver(*started, {"mailto:x@y"}));
    EXPECT_EQ(heard, (std::vector<json>{json{"quorin-kestrow://a", "quorin-kestrow:b"}}));
    EXPECT_EQ(h.stop(), 0);
}

TEST(DeepLinkPlugin, SettingsDecideTheSchemesOrFailTheBuild) {
    struct row {
        const char* what;
        std::optional<json> settings;
        bool builds;
    };
    const row rows[] = {
        {"no settings", std::nullopt, true},
        {"no desktop member", json::object(), true},
        {"schemes not an array", json{{"desktop", {{"schemes", "quorin-kestrow"}}}}, false},
        {"not a scheme", json{{"desktop", {{"schemes", {"quorin kestrow"}}}}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        desk::headless::harness h;
        h.platform().set_launch({{"/bin/prog", "quorin-kestrow://x"}, "/"});
        auto b = desk::builder{};
        b.plugin(std::make_unique<deep_link_plugin>());
        auto started = h.start(std::move(b), with_settings(r.settings));
        ASSERT_EQ(started.has_value(), r.builds);
        if (started)
            EXPECT_EQ(started->plugin<deep_link_plugin>().get_current(), std::nullopt);
        else
            EXPECT_NE(started.error().message.find("plug-in deep-link failed to initialise: "
                                                   "deep-link settings: \"desktop.schemes\""),
                      std::string::npos)
                << started.error().message;
    }
}

} // namespace
