#include "desk/core/bridge.hpp"
#include "desk/core/notification.hpp"
#include "desk/headless/notifications.hpp"
#include "tests/desk/headless/fixture.hpp"

#include <gtest/gtest.h>

namespace {

using json = desk::json;

constexpr const char* commands[] = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "remove_listener",
    "request_permission",
    "show",
};

json j(std::string_view text) {
    return json::parse(text);
}

std::string key(std::string_view command) {
    return "plugin:notification|" + std::string(command);
}

class NotificationCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> keys;
        for (const char* command : commands)
            keys.push_back(key(command));
        desk::builder b;
        b.plugin(std::make_unique<desk::notification_plugin>(center)).setup(desk_test::open_main());
        auto started = h.start(std::move(b), desk_test::make_context(std::move(keys)));
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
    }

    // The outcome of a page call from window "main": "<resolved {json}>" or the error text.
    std::string call(std::string_view command, json args = json::object(),
                     std::string origin = std::string(desk::app_origin)) {
        return desk_test::error_text(
            h.platform().call("main", key(command), std::move(args), std::move(origin)));
    }

    // The events the page of window "main" has been sent, as "event handlers payload".
    std::vector<std::string> page_events() {
        EXPECT_TRUE(h.platform().flush());
        std::vector<std::string> out;
        const auto main = h.platform().window("main");
        for (const auto& e : main->webview.events) {
            std::string handlers;
            for (auto id : e.handlers)
                handlers += std::to_string(id);
            out.push_back(e.event + " " + handlers + " " + e.payload.dump());
        }
        return out;
    }

    struct row {
        const char* command;
        json args;
        std::string outcome;
    };

    void run(std::initializer_list<row> rows) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
            EXPECT_EQ(call(r.command, r.args.is_null() ? json::object() : r.args), r.outcome);
        }
    }

    std::shared_ptr<desk::headless::notification_center> center =
        std::make_shared<desk::headless::notification_center>();
    desk::headless::harness h;
    std::optional<desk::app> app;
};

TEST_F(NotificationCommands, EveryCommandAnswersTheAppsPageAndNoneAnotherOrigin) {
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(call(command), desk::not_found_text(key(command)));
        EXPECT_EQ(call(command, json::object(), std::string(desk_test::foreign_origin)),
                  desk::not_allowed_text(key(command)));
    }
}

TEST_F(NotificationCommands, ShowsAnswerTheirIdsAndBadArgumentsTheBridgesTexts) {
    run({
        {"is_permission_granted", {}, "<resolved true>"},
        {"permission_state", {}, R"(<resolved "granted">)"},
        {"request_permission", {}, R"(<resolved "granted">)"},
        {"check_permissions", {}, R"(<resolved {"notifications":"granted"}>)"},
        {"get_pending", {}, "<resolved []>"},
        {"notify", {{"id", 7}, {"title", "Hello"}, {"body", "World"}}, "<resolved 7>"},
        // Without an id the service picks one.
        {"notify", {{"title", "Picked"}, {"body", nullptr}, {"id", nullptr}}, "<resolved 1000>"},
        {"show",
         {{"id", -8}, {"title", "Build"}, {"icon", "/usr/share/icons/build.png"}, {"tag", "ci"}},
         "<resolved -8>"},
        {"notify",
         {},
         "invalid args `title` for command `plugin:notification|notify`: command "
         "plugin:notification|notify missing required key title"},
        {"notify",
         {{"title", nullptr}},
         "invalid args `title` for command `plugin:notification|notify`: invalid type: null, "
         "expected a string"},
        {"show",
         {{"title", "t"}, {"body", 3}},
         "invalid args `body` for command `plugin:notification|show`: invalid type: the integer 3, "
         "expected a string or null"},
        {"notify",
         {{"id", 2147483648LL}, {"title", "t"}},
         "invalid args `id` for command `plugin:notification|notify`: invalid type: the integer "
         "2147483648, expected "
         "a signed 32-bit integer"},
        {"notify",
         {{"id", 1.0}, {"title", "t"}},
         "invalid args `id` for command `plugin:notification|notify`: invalid type: the number "
         "1.0, expected a "
         "signed 32-bit integer"},
        {"notify",
         {{"title", "t"}, {"action_type", "triage"}},
         "invalid args `action_type` for command `plugin:notification|notify`: no action type "
         "`triage` is registered"},
        {"batch", j(R"({"notifications": [{"id": 10, "title": "a"}, {"title": "b"}]})"),
         "<resolved [10,1001]>"},
        {"batch", j(R"({"notifications": []})"), "<resolved []>"},
        // A bad item shows none of the batch.
        {"batch", j(R"({"notifications": [{"title": "shown?"}, {"body": "b"}]})"),
         "invalid args `title` for command `plugin:notification|batch`: command "
         "plugin:notification|batch missing required key title"},
        {"batch", j(R"({"notifications": ["a"]})"),
         "invalid args `notifications` for command `plugin:notification|batch`: every item must be "
         "an object"},
        {"batch", j(R"({"notifications": {"title": "t"}})"),
         "invalid args `notifications` for command `plugin:notification|batch`: invalid type: an "
         "object, expected "
         "an array"},
    });

    const auto shown = center->shown();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].title, "Hello");
    EXPECT_EQ(shown[0].body, "World");
    EXPECT_EQ(shown[1].id, 1000);
    EXPECT_EQ(shown[1].body, "");
    EXPECT_EQ(shown[2].icon, "/usr/share/icons/build.png");
    EXPECT_EQ(shown[2].tag, "ci");
    EXPECT_EQ(shown[3].id, 10);
    EXPECT_EQ(shown[4].title, "b");
}

