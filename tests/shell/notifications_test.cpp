/*
 * Tests the shell's notify command end to end through the PageCommands fixture. A page call goes
 * in through outcome or deliver_call, the fake desktop plug-in (notifications) records what is
 * shown, and clicks delivered through h come back as events read by heard(). The tests fix how ids
 * are issued from the shared Notes state, which holds a counter and a map from id to route. They
 * also fix how titles and bodies are cut, how the map is pruned, and what happens when a lock is
 * poisoned or the desktop fails or answers late. Each test calls start() before anything else.
 */
#include "tests/shell/commands_fixture.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace quorin_shell::testing;
using json = desk::json;
using quorin_shell::Notes;

// The text outcome gives for a call that resolved with `value`: resolved(1) is "<resolved 1>", and
// a string keeps its JSON quotes.
std::string resolved(const json& value) {
    return "<resolved " + value.dump() + ">";
}

// `count` copies of `unit`.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t n = 0; n < count; ++n)
        text += unit;
    return text;
}

class Notifications : public PageCommands {
protected:
    // notify with `url` as the page gives it; none leaves the member out.
    std::string notify(std::string title, std::string body, std::optional<json> url = {}) {
        // Title and body are always sent, but url only when given, so an explicit JSON null stays
        // distinct from a missing member.
        json args = {{"title", std::move(title)}, {"body", std::move(body)}};
        if (url)
            args["url"] = std::move(*url);
        return outcome("notify", std::move(args));
    }

    // The user clicks notification `id`.
    void click(std::int32_t id) {
        // Only the action "tap" carrying notification data counts as a click, as the OtherActions
        // test shows.
        h.deliver_notification_action({"tap", desk::notification_data{id}});
    }

    // The event the shell reports for a click; url is null when no route is known for the id.
    static std::string clicked(std::int32_t id, json url) {
        return "quorin://notification-clicked " + json({{"id", id}, {"url", url}}).dump();
    }

    // next_id holds the last issued id and urls maps ids to routes; tests read, set and poison
    // these locks directly.
    Notes& notes() { return app->state<Notes>(); }
};

// Titles are cut to 200 characters and bodies to 500, counted as characters, not bytes. The first
// title of 150 + 100 characters keeps 150 + 50, the third title of 201 ASCII characters loses its
// "z", and a body of 501 characters loses its last one. Text at exactly the limits and empty text
// pass unchanged.
TEST_F(Notifications, IdsCountFromOneAndTitlesAndBodiesAreCutByCharacters) {
    start();
    const std::string ascii = repeat("a", 200);
    const std::string wide = repeat("\u00e9", 150) + repeat("\U0001F426", 100); // 250 characters
    struct row {
        std::string title, body;
        std::string shown_title, shown_body;
    };
    const row rows[] = {
        {wide, "b", repeat("\u00e9", 150) + repeat("\U0001F426", 50), "b"},
        {repeat("\u20ac", 200), repeat("x", 500), repeat("\u20ac", 200), repeat("x", 500)},
        {ascii + "z", repeat("\u00e9", 499) + "yz", ascii, repeat("\u00e9", 499) + "y"},
        {"", "", "", ""},
    };
    std::int32_t id = 0;
    for (const auto& r : rows)
        EXPECT_EQ(notify(r.title, r.body), resolved(++id));
    const auto shown = notifications->shown();
    ASSERT_EQ(shown.size(), std::size(rows));
    for (std::size_t n = 0; n < shown.size(); ++n) {
        EXPECT_EQ(shown[n].id, static_cast<std::int32_t>(n + 1));
        EXPECT_EQ(shown[n].title, rows[n].shown_title) << n;
        EXPECT_EQ(shown[n].body, rows[n].shown_body) << n;
    }
    // Permission queries answer "granted" here.
    EXPECT_EQ(outcome("notify_permission"), resolved("granted"));
    EXPECT_EQ(outcome("notify_request"), resolved("granted"));
}

