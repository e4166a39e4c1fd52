#include "auth_fixture.hpp"
#include "desk/headless/harness.hpp"
#include "shell/auth.hpp"
#include "shell/links.hpp"
#include "tests/desk/headless/fixture.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorin_shell::auth::Auth;
using quorin_shell_test::handoff_service;
using quorin_shell_test::memory_keyring;
using quorin_shell_test::token_item;

const std::string code(64, 'c');
const std::string good_session =
    R"({"token":"tok-1","user":{"id":"u1","email":"a@example.com","name":"Ada","role":"owner"},)"
    R"("workspace":{"id":"w1","name":"Main"}})";

std::string return_link(std::string_view code_text, std::string_view to = "/issues/7") {
    return "quorin-kestrow://auth#code=" + std::string(code_text) + "&to=" + std::string(to);
}

// An application on the headless backend with the sign-in state registered, window "main" open
// and the sign-in events recorded.
class AuthReturnTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorin_shell_test::prepare_shell();
        service.forget_requests();
        service.release();
        auth->load();
        ASSERT_EQ(token_now(), std::nullopt);

        desk::builder b;
        b.manage(auth).setup(desk_test::open_main());
        auto started = m_harness.start(std::move(b), desk_test::make_context());
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
        for (auto name :
             {quorin_shell::auth::signed_in_event, quorin_shell::auth::sign_in_failed_event})
            app->listen(std::string(name), [this](const desk::event& e) {
                {
                    std::lock_guard guard(m_mutex);
                    m_events.push_back(e);
                }
                m_changed.notify_all();
            });
    }

    bool deliver(const std::string& link) {
        return quorin_shell::auth::handle_return(*app, link, [this](const desk::app&) {
            std::lock_guard guard(m_mutex);
            ++focused;
        });
    }

    void begin() {
        ASSERT_TRUE(quorin_shell::auth::auth_begin(
            *auth, false, [](const std::string&) -> desk::result<void> { return {}; }));
    }

    std::optional<std::string> pending_verifier() {
        auto slot = auth->pkce.acquire();
        if (!*slot)
            return std::nullopt;
        return (*slot)->verifier;
    }

    std::optional<std::string> token_now() { return quorin_shell_test::token_now(*auth); }

    std::optional<int> end_application() { return m_harness.stop(); }
    desk::headless::platform& platform() { return m_harness.platform(); }

    // The n-th sign-in event (from 1), once it has come.
    std::optional<desk::event> event(std::size_t n) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, quorin_shell_test::guard_limit,
                                [&] { return m_events.size() >= n; }))
            return std::nullopt;
        return m_events[n - 1];
    }
    std::size_t event_count() {
        std::lock_guard guard(m_mutex);
        return m_events.size();
    }
    int focus_count() {
        std::lock_guard guard(m_mutex);
        return focused;
    }

    handoff_service& service = handoff_service::get();
    std::shared_ptr<memory_keyring> keyring = std::make_shared<memory_keyring>();
    std::shared_ptr<Auth> auth = Auth::create(keyring);
    std::optional<desk::app> app;

private:
    desk::headless::harness m_harness;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<desk::event> m_events;
    int focused = 0;
};

