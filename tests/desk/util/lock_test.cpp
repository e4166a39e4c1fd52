#include "desk/util/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using desk::util::lock;

TEST(Lock, FreshLockIsNotPoisonedAndHoldsItsValue) {
    lock<std::string> value{"start"};
    auto guard = value.acquire();
    EXPECT_FALSE(guard.poisoned());
    EXPECT_EQ(*guard, "start");
    guard->append("!");
    EXPECT_EQ(*guard, "start!");
}

TEST(Lock, ExceptionLeavingAHoldingScopePoisonsForGood) {
    lock<int> value{1};
    try {
        auto guard = value.acquire();
        *guard = 2;
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.poisoned());
    for (int i = 0; i < 2; ++i) {
        auto guard = value.acquire();
        EXPECT_TRUE(guard.poisoned());
        EXPECT_EQ(*guard, 2) << "the value stays as the failing scope left it";
    }
}

TEST(Lock, ExceptionCaughtInsideTheScopeDoesNotPoison) {
    lock<int> value;
    {
        auto guard = value.acquire();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(value.poisoned());
}

TEST(Lock, TakingTheLockWhileUnwindingAnotherExceptionDoesNotPoison) {
    lock<int> value;
    struct taker {
        lock<int>& target;
        ~taker() {
            auto guard = target.acquire();
            *guard = 7;
        }
    };
    try {
        taker t{value};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.poisoned());
    EXPECT_EQ(*value.acquire(), 7);
}

TEST(Lock, SerialisesConcurrentWriters) {
    lock<long> counter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                ++*counter.acquire();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(*counter.acquire(), 80000);
}

} // namespace
