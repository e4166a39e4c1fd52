#include "desk/core/clock.hpp"
#include "desk/core/runtime.hpp"
#include "desk/core/watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto patience = std::chrono::seconds(10);

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within = patience) {
    return f.wait_for(within) == std::future_status::ready;
}

TEST(ManualClock, FourHourSleepEndsOnlyWhenAdvancedPastItsDeadline) {
    desk::runtime rt(2);
    desk::manual_clock clock;
    auto sleeper = [&](std::chrono::hours h) -> asio::awaitable<int> {
        co_await clock.sleep(h);
        co_return static_cast<int>(h.count());
    };
    auto four = asio::co_spawn(rt.executor(), sleeper(4h), asio::use_future);
    auto six = asio::co_spawn(rt.executor(), sleeper(6h), asio::use_future);
    ASSERT_TRUE(clock.wait_for_sleepers(2, patience));

    clock.advance(4h - 1s);
    EXPECT_EQ(clock.sleepers(), 2u);
    EXPECT_FALSE(ready(four, 0ms));

    clock.advance(1s);
    ASSERT_TRUE(ready(four));
    EXPECT_EQ(four.get(), 4);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(ready(six, 0ms));

    clock.advance(2h);
    ASSERT_TRUE(ready(six));
    EXPECT_EQ(six.get(), 6);
}

TEST(ManualClock, ZeroOrNegativeSleepDoesNotWait) {
    desk::runtime rt(1);
    desk::manual_clock clock;
    auto f = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            co_await clock.sleep(0s);
            co_await clock.sleep(-5s);
        },
        asio::use_future);
    EXPECT_TRUE(ready(f));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClock, SleepsOnAsioTimers) {
    desk::runtime rt(1);
    desk::real_clock clock;
    auto start = clock.now();
    auto f = asio::co_spawn(rt.executor(), clock.sleep(2ms), asio::use_future);
    ASSERT_TRUE(ready(f));
    EXPECT_GE(clock.now() - start, 2ms);
}

TEST(Watch, EveryPublishWakesWaitersUntilTheirPredicateHolds) {
    desk::runtime rt(2);
    desk::watch<int> value(0);
    auto wait_for = [&](int at_least) {
        return asio::co_spawn(rt.executor(), value.subscribe().wait_until([at_least](int v) {
            return v >= at_least;
        }),
                              asio::use_future);
    };
    auto a = wait_for(1);
    auto b = wait_for(1);
    auto c = wait_for(3);
    EXPECT_FALSE(ready(a, 20ms));

    value.publish(1);
    ASSERT_TRUE(ready(a));
    ASSERT_TRUE(ready(b));
    EXPECT_EQ(*a.get(), 1);
    EXPECT_EQ(*b.get(), 1);

    value.publish(2);
    EXPECT_FALSE(ready(c, 20ms));
    value.modify([](int& v) { v += 1; });
    ASSERT_TRUE(ready(c));
    EXPECT_EQ(*c.get(), 3);

    // A predicate that already holds does not wait.
    auto now = wait_for(0);
    ASSERT_TRUE(ready(now));
    EXPECT_EQ(*now.get(), 3);
    EXPECT_EQ(value.get(), 3);
}

TEST(Watch, WaitingFailsWithChannelClosedWhenTheSenderGoes) {
    desk::runtime rt(1);
    auto value = std::make_unique<desk::watch<std::string>>("not read");
    auto receiver = value->subscribe();
    auto waiting = asio::co_spawn(
        rt.executor(), receiver.wait_until([](const std::string& s) { return s == "token"; }),
        asio::use_future);
    EXPECT_FALSE(ready(waiting, 20ms));
    value.reset();
    ASSERT_TRUE(ready(waiting));
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "channel closed");

    // Waiting on a closed channel fails at once, but the last value stays readable.
    auto late = asio::co_spawn(
        rt.executor(), receiver.wait_until([](const auto&) { return false; }), asio::use_future);
    ASSERT_TRUE(ready(late));
    EXPECT_FALSE(late.get());
    EXPECT_EQ(receiver.get(), "not read");
}

// Tasks still asleep or waiting when the runtime goes are destroyed with it, and waking them
// afterwards touches nothing (ASan checks both the leak and the use after free).
TEST(Runtime, DestroysSuspendedTasksAndOutlivesTheirWakers) {
    desk::manual_clock clock;
    desk::watch<int> value(0);
    auto guard = std::make_shared<int>(7);
    {
        desk::runtime rt(2);
        rt.spawn([](desk::manual_clock& c, std::shared_ptr<int> held) -> asio::awaitable<void> {
            co_await c.sleep(std::chrono::hours(24));
            ++*held;
        }(clock, guard));
        rt.spawn(
            [](desk::watch_receiver<int> rx, std::shared_ptr<int> held) -> asio::awaitable<void> {
                (void)co_await rx.wait_until([](int v) { return v == 42; });
                ++*held;
            }(value.subscribe(), guard));
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    }
    EXPECT_EQ(guard.use_count(), 1) << "the suspended frames were destroyed";
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(std::chrono::hours(48));
    value.publish(42);
    EXPECT_EQ(*guard, 7);
}

// Threads outside the runtime (keyring threads, for one) publish whenever they finish, also while
// the runtime is being destroyed: a notification racing the destruction is dropped, never
// delivered into the dead context, and no waiter outlives its context (ASan checks).
TEST(Runtime, PublishersOutsideRaceItsDestructionSafely) {
    desk::watch<int> value(0);
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        for (int i = 1; !stop.load(); ++i)
            value.publish(i);
    });
    for (int round = 0; round < 100; ++round) {
        desk::runtime rt(2);
        for (int task = 0; task < 4; ++task)
            rt.spawn([](desk::watch_receiver<int> rx) -> asio::awaitable<void> {
                for (int k = 0; k < 3; ++k) {
                    const int seen = rx.get();
                    (void)co_await rx.wait_until([seen](int v) { return v != seen; });
                }
            }(value.subscribe()));
    }
    stop = true;
    publisher.join();
}

TEST(Runtime, SpawnReportsAnEscapingException) {
    asio::io_context context;
    desk::spawn(context.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    testing::internal::CaptureStderr();
    context.run(); // returns once the task and its completion have run
    EXPECT_NE(testing::internal::GetCapturedStderr().find("task failed: boom"), std::string::npos);
}

} // namespace
