#include "desk/gtk/dispatcher.hpp"
#include "gui_session.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace desk::gtk {
namespace {

using testing::run_until;

TEST(dispatcher, posts_from_other_threads_run_on_the_main_thread_in_order) {
    dispatcher main;
    const auto main_thread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> all_on_main = true;
    std::thread worker([&] {
        for (int n = 0; n < 100; ++n) {
            EXPECT_TRUE(main.post([&, n] {
                all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
                order.push_back(n);
            }));
        }
    });
    worker.join();
    // Nothing runs inside post(): the loop runs it.
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(run_until([&] { return order.size() == 100; }));
    EXPECT_TRUE(all_on_main);
    for (int n = 0; n < 100; ++n)
        EXPECT_EQ(order[n], n);
}

TEST(dispatcher, run_waits_for_the_result_off_the_main_thread_and_runs_directly_on_it) {
    dispatcher main;
    // On the main thread no loop is needed.
    EXPECT_EQ(main.run([] { return 6 * 7; }), result<int>(42));

    std::optional<result<std::thread::id>> seen;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        seen = main.run([] { return std::this_thread::get_id(); });
        finished = true;
    });
    ASSERT_TRUE(run_until([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(*seen, result<std::thread::id>(std::this_thread::get_id()));

    std::optional<result<void>> thrown;
    finished = false;
    std::thread failing([&] {
        thrown = main.run([] { throw std::runtime_error("broken"); });
        finished = true;
    });
    ASSERT_TRUE(run_until([&] { return finished.load(); }));
    failing.join();
    EXPECT_EQ(*thrown, result<void>(fail("broken")));
}

TEST(dispatcher, close_fails_waiters_and_refuses_later_posts) {
    dispatcher main;
    std::optional<result<int>> waited;
    std::thread waiter([&] { waited = main.run([] { return 1; }); });
    // Closing without iterating the loop: the queued call never runs, and the waiter is released
    // whether it queued before the close (dropped) or after it (refused).
    main.close();
    waiter.join();
    EXPECT_EQ(*waited, result<int>(fail("the main loop ended before the call ran")));
    bool ran = false;
    EXPECT_FALSE(main.post([&] { ran = true; }));
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace desk::gtk
