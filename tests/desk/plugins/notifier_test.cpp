#include "desk/plugins/notifier.hpp"
#include "tests/desk/plugins/fake_notification_server.hpp"

#include <chrono>
#include <condition_variable>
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
    n = std::make_unique<notifier>(options_for(bus), [&](notifier_action action) {
        EXPECT_TRUE(n->show({.id = 2, .title = "follow-up", .body = ""}));
        record(std::move(action));
    });
    ASSERT_TRUE(n->show({.id = 1, .title = "first", .body = ""}));
    server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    EXPECT_EQ(server.calls().size(), 2u);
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