TEST_F(NotificationCommands, ActionTypesChannelsAndActiveNotificationsAreKept) {
    const std::string triage =
        R"({"id":9,"title":"Triage","body":"","icon":null,"tag":null,"action_type":"triage"})";
    run({
        {"register_action_types",
         j(R"({"types": [{"id": "triage", "actions": [{"id": "assign", "title": "Assign"},
                                                     {"id": "later", "title": "Later"}]}]})"),
         "<resolved null>"},
        {"register_action_types",
         j(R"({"types": [{"id": "bad", "actions": [{"id": "tap", "title": "Tap"}]}]})"),
         "invalid args `id` for command `plugin:notification|register_action_types`: the action id "
         "`tap` is reserved"},
        {"register_action_types",
         j(R"({"types": [{"id": "bad", "actions": [{"id": "default", "title": "D"}]}]})"),
         "invalid args `id` for command `plugin:notification|register_action_types`: the action id "
         "`default` is "
         "reserved"},
        {"register_action_types", j(R"({"types": [{"id": "", "actions": []}]})"),
         "invalid args `id` for command `plugin:notification|register_action_types`: the id is "
         "empty"},
        {"register_action_types",
         {{"types", "triage"}},
         "invalid args `types` for command `plugin:notification|register_action_types`: invalid "
         "type: a string, "
         "expected an array"},
        {"register_action_types", j(R"({"types": [{"id": "x", "actions": [{"id": "y"}]}]})"),
         "invalid args `title` for command `plugin:notification|register_action_types`: command "
         "plugin:notification|register_action_types missing required key title"},
        {"notify", {{"id", 9}, {"title", "Triage"}, {"action_type", "triage"}}, "<resolved 9>"},
        {"notify", {{"id", 11}, {"title", "First build"}, {"tag", "ci"}}, "<resolved 11>"},
        {"notify", {{"id", 12}, {"title", "Second build"}, {"tag", "ci"}}, "<resolved 12>"},
        {"notify", {{"id", 13}, {"title", "Other"}, {"icon", ""}}, "<resolved 13>"},
        // The same tag replaced 11.
        {"get_active",
         {},
         "<resolved [" + triage +
             R"(,{"id":12,"title":"Second build","body":"","icon":null,"tag":"ci","action_type":null})"
             R"(,{"id":13,"title":"Other","body":"","icon":null,"tag":null,"action_type":null}]>)"},
        {"remove_active", j(R"({"ids": [12, 4444]})"), "<resolved null>"},
        {"cancel", j(R"({"ids": ["13"]})"),
         "invalid args `ids` for command `plugin:notification|cancel`: invalid type: a string, "
         "expected a signed "
         "32-bit integer"},
        {"cancel",
         {},
         "invalid args `ids` for command `plugin:notification|cancel`: command "
         "plugin:notification|cancel missing required key ids"},
        {"cancel", j(R"({"ids": [13]})"), "<resolved null>"},
        {"get_active", {}, "<resolved [" + triage + "]>"},
        {"remove_active", {}, "<resolved null>"},
        {"get_active", {}, "<resolved []>"},

        {"create_channel", {{"id", "mentions"}, {"name", "Mentions"}}, "<resolved null>"},
        {"create_channel",
         {{"id", "builds"}, {"name", "Builds"}, {"description", "CI"}},
         "<resolved null>"},
        {"create_channel", {{"id", "mentions"}, {"name", "People"}}, "<resolved null>"},
        {"create_channel",
         {{"id", ""}, {"name", "x"}},
         "invalid args `id` for command `plugin:notification|create_channel`: the id is empty"},
        {"create_channel",
         {{"id", "x"}},
         "invalid args `name` for command `plugin:notification|create_channel`: command "
         "plugin:notification|create_channel missing "
         "required key name"},
        {"list_channels",
         {},
         R"(<resolved [{"id":"mentions","name":"People","description":null},)"
         R"({"id":"builds","name":"Builds","description":"CI"}]>)"},
        {"delete_channel", {{"id", "builds"}}, "<resolved null>"},
        {"delete_channel", {{"id", "builds"}}, "no notification channel `builds`"},
        {"list_channels",
         {},
         R"(<resolved [{"id":"mentions","name":"People","description":null}]>)"},
    });

    const auto shown = center->shown();
    ASSERT_EQ(shown.size(), 4u);
    ASSERT_EQ(shown[0].buttons.size(), 2u);
    EXPECT_EQ(shown[0].buttons[1].id, "later");
    EXPECT_EQ(shown[0].buttons[1].title, "Later");
    EXPECT_TRUE(shown[1].buttons.empty());
    // Each withdrawal went to the desktop; remove_active without ids took the one left.
    EXPECT_EQ(center->closed(), (std::vector<std::int32_t>{12, 4444, 13, 9}));
}

