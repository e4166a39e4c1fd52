#include "desk/plugins/notifier.hpp"
#include "tests/desk/plugins/fake_notification_server.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using desk::plugins::notification;
using desk::plugins::notifier;
using desk::plugins::notifier_action;
using desk::plugins::notifier_options;
using desk::plugins::testing::connect_to;
using desk::plugins::testing::fake_notification_server;
using desk::plugins::testing::private_bus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only a guard against a hang turning into a stuck test run.
constexpr auto hang_guard = 60s;

// Actions as the notifier's thread reports them.
class actions {
public:
    desk::plugins::notifier_action_handler handler() {
        return [this](notifier_action action) {
            std::lock_guard guard(m_mutex);
            m_seen.push_back({action.id, action.notification_id});
            m_changed.notify_all();
        };
    }
    std::vector<std::pair<std::string, std::int32_t>> wait_for(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, hang_guard, [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::int32_t>> m_seen;
};

notifier_options options_for(const private_bus& bus) {
    return {
        .app_name = "Desk Test", .desktop_entry = "app.test.desk", .bus_address = bus.address()};
}

TEST(Notifier, NotifyCarriesTheNotification) {
    private_bus bus;
    fake_notification_server server(bus.address(), {"body", "actions"});
    notifier n(options_for(bus), nullptr);

    auto shown = n.show({.id = 7, .title = "Títle", .body = "Body <b>&amp;"});
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(*shown, 7);
    // Without an id, the notifier picks one and says which.
    EXPECT_TRUE(n.show({.id = std::nullopt,
                        .title = "a\xff"
                                 "b",
                        .body = ""}));

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Desk Test");
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[0].icon, "");
    EXPECT_EQ(calls[0].summary, "Títle");
    EXPECT_EQ(calls[0].body, "Body <b>&amp;"); // this server reads no markup
    EXPECT_THAT(calls[0].actions, ElementsAre("default", "Open"));
    EXPECT_EQ(calls[0].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "app.test.desk"}}));
    EXPECT_EQ(calls[0].expire_timeout, -1);
    EXPECT_EQ(calls[1].summary, "a\uFFFDb"); // invalid UTF-8 cannot travel over D-Bus
}

TEST(Notifier, MarkupReadingServersGetTheBodyEscaped) {
    private_bus bus;
    fake_notification_server server(bus.address(), {"body", "body-markup"});
    notifier n(options_for(bus), nullptr);
    ASSERT_TRUE(n.show({.id = 1, .title = "<i>t</i>", .body = "Tom & <b>Jerry</b>"}));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;");
    EXPECT_EQ(calls[0].summary, "<i>t</i>"); // summaries are never markup
}

TEST(Notifier, ClickIsReportedAsTapWithTheApplicationsId) {
    private_bus bus;
    fake_notification_server server(bus.address(), {"actions"});
    actions seen;
    notifier n(options_for(bus), seen.handler());
    ASSERT_TRUE(n.show({.id = 41, .title = "first", .body = ""}));   // server id 100
    ASSERT_TRUE(n.show({.id = -42, .title = "second", .body = ""})); // server id 101

    server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
    EXPECT_THAT(seen.wait_for(1), ElementsAre(std::pair<std::string, std::int32_t>("tap", 41)));

    // None of these is a click on a notification of ours that is still shown.
    GDBusConnection* impostor = connect_to(bus.address());
    desk::plugins::testing::emit(impostor, "ActionInvoked", g_variant_new("(us)", 101u, "default"));
    g_object_unref(impostor);
    server.emit("ActionInvoked", g_variant_new("(us)", 101u, "other"));
    server.emit("ActionInvoked", g_variant_new("(us)", 999u, "default"));
    server.emit("ActionInvoked", g_variant_new("(su)", "default", 101u));
    server.emit("NotificationClosed", g_variant_new("(uu)", 100u, 2u));
    server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));

    // A notification clicked twice is reported twice.
    server.emit("ActionInvoked", g_variant_new("(us)", 101u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 101u, "default"));
    EXPECT_THAT(seen.wait_for(3), ElementsAre(std::pair<std::string, std::int32_t>("tap", 41),
                                              std::pair<std::string, std::int32_t>("tap", -42),
                                              std::pair<std::string, std::int32_t>("tap", -42)));
}

