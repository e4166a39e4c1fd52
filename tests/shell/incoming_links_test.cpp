// Links that reach the running program from outside: handle_url, the deep-link event and a later
// launch's arguments.

#include "main_window_fixture.hpp"

#include <future>
#include <gtest/gtest.h>

namespace {

using quorin_shell_test::MainWindow;
using route = MainWindow::route;

const std::string code(64, 'c');

class IncomingLinks : public MainWindow {
protected:
    void handle(const std::string& text) { quorin_shell::handle_url(*app, text); }

    void deep_link(nlohmann::json payload) {
        quorin_shell::on_open_url(*app, desk::event{"deep-link://new-url", std::move(payload)});
    }

    void second_launch(std::vector<std::string> args) {
        ASSERT_TRUE(app->run_on_main_thread(
            [args](desk::app& a) { quorin_shell::on_second_instance(a, args, "/somewhere"); }));
        ASSERT_TRUE(platform().flush());
    }

    std::optional<std::string> pending_verifier() {
        auto slot = auth->pkce.acquire();
        if (!*slot)
            return std::nullopt;
        return (*slot)->verifier;
    }
};

TEST_F(IncomingLinks, InAppRoutesComeForwardAndEverythingElseIsDropped) {
    // The API base is the loopback hand-off service, so its host is 127.0.0.1.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"quorin-kestrow://issues/42", "/issues/42"},
        {"quorin-kestrow://open", "/"},
        {"quorin-kestrow://open/search?q=a%20b#top", "/search?q=a%20b"},
        {"http://127.0.0.1:1/projects?tab=x", "/projects?tab=x"},
        // The API's own paths, other hosts and schemes, and texts that are no URL.
        {"http://127.0.0.1/v1/issues", std::nullopt},
        {"https://elsewhere.example/issues/42", std::nullopt},
        {"quorin-kestrow://auth#code=short&to=/x", std::nullopt},
        {"mailto:support@example.com", std::nullopt},
        {"/tmp/report.pdf", std::nullopt},
        {"--help", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        put_window_away();
        const auto before = routes().size();
        handle(text);
        auto after = routes();
        if (expected) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), (route{*expected, true}));
        } else {
            EXPECT_EQ(after.size(), before);
            // Nothing came forward either.
            EXPECT_FALSE(window_state().visible);
        }
    }
    EXPECT_TRUE(platform().opened_urls().empty()) << "an incoming link never goes outside";
}

TEST_F(IncomingLinks, ASignInReturnGoesOnlyToTheSignInState) {
    quorin_shell_test::handoff_service::get().answer(500, "{}");
    // The exchange ends before the application does: its request must not outlive the runtime.
    auto exchanged = std::make_shared<std::promise<void>>();
    app->listen(std::string(quorin_shell::auth::sign_in_failed_event),
                [exchanged](const desk::event&) { exchanged->set_value(); });
    ASSERT_TRUE(quorin_shell::auth::auth_begin(
        *auth, false, [](const std::string&) -> desk::result<void> { return {}; }));
    put_window_away();

    // A malformed code is no return link, and a link to the host "auth" is no route.
    handle("quorin-kestrow://auth#code=" + std::string(63, 'c') + "&to=/issues/7");
    EXPECT_TRUE(pending_verifier().has_value());
    EXPECT_FALSE(window_state().visible);

    // A good one takes the pending sign-in and brings the window forward, with no route.
    handle("quorin-kestrow://auth#code=" + code + "&to=/issues/7");
    EXPECT_FALSE(pending_verifier().has_value());
    EXPECT_TRUE(window_state().visible);
    EXPECT_EQ(exchanged->get_future().wait_for(quorin_shell_test::guard_limit),
              std::future_status::ready);
    EXPECT_TRUE(routes().empty());
}

TEST_F(IncomingLinks, ADeepLinkEventIsHandledInOrderOrIgnoredAsAWhole) {
    put_window_away();
    deep_link(nlohmann::json::array({"quorin-kestrow://issues/1", "QUORIN-KESTROW://open/b?x"}));
    EXPECT_EQ(routes(), (std::vector<route>{{"/issues/1", true}, {"/b?x", true}}));

    const nlohmann::json ignored[] = {
        nlohmann::json::array({"quorin-kestrow://issues/2", "not a url"}),
        nlohmann::json::array({"quorin-kestrow://issues/3", 3}),
        nlohmann::json("quorin-kestrow://issues/4"),
        nlohmann::json::object({{"url", "quorin-kestrow://issues/5"}}),
        nlohmann::json(),
    };
    for (const auto& payload : ignored) {
        SCOPED_TRACE(payload.dump());
        put_window_away();
        deep_link(payload);
        EXPECT_EQ(routes().size(), 2u);
        EXPECT_FALSE(window_state().visible);
    }
}

TEST_F(IncomingLinks, ALaterLaunchBringsTheWindowForwardAndHandsOnItsLinks) {
    put_window_away();
    second_launch({"/usr/bin/quorin-kestrow"});
    EXPECT_EQ(window_state().visible, true);
    EXPECT_EQ(window_state().focused, true);
    EXPECT_EQ(window_state().minimized, false);
    EXPECT_TRUE(routes().empty());

    put_window_away();
    second_launch({});
    EXPECT_TRUE(window_state().visible);

    // The program's path is never taken for a link, whatever it looks like.
    second_launch({"quorin-kestrow://open/not-this", "--help", "quorin-kestrow://issues/42",
                   "/tmp/file.txt", "https://elsewhere.example/", "quorin-kestrow://open/a"});
    EXPECT_EQ(routes(), (std::vector<route>{{"/issues/42", true}, {"/a", true}}));
}

} // namespace