TEST_F(NotificationCommands, ListenersHearActionsAndClosesUntilRemovedOrThePageGoes) {
    const std::string seven =
        R"({"id":7,"title":"Hi","body":"","icon":null,"tag":null,"action_type":null})";
    run({
        {"register_listener", {{"event", "action"}, {"handler", 5}}, "<resolved 5>"},
        {"register_listener", {{"event", "closed"}, {"handler", 6}}, "<resolved 6>"},
        {"register_listener",
         {{"event", "click"}, {"handler", 1}},
         "invalid args `event` for command `plugin:notification|register_listener`: no "
         "notification event `click`; "
         "the events are \"action\" and \"closed\""},
        {"register_listener",
         {{"event", "action"}, {"handler", -1}},
         "invalid args `handler` for command `plugin:notification|register_listener`: invalid "
         "type: the integer -1, "
         "expected an unsigned 32-bit integer"},
        {"notify", {{"id", 7}, {"title", "Hi"}}, "<resolved 7>"},
    });
    h.deliver_notification_action({"tap", desk::notification_data{7}});
    h.deliver_notification_action({"later", desk::notification_data{7}});
    h.deliver_notification_action({"tap", std::nullopt}); // nothing to match it with
    h.deliver_notification_closed(7);
    // A notification the plug-in does not know is named by its id alone.
    h.deliver_notification_action({"tap", desk::notification_data{-3}});
    EXPECT_EQ(page_events(),
              (std::vector<std::string>{
                  R"(notification://action 5 {"action":"tap","notification":)" + seven + "}",
                  R"(notification://action 5 {"action":"later","notification":)" + seven + "}",
                  R"(notification://closed 6 {"notification":)" + seven + "}",
                  R"(notification://action 5 {"action":"tap","notification":{"id":-3}})",
              }));
    EXPECT_EQ(call("get_active"), "<resolved []>");

    EXPECT_EQ(call("remove_listener", {{"event", "action"}, {"handler", 5}}), "<resolved null>");
    h.deliver_notification_action({"tap", desk::notification_data{7}});
    EXPECT_EQ(page_events().size(), 4u);

    // Another page in the web view starts without the listeners of the last.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/other.html",
                                               desk::page_load_event::started));
    h.deliver_notification_closed(7);
    EXPECT_EQ(page_events().size(), 4u);
}

TEST_F(NotificationCommands, ShowsAreAnsweredWhenTheDesktopAnswersAndHoldUpNoOtherCall) {
    center->hold();
    auto shown = h.platform().deliver_call("main", key("notify"), {{"id", 1}, {"title", "a"}});
    auto batch = h.platform().deliver_call(
        "main", key("batch"), j(R"({"notifications": [{"title": "b"}, {"title": "c"}]})"));
    EXPECT_EQ(call("get_active"), "<resolved []>");
    EXPECT_EQ(shown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(center->held(), 3u);
    center->release();
    EXPECT_EQ(desk_test::error_text(shown.get()), "<resolved 1>");
    EXPECT_EQ(desk_test::error_text(batch.get()), "<resolved [1000,1001]>");

    // A failure to show is the service's text; a batch answers its first failure.
    center->fail_with("the notification service is not available: it left");
    EXPECT_EQ(call("notify", {{"title", "t"}}),
              "the notification service is not available: it left");
    EXPECT_EQ(call("batch", j(R"({"notifications": [{"title": "t"}]})")),
              "the notification service is not available: it left");
    EXPECT_EQ(center->shown().size(), 3u);

    // Without a service the plug-in says so.
    const desk::notification_plugin bare;
    std::optional<desk::result<std::int32_t>> outcome;
    bare.show_async({.id = 1, .title = "t", .body = ""},
                    [&](desk::result<std::int32_t> r) { outcome = std::move(r); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error().message, "no notification service is available");
}

} // namespace