TEST(Notifier, ActionHandlerMayShowANotification) {
    private_bus bus;
    fake_notification_server server(bus.address(), {});
    actions seen;
    std::unique_ptr<notifier> n;
    auto record = seen.handler();
    std::promise<desk::result<std::int32_t>> follow_up;
    n = std::make_unique<notifier>(options_for(bus), [&](notifier_action action) {
        // The handler runs on the notifier's thread: it cannot wait there, but it can show.
        EXPECT_FALSE(n->show({.id = 3, .title = "waited for", .body = ""}));
        n->show({.id = 2, .title = "follow-up", .body = ""},
                [&](desk::result<std::int32_t> shown) { follow_up.set_value(shown); });
        record(std::move(action));
    });
    ASSERT_TRUE(n->show({.id = 1, .title = "first", .body = ""}));
    server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    EXPECT_EQ(follow_up.get_future().get(), 2);
    EXPECT_EQ(server.calls().size(), 2u);
}

// Connects `n`, then shows notifications 2 and 3 while the server holds its answers; `answers`
// gets each outcome as the id or the error's text.
void show_two_held(notifier& n, fake_notification_server& server,
                   desk::plugins::testing::arrivals<std::string>& answers) {
    ASSERT_TRUE(n.show({.id = 1, .title = "connects", .body = ""}));
    server.hold();
    for (std::int32_t id : {2, 3})
        n.show({.id = id, .title = "held", .body = ""}, [&](desk::result<std::int32_t> shown) {
            answers.add(shown ? std::to_string(*shown) : shown.error().message);
        });
}

TEST(Notifier, ShowsDoNotWaitForTheServerAndAreAnsweredInOrderWhenItAnswers) {
    private_bus bus;
    fake_notification_server server(bus.address(), {});
    notifier n(options_for(bus), nullptr);
    desk::plugins::testing::arrivals<std::string> answers;
    show_two_held(n, server, answers);
    // Both reached the server, which has answered neither.
    EXPECT_EQ(server.wait_for_calls(3).size(), 3u);
    EXPECT_TRUE(answers.values().empty());
    server.release();
    EXPECT_EQ(answers.wait_for(2), (std::vector<std::string>{"2", "3"}));
}

TEST(Notifier, AServerThatNeverAnswersFailsEachShowAfterItsOwnWait) {
    private_bus bus;
    fake_notification_server server(bus.address(), {});
    auto options = options_for(bus);
    options.call_timeout = 200ms;
    notifier n(options, nullptr);
    desk::plugins::testing::arrivals<std::string> answers;
    show_two_held(n, server, answers);
    const auto failed = answers.wait_for(2);
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& text : failed)
        EXPECT_THAT(text, HasSubstr("the notification service is not available"));
    server.release(); // answers nobody waits for any more are dropped
    EXPECT_TRUE(n.show({.id = 4, .title = "answered again", .body = ""}));
}

