#include "auth_fixture.hpp"
#include "shell/auth.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using desk::util::keyring_errc;
using quorin_shell::auth::Auth;
using quorin_shell_test::memory_keyring;
using quorin_shell_test::token_answer;
using quorin_shell_test::token_item;
using quorin_shell_test::token_now;

constexpr auto signin_prefix = "https://accounts.quorin.app/login/?app=kestrow&native=1&challenge=";

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorin_shell_test::prepare_shell();
        ::unsetenv("QUORIN_SIGNIN_PRINT");
    }

    // An opener that records the addresses it is asked to open.
    quorin_shell::auth::Opener recording_opener() {
        return [this](const std::string& url) -> desk::result<void> {
            opened.push_back(url);
            return {};
        };
    }

    std::shared_ptr<memory_keyring> keyring = std::make_shared<memory_keyring>();
    std::shared_ptr<Auth> auth = Auth::create(keyring);
    std::vector<std::string> opened;
};

// A started sign-in's challenge, or none.
std::optional<std::string> pending_challenge(Auth& auth) {
    auto slot = auth.pkce.acquire();
    if (!*slot)
        return std::nullopt;
    return (*slot)->challenge;
}

// The keyring call that stores `token`, as the keyring logs it.
std::string write_of(const std::optional<std::string>& token) {
    return token ? "set " + *token : "delete";
}

// A run whose keyring held `stored` at start, once its start-up read is done.
std::pair<std::shared_ptr<memory_keyring>, std::shared_ptr<Auth>> run_with(std::string stored) {
    auto keys = std::make_shared<memory_keyring>();
    keys->put(token_item(), std::move(stored));
    auto session = Auth::create(keys);
    session->load();
    EXPECT_EQ(token_now(*session), keys->password(token_item()));
    return {keys, session};
}