TEST_F(AuthReturnTest, AGoodExchangeStoresTheTokenThenOpensTheRoute) {
    begin();
    const auto verifier = pending_verifier();
    ASSERT_TRUE(verifier.has_value());
    service.answer(200, good_session);

    EXPECT_TRUE(deliver(return_link(code)));
    EXPECT_EQ(focus_count(), 1);
    const auto signed_in = event(1);
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->name, "quorin://signed-in");
    EXPECT_EQ(signed_in->payload, (nlohmann::json{{"to", "/issues/7"}}));
    // Published before the event went out.
    EXPECT_EQ(token_now(), "tok-1");
    EXPECT_TRUE(keyring->wait_for_entry("set tok-1"));
    EXPECT_EQ(keyring->password(token_item()), "tok-1");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /v1/auth/handoff/exchange HTTP/1.1\r\n"));
    EXPECT_NE(requests[0].head.find("\r\nUser-Agent: QuorinKestrowDesktop/0.2.1\r\n"),
              std::string::npos);
    EXPECT_EQ(requests[0].body, R"({"code":")" + code + R"(","verifier":")" + *verifier + "\"}");

    // The proof key is used up: the same link again is swallowed.
    EXPECT_FALSE(pending_verifier().has_value());
    EXPECT_TRUE(deliver(return_link(code)));
    EXPECT_EQ(focus_count(), 1);
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(AuthReturnTest, AFailedExchangeTellsThePageAndLeavesTheTokenAlone) {
    struct failure_case {
        std::string name;
        std::optional<std::string> answer; // raw HTTP; none hangs up without answering
        std::string message;
    };
    auto raw = [](int status, std::string_view body) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + std::string(body);
    };
    const std::vector<failure_case> cases = {
        {"400 with an error text", raw(400, R"({"error":"That code has expired."})"),
         "That sign-in didn't go through (That code has expired.). Try again."},
        {"503 without a body", raw(503, ""),
         "That sign-in didn't go through (Quorin answered 503.). Try again."},
        {"200 that is not a session", raw(200, "{}"),
         "That sign-in didn't go through (Quorin sent something this app couldn't read. Check "
         "your connection and try again.). Try again."},
        {"no answer", std::nullopt, "Couldn't reach Quorin. Check your connection and try again."},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        service.answer_with(c.answer);
        EXPECT_TRUE(deliver(return_link(code)));
        const auto failed = event(++n);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->name, "quorin://sign-in-failed");
        EXPECT_EQ(failed->payload, (nlohmann::json{{"message", c.message}}));

        EXPECT_EQ(token_now(), std::nullopt);
        // No retry: the proof key went with the failed attempt.
        EXPECT_TRUE(deliver(return_link(code)));
        EXPECT_EQ(service.requests().size(), n);
    }
    EXPECT_EQ(focus_count(), 4);
    EXPECT_EQ(keyring->log(), std::vector<std::string>{"get"});
}

TEST_F(AuthReturnTest, WithoutAPendingSignInTheLinkIsSwallowedWithoutEffect) {
    EXPECT_TRUE(deliver(return_link(code))); // never started

    begin();
    quorin_shell::auth::auth_cancel(*auth);
    EXPECT_TRUE(deliver(return_link(code))); // cancelled

    begin();
    try {
        auto slot = auth->pkce.acquire();
        throw std::runtime_error("a task fails while holding the slot");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(deliver(return_link(code))); // poisoned: nothing can be taken

    EXPECT_EQ(focus_count(), 0);
    EXPECT_EQ(event_count(), 0u);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AuthReturnTest, ALinkThatIsNoSignInReturnLeavesThePendingSignInForALaterOne) {
    begin();
    const auto verifier = pending_verifier();
    service.answer(200, good_session);

    EXPECT_FALSE(deliver(return_link(std::string(63, 'c'))));
    EXPECT_FALSE(deliver("https://kestrow.quorin.app/issues/7"));
    EXPECT_FALSE(deliver("quorin-kestrow://open/issues/7"));
    EXPECT_EQ(pending_verifier(), verifier);
    EXPECT_EQ(focus_count(), 0);

    EXPECT_TRUE(deliver("quorin-kestrow://auth#code=" + code));
    const auto signed_in = event(1);
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->payload, (nlohmann::json{{"to", "/"}}));
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(AuthReturnTest, TheRouteToOpenPassesTheCheckOfEveryRouteOrBecomesTheRoot) {
    // The values as the link's fragment carries them, form-urlencoded.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"%2Fissues%3Fq%3Da+b", "/issues?q=a b"},
        {"/issues/7%23comment", "/issues/7#comment"},
        {"//elsewhere.example", "/"},
        {"/%5Celsewhere.example", "/"},
        {"/%09/elsewhere.example", "/"},
        {"/%2509/elsewhere.example", "/"},
    };
    std::size_t n = 0;
    for (const auto& [to, route] : rows) {
        SCOPED_TRACE(to);
        begin();
        service.answer(200, good_session);
        EXPECT_TRUE(deliver(return_link(code, to)));
        const auto signed_in = event(++n);
        ASSERT_TRUE(signed_in.has_value());
        EXPECT_EQ(signed_in->payload, (nlohmann::json{{"to", route}}));
    }
}