TEST(Notifier, ButtonsIconsAndTagsReachTheServer) {
    private_bus bus;
    fake_notification_server server(bus.address(), {"actions"});
    actions seen;
    notifier n(options_for(bus), seen.handler());
    const std::pair<std::string, std::string> icons[] = {
        {"", ""},
        {"dialog-information", "dialog-information"},
        {"/usr/share/icons/a b.png", "file:///usr/share/icons/a%20b.png"},
        {"file:///tmp/x.png", "file:///tmp/x.png"},
        {"https://example.com/x.png", ""},
        {"desk://localhost/icon.svg", ""},
        {"images/x.png", ""},
    };
    for (const auto& [given, sent] : icons)
        ASSERT_TRUE(n.show({.id = 1, .title = "icon", .body = "", .icon = given}));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), std::size(icons));
    for (std::size_t k = 0; k < std::size(icons); ++k)
        EXPECT_EQ(calls[k].icon, icons[k].second) << icons[k].first;

    // Server ids go on from 107.
    ASSERT_TRUE(n.show({.id = 20,
                        .title = "buttons",
                        .body = "",
                        .buttons = {{"assign", "Assign"}, {"later", "Later"}}}));
    ASSERT_TRUE(n.show({.id = 21, .title = "build 1", .body = "", .tag = "ci"}));
    ASSERT_TRUE(n.show({.id = 22, .title = "build 2", .body = "", .tag = "ci"}));
    calls = server.calls();
    EXPECT_THAT(calls[7].actions,
                ElementsAre("default", "Open", "assign", "Assign", "later", "Later"));
    EXPECT_EQ(calls[8].replaces_id, 0u);
    EXPECT_EQ(calls[9].replaces_id, 108u); // the notification of the same tag

    server.emit("ActionInvoked", g_variant_new("(us)", 107u, "later"));
    server.emit("ActionInvoked", g_variant_new("(us)", 107u, "unknown")); // not offered
    server.emit("ActionInvoked", g_variant_new("(us)", 108u, "default")); // now build 2
    EXPECT_THAT(seen.wait_for(2), ElementsAre(std::pair<std::string, std::int32_t>("later", 20),
                                              std::pair<std::string, std::int32_t>("tap", 22)));
}

TEST(Notifier, CloseWithdrawsTheNotificationAndClosesAreReported) {
    private_bus bus;
    fake_notification_server server(bus.address(), {});
    desk::plugins::testing::arrivals<std::int32_t> closed;
    notifier n(options_for(bus), nullptr, [&](std::int32_t id) { closed.add(id); });
    ASSERT_TRUE(n.show({.id = 5, .title = "withdrawn", .body = ""})); // server id 100
    ASSERT_TRUE(n.show({.id = 6, .title = "dismissed", .body = ""})); // server id 101
    n.close(5);
    n.close(77); // not shown: nothing to withdraw
    EXPECT_EQ(closed.wait_for(1), std::vector<std::int32_t>{5});
    EXPECT_EQ(server.closes(), std::vector<std::uint32_t>{100});
    // The user dismissed the other; a close of a notification that is not ours is not reported.
    server.emit("NotificationClosed", g_variant_new("(uu)", 999u, 2u));
    server.emit("NotificationClosed", g_variant_new("(uu)", 101u, 2u));
    EXPECT_EQ(closed.wait_for(2), (std::vector<std::int32_t>{5, 6}));
    // Once closed, it is no longer withdrawn nor clicked.
    n.close(6);
    ASSERT_TRUE(n.show({.id = 7, .title = "after", .body = ""}));
    EXPECT_EQ(server.closes(), std::vector<std::uint32_t>{100});
}

TEST(Notifier, UnreachableServiceIsAnErrorUntilItAppears) {
    private_bus bus;
    notifier n(options_for(bus), nullptr);
    auto missing = n.show({.id = 1, .title = "t", .body = "b"});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("the notification service is not available"));
    EXPECT_THAT(missing.error().message, HasSubstr("org.freedesktop.Notifications"));

    fake_notification_server server(bus.address(), {});
    EXPECT_TRUE(n.show({.id = 1, .title = "t", .body = "b"}));

    notifier no_bus({.app_name = "x", .bus_address = "unix:path=/nonexistent/bus"}, nullptr);
    auto unreachable = no_bus.show({.id = 1, .title = "t", .body = "b"});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error().message, HasSubstr("cannot connect to the session bus"));
}

} // namespace