void poison(Auth& auth) {
    try {
        auto slot = auth.pkce.acquire();
        throw std::runtime_error("a task fails while holding the slot");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(auth.pkce.poisoned());
}

TEST_F(AuthTest, AuthTokenAnswersOnlyOnceTheStartUpReadIsDone) {
    struct read_case {
        std::string name;
        std::function<void(memory_keyring&)> prepare;
        std::optional<std::string> expected;
    };
    const std::vector<read_case> cases = {
        {"stored item", [](memory_keyring& k) { k.put(token_item(), "stored token"); },
         "stored token"},
        {"no item", [](memory_keyring&) {}, std::nullopt},
        {"refused",
         [](memory_keyring& k) {
             k.put(token_item(), "unseen");
             k.fail_reads(keyring_errc::refused);
         },
         std::nullopt},
        {"not UTF-8",
         [](memory_keyring& k) {
             k.put(token_item(), "unseen");
             k.fail_reads(keyring_errc::not_utf8);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = std::make_shared<memory_keyring>();
        c.prepare(*keys);
        keys->hold_reads();
        auto session = Auth::create(keys);
        session->load();

        std::optional<token_answer> answer;
        quorin_shell_test::start_auth_token(*session, answer);
        quorin_shell_test::poll_waits();
        EXPECT_FALSE(answer.has_value());

        keys->release();
        quorin_shell_test::run_waits();
        ASSERT_TRUE(answer.has_value() && answer->has_value());
        EXPECT_EQ(**answer, c.expected);
    }
}

TEST_F(AuthTest, AuthTokenFailsWithChannelClosedWhenTheStateGoesFirst) {
    std::optional<token_answer> answer;
    quorin_shell_test::start_auth_token(*auth, answer);
    quorin_shell_test::poll_waits();
    auth.reset();
    quorin_shell_test::run_waits();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, desk::fail("channel closed"));
}

TEST_F(AuthTest, SetTokenStoresOneTo8191BytesAndSignsOutOtherwise) {
    struct token_case {
        std::string name;
        std::optional<std::string> token;
        std::optional<std::string> stored;
    };
    const std::string longest(8191, 't');
    const std::string too_long(8192, 't');
    const std::vector<token_case> cases = {
        {"short", "tok-1", "tok-1"}, {"8191 bytes", longest, longest},
        {"one byte", "x", "x"},      {"8192 bytes", too_long, std::nullopt},
        {"empty", "", std::nullopt}, {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [keys, session] = run_with("before");

        // Answered at once, while the keyring write is still held.
        keys->hold_writes();
        quorin_shell::auth::auth_set_token(*session, c.token);
        EXPECT_EQ(token_now(*session), c.stored);
        const std::string write = write_of(c.stored);
        ASSERT_TRUE(keys->wait_for_entry("held " + write));
        EXPECT_EQ(keys->password(token_item()), "before");

        keys->release();
        ASSERT_TRUE(keys->wait_for_entry(write, "held " + write));
        EXPECT_EQ(keys->password(token_item()), c.stored);

        // The next run reads it back.
        auto next_run = Auth::create(keys);
        next_run->load();
        EXPECT_EQ(token_now(*next_run), c.stored);
    }
}

TEST_F(AuthTest, TheStartUpReadNeverReplacesAStateSetMeanwhile) {
    for (const std::optional<std::string>& later :
         {std::optional<std::string>("new token"), std::optional<std::string>()}) {
        SCOPED_TRACE(later.value_or("(signed out)"));
        auto keys = std::make_shared<memory_keyring>();
        keys->put(token_item(), "old token");
        keys->hold_reads();
        auto session = Auth::create(keys);
        session->load();
        ASSERT_TRUE(keys->wait_for_entry("held get"));

        session->set(later);
        keys->release();
        ASSERT_TRUE(keys->wait_for_entry(write_of(later), "get"));

        EXPECT_EQ(token_now(*session), later);
        EXPECT_EQ(keys->password(token_item()), later);
    }
}

TEST_F(AuthTest, TheKeyringEndsWithTheLaterOfTwoQuickWrites) {
    using token = std::optional<std::string>;
    const std::vector<std::pair<token, token>> cases = {
        {"first", "second"},
        {"first", std::nullopt},
        {std::nullopt, "second"},
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(first.value_or("(signed out)") + " then " + second.value_or("(signed out)"));
        auto [keys, session] = run_with("at start");

        // The first write is still under way when the second set() comes.
        keys->hold_next_write();
        session->set(first);
        ASSERT_TRUE(keys->wait_for_entry("held " + write_of(first)));
        session->set(second);
        keys->release();

        ASSERT_TRUE(keys->wait_for_entry(write_of(second), write_of(first)));
        EXPECT_EQ(keys->password(token_item()), second);
        EXPECT_EQ(token_now(*session), second);
    }
}

TEST_F(AuthTest, WithoutAKeyringTheTokenLivesInMemoryOnly) {
    keyring->set_reachable(false);
    auth->load();
    EXPECT_EQ(token_now(*auth), std::nullopt);
    quorin_shell::auth::auth_set_token(*auth, "tok-1");
    EXPECT_EQ(token_now(*auth), "tok-1");
    EXPECT_TRUE(keyring->log().empty());
}

TEST_F(AuthTest, AuthBeginMakesANewProofKeyUnlessAgainFindsOnePending) {
    const auto opener = recording_opener();

    // again with nothing pending makes a pair too.
    ASSERT_TRUE(quorin_shell::auth::auth_begin(*auth, true, opener));
    ASSERT_TRUE(quorin_shell::auth::auth_begin(*auth, false, opener));
    const auto second = pending_challenge(*auth);
    ASSERT_TRUE(quorin_shell::auth::auth_begin(*auth, true, opener));

    ASSERT_EQ(opened.size(), 3u);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(opened[1], signin_prefix + *second);
    EXPECT_NE(opened[0], opened[1]);
    EXPECT_EQ(opened[2], opened[1]);
    EXPECT_EQ(pending_challenge(*auth), second);
}

TEST_F(AuthTest, AuthBeginRepliesTheOpenersErrorAndKeepsTheProofKey) {
    auto failing = [](const std::string&) -> desk::result<void> {
        return desk::fail("no handler for https");
    };
    EXPECT_EQ(quorin_shell::auth::auth_begin(*auth, false, failing),
              desk::fail("no handler for https"));
    EXPECT_TRUE(pending_challenge(*auth).has_value());
}

TEST_F(AuthTest, WithSigninPrintTheAddressGoesToStandardErrorAndNothingOpens) {
    ::setenv("QUORIN_SIGNIN_PRINT", "", 1);
    ::testing::internal::CaptureStderr();
    const auto reply = quorin_shell::auth::auth_begin(*auth, false, recording_opener());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUORIN_SIGNIN_PRINT");

    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(printed,
              "Quorin Kestrow: sign in at " + (signin_prefix + *pending_challenge(*auth)) + "\n");
}

TEST_F(AuthTest, CancelForgetsThePendingSignIn) {
    ASSERT_TRUE(quorin_shell::auth::auth_begin(*auth, false, recording_opener()));
    quorin_shell::auth::auth_cancel(*auth);
    EXPECT_FALSE(pending_challenge(*auth).has_value());
}

TEST_F(AuthTest, APoisonedProofKeySlotStopsAuthBeginAndCancelLeavesIt) {
    const auto opener = recording_opener();
    ASSERT_TRUE(quorin_shell::auth::auth_begin(*auth, false, opener));
    const auto before = pending_challenge(*auth);
    poison(*auth);

    EXPECT_EQ(quorin_shell::auth::auth_begin(*auth, false, opener),
              desk::fail("poisoned lock: another task failed inside"));
    quorin_shell::auth::auth_cancel(*auth);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(pending_challenge(*auth), before);
}

TEST(AuthBeginDeathTest, ASignInBaseThatFormsNoAddressRepliesTheParsersMessage) {
    // A fresh process: the sign-in base is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("QUORIN_AUTH", "http://[", 1);
            quorin_shell_test::prepare_shell();
            auto auth = Auth::create(std::make_shared<memory_keyring>());
            int opened = 0;
            auto reply = quorin_shell::auth::auth_begin(
                *auth, false, [&](const std::string&) -> desk::result<void> {
                    ++opened;
                    return {};
                });
            std::fprintf(stderr, "%s|%d\n", reply ? "opened" : reply.error().message.c_str(),
                         opened);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^invalid IPv6 address\\|0\n$");
}

} // namespace