TEST_F(AuthReturnTest, TheOutcomeWaitsForThePageInLineWithTheRoutes) {
    auto page_events = [&] {
        std::vector<std::string> out;
        const auto events = platform().window("main")->webview.events;
        for (const auto& e : events)
            out.push_back(e.event + " " + e.payload.dump());
        return out;
    };
    auto listen = [&](std::string_view event, int handler) {
        ASSERT_TRUE(platform().call("main", "plugin:event|listen",
                                    {{"event", event}, {"handler", handler}}));
        ASSERT_TRUE(platform().flush());
    };
    const std::tuple<int, std::string, std::string> rows[] = {
        {200, good_session, R"(quorin://signed-in {"to":"/issues/7"})"},
        {400, R"({"error":"That code has expired."})",
         R"(quorin://sign-in-failed {"message":"That sign-in didn't go through (That code has )"
         R"(expired.). Try again."})"},
    };
    std::vector<std::string> expected;
    std::size_t n = 0;
    for (const auto& [status, body, outcome] : rows) {
        SCOPED_TRACE(outcome);
        // The page loads again and listens, for routes first, as the exchange ends in between.
        ASSERT_TRUE(platform().deliver_page_load("main", "desk://localhost/index.html",
                                                 desk::page_load_event::started));
        quorin_shell::links::send_route(*app, "/before");
        begin();
        service.answer(status, body);
        EXPECT_TRUE(deliver(return_link(code)));
        ASSERT_TRUE(event(++n).has_value());
        quorin_shell::links::send_route(*app, "/after");
        ASSERT_TRUE(platform().flush());
        EXPECT_EQ(page_events(), expected);

        listen(quorin_shell::links::open_event, 1);
        expected.push_back(R"(quorin://open {"path":"/before"})");
        EXPECT_EQ(page_events(), expected);
        listen(quorin_shell::auth::signed_in_event, 2);
        listen(quorin_shell::auth::sign_in_failed_event, 3);
        expected.insert(expected.end(), {outcome, R"(quorin://open {"path":"/after"})"});
        EXPECT_EQ(page_events(), expected);
    }
}

TEST_F(AuthReturnTest, AnExchangeInFlightIsCancelledWhenTheApplicationEnds) {
    begin();
    service.answer(200, good_session);
    service.hold();
    EXPECT_TRUE(deliver(return_link(code)));
    ASSERT_TRUE(service.wait_for_requests(1));

    ASSERT_TRUE(end_application().has_value());
    // The exchange's connection goes with the application, not with the answer.
    EXPECT_TRUE(service.wait_for_hang_up());
    service.release();
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(token_now(), std::nullopt);
}

} // namespace

namespace {

TEST(SignInFailureMessage, FailuresToReachTheServiceShareOneTextOthersQuoteTheError) {
    using quorin_client::api::ApiErrorKind;
    const std::string unreachable = "Couldn't reach Quorin. Check your connection and try again.";
    const std::vector<std::pair<quorin_client::api::ApiError, std::string>> cases = {
        {{"Quorin took too long to answer.", {}, 0, ApiErrorKind::Timeout}, unreachable},
        {{"The connection dropped. Try again.", {}, 200, ApiErrorKind::Network}, unreachable},
        {{"Expired.", "expired", 401, ApiErrorKind::Unauthorized},
         "That sign-in didn't go through (Expired.). Try again."},
        {{"Quorin answered 429.", {}, 429, ApiErrorKind::RateLimited},
         "That sign-in didn't go through (Quorin answered 429.). Try again."},
    };
    for (const auto& [error, message] : cases) {
        SCOPED_TRACE(error.message);
        EXPECT_EQ(quorin_shell::auth::failure_message(error), message);
    }
}

} // namespace
