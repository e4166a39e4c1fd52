/*
 * Tests the deep-link plug-in by running it in a headless harness. It reads its schemes from the
 * "deep-link" plug-in settings and keeps the launch arguments of those schemes as the current
 * links. Links delivered while the program runs are passed on as events, and with registration on
 * it writes a launcher entry that makes the program the scheme's handler. Each test puts the
 * plug-in in a builder, starts the harness with a context and expects stop() to return 0. Bad
 * settings fail the start; a failed registration only prints to standard error.
 */
#include "desk/plugins/deep_link_plugin.hpp"
#include "desk/plugins/scheme_handler.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using desk::plugins::deep_link_plugin;
using nlohmann::json;

// Without settings, no "deep-link" key is set at all, which the table below treats apart from an
// empty object.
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
    // Only the two arguments of the configured scheme remain, in launch order and with the case
    // they were given in. "https" is another scheme, the bare "quorin-kestrow" has no colon, and
    // "/tmp/quorin-kestrow:x" starts as a path.
    EXPECT_EQ(links.get_current(),
              (std::vector<std::string>{"quorin-kestrow://issues/42", "QUORIN-KESTROW:open"}));

    // Links delivered to the running program come as one event, others of them left out.
    std::vector<json> heard;
    started->listen(std::string(deep_link_plugin::new_url_event),
                    [&](const desk::event& e) { heard.push_back(e.payload); });
    // Of these three links only the two of the configured scheme are passed on, together as one
    // JSON array payload.
    ASSERT_TRUE(
        links.deliver(*started, {"https://x.example/", "quorin-kestrow://a", "quorin-kestrow:b"}));
    // "mailto" is not a configured scheme, so this delivery still succeeds but emits no event,
    // which leaves heard with one entry.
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
    // A build without schemes still starts, but get_current() then gives nullopt rather than an
    // empty list, even though a matching link was launched. A schemes value that is not an array,
    // or a scheme with a blank in it, fails the start with a message that has the plug-in prefix
    // and the member name.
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

// Registration as the user's handler, in a home folder of the test's.
class Registration : public ::testing::Test {
protected:
    static desk::context context() {
        // The package description is given here because the check below expects it as the launcher
        // entry's comment.
        auto ctx = with_settings(json{{"desktop", {{"schemes", {"quorin-kestrow"}}}}});
        ctx.package.description = "Tests things";
        return ctx;
    }
    desk::result<desk::app> start(std::string program, desk::plugins::env_lookup env) {
        auto b = desk::builder{};
        // The program path and environment come from the test, not from the running process, so
        // registration writes only inside the temporary home.
        b.plugin(std::make_unique<deep_link_plugin>(deep_link_plugin::options{
            .registration = deep_link_plugin::user_registration::on,
            .categories = {"Office"},
            .env = std::move(env),
            .program = std::move(program)}));
        return h.start(std::move(b), context());
    }
    desk::plugins::env_lookup home_env() const {
        // XDG_DATA_DIRS names a folder under home that the test never creates, so the handler
        // lookup can only find what registration wrote.
        return desk::plugins::testing::fake_env(
            {{"HOME", home.path().string()}, {"XDG_DATA_DIRS", (home / "none").string()}});
    }

    desk::plugins::testing::temp_dir home;
    // Members are destroyed in reverse order, so the harness stops before the temporary home
    // folder goes.
    desk::headless::harness h;
};

TEST_F(Registration, TheRunningProgramBecomesTheHandlerWithTheApplicationsLauncherEntry) {
    const auto program = home / "bin/app";
    std::filesystem::create_directories(program.parent_path());
    // An executable script stands in for the program, so the program path names a real file.
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ASSERT_TRUE(start(program.string(), home_env()));

    // The expected entry is built from the same context and categories, and the written file must
    // match its rendering byte for byte.
    auto entry = deep_link_plugin::launcher(context(), program, {"Office"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Test App");
    EXPECT_EQ(entry->comment, "Tests things");
    EXPECT_EQ(entry->icon, "org.example.test");
    EXPECT_EQ(entry->startup_wm_class, "org.example.test");
    EXPECT_EQ(entry->schemes, std::vector<std::string>{"quorin-kestrow"});
    std::ifstream written(home / ".local/share/applications/org.example.test.desktop");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              *desk::plugins::render_launcher_entry(*entry));
    auto env = home_env();
    // The handler is looked up through the application folders derived from the same environment,
    // which shows that the file written is the one found.
    auto handler = desk::plugins::find_scheme_handler(
        "quorin-kestrow", desk::plugins::application_places::from(env), env);
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->program, program.string());
    EXPECT_EQ(h.stop(), 0);
}

TEST_F(Registration, AFailureIsOneLineOnStandardErrorAndTheProgramGoesOn) {
    ::testing::internal::CaptureStderr();
    // The empty environment has no HOME and no XDG folders, yet the start still succeeds and the
    // program goes on.
    auto started = start("/nonexistent/app", desk::plugins::testing::fake_env({}));
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(err, "Test App: cannot register as the handler of quorin-kestrow links: there is no "
                   "home folder to register in (HOME and the XDG folders are unset)\n");
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