TEST_F(Notifications, AClickReportsTheRouteGivenWhenItWasAPathAndNullOtherwise) {
    start();
    const std::pair<std::optional<json>, json> rows[] = {
        {"/issues/42?tab=a", "/issues/42?tab=a"},
        {std::nullopt, nullptr},
        {json(nullptr), nullptr},
        {"", nullptr},
        {"issues/42", nullptr},
        {"https://kestrow.quorin.app/issues/42", nullptr},
        // The check of every route: another origin however the page resolves it is no route,
        // and a route is remembered as the URL parser writes it.
        {"//elsewhere.example", nullptr},
        {"/\\elsewhere.example", nullptr},
        {"/\t/elsewhere.example", nullptr},
        {"/%09/elsewhere.example", nullptr},
        {"/search?q=a b#top", "/search?q=a b#top"},
    };
    // The window is minimized first, so the final checks show that a click restores and focuses
    // it.
    ASSERT_TRUE(app->get_window("main")->minimize());
    std::vector<std::string> expected;
    std::int32_t id = 0;
    // row.first is nullopt for a missing url and json(nullptr) for an explicit null; both report
    // null.
    for (const auto& row : rows)
        ASSERT_EQ(notify("t", "b", row.first), resolved(++id));
    for (id = 1; id <= static_cast<std::int32_t>(std::size(rows)); ++id) {
        click(id);
        expected.push_back(clicked(id, rows[id - 1].second));
    }
    // Clicking id 1 a second time reports its route again, so a click does not remove the map
    // entry.
    click(1);
    expected.push_back(clicked(1, "/issues/42?tab=a"));
    EXPECT_EQ(heard(), expected);
    const auto state = main_state();
    EXPECT_TRUE(state.focused);
    EXPECT_FALSE(state.minimized);
}

