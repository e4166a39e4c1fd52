#include "desk/plugins/notification_plugin.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/plugins/fake_notification_server.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using desk::plugins::notifications;
using desk::plugins::testing::fake_notification_server;
using desk::plugins::testing::private_bus;
using ::testing::HasSubstr;

// Points the session bus at `address` for the life of the object.
class session_bus {
public:
    explicit session_bus(const std::string& address) {
        if (const char* before = std::getenv(name))
            m_before = before;
        ::setenv(name, address.c_str(), 1);
    }
    session_bus(const session_bus&) = delete;
    session_bus& operator=(const session_bus&) = delete;
    ~session_bus() {
        if (m_before)
            ::setenv(name, m_before->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    static constexpr const char* name = "DBUS_SESSION_BUS_ADDRESS";
    std::optional<std::string> m_before;
};

class NotificationPlugin : public ::testing::Test {
protected:
    desk::app start(std::unique_ptr<desk::notification_plugin> plugin,
                    std::vector<std::string> keys = {"plugin:notification|is_permission_granted",
                                                     "plugin:notification|request_permission",
                                                     "plugin:notification|permission_state"}) {
        auto b = desk::builder{};
        b.plugin(std::move(plugin));
        auto started = h.start(std::move(b), desk_test::make_context(std::move(keys)));
        if (!started)
            throw std::runtime_error(started.error().message);
        return *started;
    }

    desk::headless::harness h;
};

TEST_F(NotificationPlugin, ShowsOnTheDesktopServiceAndReportsClicksToTheListener) {
    private_bus bus;
    session_bus session(bus.address());
    fake_notification_server server(bus.address(), {"body", "actions"});
    const auto app = start(std::make_unique<desk::notification_plugin>());
    desk::plugins::testing::arrivals<std::string> heard; // from the notifier's thread
    ASSERT_TRUE(app.plugin<desk::notification_plugin>().on_action(
        [&](const desk::notification_action& action) {
            heard.add(action.id + " " +
                      (action.notification ? std::to_string(action.notification->id) : "-"));
        }));

    auto shown = notifications(app).show({.id = 12, .title = "Title", .body = "Body"});
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(*shown, 12);
    auto picked = notifications(app).show({.id = std::nullopt, .title = "Other", .body = ""});
    ASSERT_TRUE(picked) << picked.error().message;

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Test App");
    EXPECT_EQ(calls[0].summary, "Title");
    EXPECT_EQ(calls[0].body, "Body");
    EXPECT_EQ(calls[0].hints.at("desktop-entry"), "org.example.test");

    server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 101u, "default"));
    EXPECT_EQ(heard.wait_for(2),
              (std::vector<std::string>{"tap 12", "tap " + std::to_string(*picked)}));
}

TEST_F(NotificationPlugin, WithoutAReachableServiceShowFailsWithAReadableText) {
    session_bus session("unix:path=/nonexistent/bus");
    const auto app = start(std::make_unique<desk::notification_plugin>());

    auto unreachable = notifications(app).show({.id = 1, .title = "t", .body = "b"});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error().message, HasSubstr("session bus"));

    // Before anything attached a service, the plug-in says so rather than crash.
    const desk::notification_plugin bare;
    EXPECT_EQ(bare.show({}).error().message, "no notification service is available");
}

TEST_F(NotificationPlugin, AGivenServiceStaysAndPermissionIsAlwaysGranted) {
    struct counting final : desk::notification_service {
        desk::result<std::int32_t> show(const desk::notification& note) override {
            ++shown;
            return note.id.value_or(-1);
        }
        int shown = 0;
    };
    auto service = std::make_shared<counting>();
    const auto app = start(std::make_unique<desk::notification_plugin>(service));

    EXPECT_EQ(notifications(app).show({.id = 5, .title = "t", .body = ""}), 5);
    EXPECT_EQ(service->shown, 1);

    ASSERT_TRUE(desk::window_builder("main", "index.html").build(app));
    const std::pair<const char*, nlohmann::json> queries[] = {
        {"plugin:notification|is_permission_granted", true},
        {"plugin:notification|request_permission", "granted"},
        {"plugin:notification|permission_state", "granted"},
    };
    for (const auto& [command, expected] : queries) {
        SCOPED_TRACE(command);
        const auto answer = h.platform().call("main", command);
        ASSERT_TRUE(answer && *answer) << desk_test::error_text(answer);
        EXPECT_EQ(**answer, expected);
    }
}

TEST_F(NotificationPlugin, PageCommandsNeverWaitForTheServerAndHearItsCloses) {
    private_bus bus;
    session_bus session(bus.address());
    fake_notification_server server(bus.address(), {});
    const auto app =
        start(std::make_unique<desk::notification_plugin>(),
              {"plugin:notification|notify", "plugin:notification|get_active",
               "plugin:notification|register_listener", "plugin:notification|remove_active"});
    (void)notifications(app);
    ASSERT_TRUE(desk::window_builder("main", "index.html").build(app));
    auto call = [&](std::string command, nlohmann::json args = nlohmann::json::object()) {
        return desk_test::error_text(
            h.platform().call("main", "plugin:notification|" + command, std::move(args)));
    };

    server.hold();
    auto held = h.platform().deliver_call("main", "plugin:notification|notify",
                                          {{"id", 3}, {"title", "held"}});
    EXPECT_EQ(server.wait_for_calls(1).size(), 1u);
    // The main thread answers other calls while the server keeps its answer.
    EXPECT_EQ(call("get_active"), "<resolved []>");
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    server.release();
    EXPECT_EQ(desk_test::error_text(held.get()), "<resolved 3>");

    // Withdrawn through the desktop, whose close reaches the page's listener.
    EXPECT_EQ(call("register_listener", {{"event", "closed"}, {"handler", 4}}), "<resolved 4>");
    EXPECT_EQ(call("remove_active", {{"ids", {3}}}), "<resolved null>");
    std::vector<desk::headless::delivered_event> events;
    for (int n = 0; n < 6000 && events.empty(); ++n) {
        std::this_thread::sleep_for(10ms);
        events = h.platform().window("main")->webview.events;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "notification://closed");
    EXPECT_EQ(events[0].handlers, std::vector<std::uint32_t>{4});
    EXPECT_EQ(events[0].payload["notification"]["id"], 3);
    EXPECT_EQ(server.closes(), std::vector<std::uint32_t>{100});
}

} // namespace
