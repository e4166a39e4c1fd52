#include "desk/core/bridge.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using desk::answer;
using desk::call_outcome;
using desk::page_call;

struct recorder {
    std::mutex mutex;
    std::vector<call_outcome> outcomes;

    answer make(std::string command) {
        return answer(std::move(command), [this](call_outcome outcome) {
            std::lock_guard guard(mutex);
            outcomes.push_back(std::move(outcome));
        });
    }
};

TEST(Answer, OnlyTheFirstAnswerCounts) {
    recorder sent;
    auto a = sent.make("notify");
    EXPECT_TRUE(a.pending());
    EXPECT_TRUE(a.resolve(7));
    EXPECT_FALSE(a.pending());
    EXPECT_FALSE(a.resolve(8));
    EXPECT_FALSE(a.reject("late"));
    ASSERT_EQ(sent.outcomes.size(), 1u);
    EXPECT_EQ(sent.outcomes[0], call_outcome(7));
}

TEST(Answer, RacingThreadsAnswerExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        recorder sent;
        auto a = sent.make("race");
        std::atomic<int> winners = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                if (i % 2 ? a.resolve(i) : a.reject(i))
                    ++winners;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(sent.outcomes.size(), 1u);
    }
}

TEST(Answer, DroppedOrReplacedUnansweredRejectsClearly) {
    recorder sent;
    {
        auto a = sent.make("auth_token");
        auto moved = std::move(a); // the moved-from answer owes nothing
    }
    ASSERT_EQ(sent.outcomes.size(), 1u);
    EXPECT_EQ(sent.outcomes[0],
              call_outcome(std::unexpected("Command auth_token ended without an answer")));

    auto first = sent.make("first");
    first = sent.make("second");
    ASSERT_EQ(sent.outcomes.size(), 2u);
    EXPECT_EQ(sent.outcomes[1],
              call_outcome(std::unexpected("Command first ended without an answer")));
    EXPECT_TRUE(first.resolve(nullptr));
}

TEST(PageCall, DecodesArgumentsOfEachKindWithTheBridgeTexts) {
    page_call call;
    call.command = "set_badge";
    call.args = nlohmann::json::parse(R"({"count": 3, "neg": -4, "big": 9223372036854775808,
        "float": 2.0, "text": "hi", "nothing": null, "flag": true, "handler": 4294967295})");

    EXPECT_EQ(*call.arg<std::int64_t>("count"), 3);
    EXPECT_EQ(*call.arg<std::int64_t>("neg"), -4);
    EXPECT_EQ(*call.arg<std::string>("text"), "hi");
    EXPECT_EQ(*call.arg<std::optional<std::string>>("nothing"), std::nullopt);
    EXPECT_EQ(*call.arg<std::optional<std::string>>("absent"), std::nullopt);
    EXPECT_EQ(*call.arg<std::optional<std::string>>("text"), "hi");
    EXPECT_EQ(*call.arg<bool>("flag"), true);
    EXPECT_EQ(*call.arg<std::uint32_t>("handler"), 4294967295u);
    EXPECT_EQ(*call.arg<desk::json>("float"), 2.0);

    EXPECT_EQ(call.arg<std::int64_t>("absent").error().message,
              "invalid args `absent` for command `set_badge`: command set_badge missing required "
              "key absent");
    struct bad {
        const char* key;
        std::string message;
    };
    std::vector<bad> rows = {
        {"float", call.arg<std::int64_t>("float").error().message},
        {"big", call.arg<std::int64_t>("big").error().message},
        {"text", call.arg<std::int64_t>("text").error().message},
        {"nothing", call.arg<std::string>("nothing").error().message},
        {"flag", call.arg<std::optional<std::string>>("flag").error().message},
        {"count", call.arg<bool>("count").error().message},
        {"neg", call.arg<std::uint32_t>("neg").error().message},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(row.message.starts_with("invalid args `" + std::string(row.key) +
                                            "` for command `set_badge`: invalid type: "))
            << row.message;
    }
    EXPECT_NE(rows[0].message.find("2.0"), std::string::npos) << "names what it found";
    EXPECT_NE(rows[3].message.find("null, expected a string"), std::string::npos);
}

} // namespace