TEST_F(Notifications, OtherActionsAndTapsWithoutDataDoNothing) {
    start();
    ASSERT_EQ(notify("t", "b", "/x"), resolved(1));
    ASSERT_TRUE(app->get_window("main")->minimize());
    // A dismiss, a tap without data and a tap spelt "Tap" are not clicks: nothing is heard and the
    // window stays minimized.
    h.deliver_notification_action({"dismiss", desk::notification_data{1}});
    h.deliver_notification_action({"tap", std::nullopt});
    h.deliver_notification_action({"Tap", desk::notification_data{1}});
    EXPECT_TRUE(heard().empty());
    EXPECT_TRUE(main_state().minimized);
    // A notification of someone else (a random id) is reported without a route.
    click(-1'583'120'977);
    EXPECT_EQ(heard(), std::vector<std::string>{clicked(-1'583'120'977, nullptr)});
}

TEST_F(Notifications, TheMapKeepsTheLastHundredIdsOnceItHoldsTwoHundredAndOne) {
    start();
    // Every notify adds a map entry, with or without a url.
    for (int n = 1; n <= 201; ++n)
        ASSERT_EQ(notify("t", "b", "/n/" + std::to_string(n)), resolved(n));
    EXPECT_EQ(notes().urls.acquire()->size(), 201u);
    // The 202nd entry makes 202 > 201, so the map is cut to its last 100 ids, 103 to 202, and id
    // 102 now reports no route.
    ASSERT_EQ(notify("t", "b", "/n/202"), resolved(202));
    {
        auto urls = notes().urls.acquire();
        ASSERT_EQ(urls->size(), 100u);
        EXPECT_EQ(urls->begin()->first, 103);
        EXPECT_EQ(urls->rbegin()->first, 202);
    }
    click(102);
    click(103);
    EXPECT_EQ(heard(), (std::vector<std::string>{clicked(102, nullptr), clicked(103, "/n/103")}));
    // The next pruning comes with id 304.
    for (int n = 203; n <= 303; ++n)
        ASSERT_EQ(notify("t", "b"), resolved(n));
    // Ids 203 to 303 take entries without urls: 100 + 101 = 201, so id 304 prunes again.
    EXPECT_EQ(notes().urls.acquire()->size(), 201u);
    ASSERT_EQ(notify("t", "b"), resolved(304));
    EXPECT_EQ(notes().urls.acquire()->size(), 100u);
}

TEST_F(Notifications, TheCounterWrapsAroundFromTheLargestId) {
    start();
    *notes().next_id.acquire() = INT32_MAX;
    EXPECT_EQ(notify("t", "b", "/last"), resolved(INT32_MIN));
    EXPECT_EQ(notify("t", "b"), resolved(INT32_MIN + 1));
    click(INT32_MIN);
    EXPECT_EQ(heard(), std::vector<std::string>{clicked(INT32_MIN, "/last")});
}

TEST_F(Notifications, PoisonedLocksAndFailuresToShow) {
    start();
    // A failure to show answers the plug-in's text; the id stays used and its route remembered.
    notifications->fail_with("no notification server");
    EXPECT_EQ(notify("t", "b", "/failed"), "no notification server");
    notifications->fail_with(std::nullopt);
    click(1);
    EXPECT_EQ(heard(), std::vector<std::string>{clicked(1, "/failed")});

    // A poisoned route map only skips remembering.
    poison(notes().urls);
    // Id 2 is still issued and shown. Reading the poisoned map fails too, so even id 1's
    // remembered route now reports null.
    EXPECT_EQ(notify("t", "b", "/unremembered"), resolved(2));
    click(1);
    click(2);
    EXPECT_EQ(heard(), (std::vector<std::string>{clicked(1, "/failed"), clicked(1, nullptr),
                                                 clicked(2, nullptr)}));

    // A poisoned counter refuses the call: nothing is counted or shown.
    poison(notes().next_id);
    EXPECT_EQ(notify("t", "b"), "poisoned lock: another task failed inside");
    // The counter stays at 2. Only id 2 was ever shown: id 1's show failed and the refused call
    // never reached the desktop.
    EXPECT_EQ(*notes().next_id.acquire(), 2);
    EXPECT_EQ(notifications->shown().size(), 1u);
}

TEST_F(Notifications, NotifyIsAnsweredWhenTheDesktopAnswersWhileOtherCallsGoOn) {
    start();
    // hold() makes the fake desktop keep its answers until release().
    notifications->hold();
    auto first = h.platform().deliver_call("main", "notify", {{"title", "a"}, {"body", "b"}});
    auto second =
        h.platform().deliver_call("main", "notify", {{"title", "c"}, {"body", "d"}, {"url", "/x"}});
    // The page's other calls are answered meanwhile; the ids are already issued, in call order.
    EXPECT_EQ(outcome("notify_permission"), resolved("granted"));
    EXPECT_TRUE(outcome("bundle_info").starts_with("<resolved {"));
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Both ids are issued and the route of id 2 stored before the desktop answers.
    EXPECT_EQ(*notes().next_id.acquire(), 2);
    EXPECT_EQ(notes().urls.acquire()->at(2), "/x");
    notifications->release();
    // After release, each call resolves with its own id in call order.
    EXPECT_EQ(desk_test::error_text(first.get()), resolved(1));
    EXPECT_EQ(desk_test::error_text(second.get()), resolved(2));
    const auto shown = notifications->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "a");
    EXPECT_EQ(shown[1].title, "c");

    // A desktop that answers with a failure: the plug-in's text; the id stays used.
    notifications->hold();
    auto failed = h.platform().deliver_call("main", "notify", {{"title", "e"}, {"body", "f"}});
    EXPECT_EQ(outcome("notify_request"), resolved("granted"));
    notifications->fail_with("the notification service is not available: Timeout was reached");
    notifications->release();
    EXPECT_EQ(desk_test::error_text(failed.get()),
              "the notification service is not available: Timeout was reached");
    notifications->fail_with(std::nullopt);
    // The failed call used id 3, so the next id is 4.
    EXPECT_EQ(notify("g", "h"), resolved(4));
}

TEST_F(Notifications, ThePluginsOwnCommandsLeaveTheRoutesAlone) {
    // The context allows the page to call the plug-in's own notify command directly.
    start(desk_test::make_context({"plugin:notification|notify"}));
    EXPECT_EQ(outcome("plugin:notification|notify", {{"id", 5}, {"title", "From the page"}}),
              resolved(5));
    // That command takes the page's id 5 and bypasses the shell's counter and map, which stay at 0
    // and empty.
    EXPECT_EQ(*notes().next_id.acquire(), 0);
    EXPECT_TRUE(notes().urls.acquire()->empty());
    // A click on it is still a click on a notification: reported without a route.
    click(5);
    EXPECT_EQ(heard(), std::vector<std::string>{clicked(5, nullptr)});
    // The shell's counter was untouched, so its first id is still 1.
    EXPECT_EQ(notify("t", "b"), resolved(1));
}

} // namespace
