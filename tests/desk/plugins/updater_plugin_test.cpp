/*
 * Starts desk::updater_plugin in a headless harness, with updater settings placed in the app's
 * config under "updater", then asks updater_builder_for for a builder made from that app. The
 * fixture's start throws if the harness does not start, so each test either gets a running app or
 * stops there. The tests follow the settings, the plug-in's options and the package version into
 * the built updater: the feed address it asks, the https rule, and the error text for settings of
 * the wrong form.
 */
#include "desk/core/program.hpp"
#include "desk/plugins/updater_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/net/loopback.hpp"
#include "tests/desk/util/minisign_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using desk::net::loopback::await;
using desk::plugins::updater_builder_for;
using ::testing::HasSubstr;

// One public key for all tests, read from the source tree's test keys.
const std::string test_pubkey = desk::util::testing::read_file(
    std::filesystem::path(KESTROW_SOURCE_DIR) / "tests/keys/updater.pub.b64");

class UpdaterPlugin : public ::testing::Test {
protected:
    desk::app start(nlohmann::json settings, desk::updater_plugin::options options) {
        auto context = desk_test::make_context();
        // A null settings value leaves the config without any updater entry.
        if (!settings.is_null())
            context.config.plugins.emplace("updater", std::move(settings));
        auto b = desk::builder{};
        b.plugin(std::make_unique<desk::updater_plugin>(std::move(options)));
        // h is a fixture member, so the app it starts stays up for the rest of the test.
        auto started = h.start(std::move(b), std::move(context));
        if (!started)
            throw std::runtime_error(started.error().message);
        return *started;
    }

    desk::headless::harness h;
};

TEST_F(UpdaterPlugin, BuilderStartsFromTheSettingsThePackageVersionAndThePlugInsOptions) {
    std::mutex mutex;
    std::vector<std::string> asked;
    // The feed answers 204 to every path and records each one; the mutex is needed because
    // requests are handled on a thread other than the test's.
    desk::net::loopback::http_server<> feed([&](httplib::Server& s) {
        s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(mutex);
            asked.push_back(req.path);
            res.status = 204;
        });
    });
    const auto app =
        start({{"endpoints", {feed.url("/feed/{{current_version}}")}}, {"pubkey", test_pubkey}},
              {.program = "/opt/test/program", .allow_insecure_transport = true});

    auto builder = updater_builder_for(app);
    ASSERT_TRUE(builder) << builder.error().message;
    auto built = builder->build();
    ASSERT_TRUE(built) << built.error().message;
    auto found = await(built->check());
    ASSERT_TRUE(found) << found.error().message;
    // A 204 answer means no update: check succeeds with an empty optional.
    EXPECT_FALSE(*found);
    std::lock_guard guard(mutex);
    // One request, with the placeholder filled by 1.2.3, the package version this test expects
    // from the context.
    EXPECT_EQ(asked, (std::vector<std::string>{"/feed/1.2.3"}));
}

TEST_F(UpdaterPlugin, PlainHttpEndpointsNeedTheTestOnlyOption) {
    // No options, so allow_insecure_transport stays off and the plain http endpoint is refused, at
    // build time rather than when the plug-in starts.
    const auto app =
        start({{"endpoints", {"http://127.0.0.1:9/feed"}}, {"pubkey", test_pubkey}}, {});
    // With no program in the options, the plug-in reports desk::program_path().
    EXPECT_EQ(app.plugin<desk::updater_plugin>().program(), desk::program_path());

    auto builder = updater_builder_for(app);
    ASSERT_TRUE(builder) << builder.error().message;
    auto built = builder->build();
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().message, HasSubstr("does not use https"));
}

TEST_F(UpdaterPlugin, SettingsOfAnotherFormAreReadableErrors) {
    // Each pair is the settings value and the start of the error it must produce; the endpoint
    // case pins only the prefix, because the rest comes from the address parser.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {"https://feed", "updater settings: invalid type: string \"https://feed\", expected an "
                         "object"},
        {{{"endpoints", "https://feed"}},
         "updater settings: \"endpoints\": invalid type: string \"https://feed\", expected an "
         "array"},
        {{{"endpoints", {1}}},
         "updater settings: \"endpoints\": invalid type: integer `1`, "
         "expected a string"},
        {{{"endpoints", {"feed"}}}, "updater settings: endpoint `feed`: "},
        {{{"pubkey", nullptr}},
         "updater settings: \"pubkey\": invalid type: null, expected a "
         "string"},
    };
    for (const auto& [settings, expected] : cases) {
        SCOPED_TRACE(settings.dump());
        desk::headless::harness own;
        auto context = desk_test::make_context();
        context.config.plugins.emplace("updater", settings);
        auto b = desk::builder{};
        b.plugin(std::make_unique<desk::updater_plugin>());
        auto app = own.start(std::move(b), std::move(context));
        // The app still starts with these settings; they are only read when updater_builder_for is
        // called, which is where each error surfaces.
        ASSERT_TRUE(app) << app.error().message;
        auto builder = updater_builder_for(*app);
        ASSERT_FALSE(builder);
        EXPECT_THAT(builder.error().message, ::testing::StartsWith(expected));
    }
}

} // namespace
