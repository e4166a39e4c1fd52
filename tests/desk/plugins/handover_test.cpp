#include "desk/plugins/handover.hpp"

#include <gtest/gtest.h>

namespace {

namespace handover = desk::plugins::handover;

std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string body_of(const std::string& message) {
    return message.substr(handover::length_prefix);
}

TEST(Handover, LaunchesSurviveTheRoundTripExactly) {
    const handover::launch launches[] = {
        {{"/usr/bin/app", "my-app://x", "with space", "", "ünï 日本", "\n\t\"'\\"}, "/home/ü x"},
        {{"/usr/bin/app"}, ""},
        {{}, "/"},
    };
    for (const auto& launch : launches) {
        auto message = handover::encode(launch);
        ASSERT_TRUE(message) << message.error().message;
        char prefix[handover::length_prefix];
        message->copy(prefix, sizeof prefix);
        EXPECT_EQ(handover::decode_length(prefix), message->size() - handover::length_prefix);
        EXPECT_EQ(handover::decode(body_of(*message)), launch);
    }
}

TEST(Handover, LaunchesBeyondTheBoundsAreNotSent) {
    EXPECT_FALSE(handover::encode({std::vector<std::string>(handover::max_arguments + 1), "/"}));
    EXPECT_FALSE(handover::encode({{"/app", std::string(handover::max_message, 'x')}, "/"}));
    EXPECT_FALSE(handover::encode({{"/app", std::string("a\0b", 3)}, "/"}));
    EXPECT_FALSE(handover::encode({{"/app"}, std::string("/\0", 2)}));
    EXPECT_TRUE(handover::encode({std::vector<std::string>(handover::max_arguments), "/"}));
}

TEST(Handover, MalformedBodiesAreRejected) {
    auto valid = body_of(*handover::encode({{"/app", "arg"}, "/cwd"}));
    ASSERT_TRUE(handover::decode(valid));
    struct test_case {
        const char* what;
        std::string body;
    };
    const test_case cases[] = {
        {"empty", ""},
        {"short count", u32(1).substr(0, 3)},
        {"truncated", valid.substr(0, valid.size() - 1)},
        {"trailing bytes", valid + "x"},
        {"missing cwd", u32(1) + u32(4) + "/app"},
        {"argument runs past the end", u32(1) + u32(100) + "/app" + u32(0)},
        {"huge length", u32(1) + u32(0xFFFFFFFF) + "/app"},
        {"too many arguments", u32(handover::max_arguments + 1) + u32(0) + u32(0)},
        {"NUL in an argument", u32(1) + u32(3) + std::string("a\0b", 3) + u32(0)},
        {"NUL in the cwd", u32(0) + u32(2) + std::string("/\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handover::decode(c.body), std::nullopt);
    }
}

} // namespace
