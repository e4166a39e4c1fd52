/*
 * Exercises the bridge between pages and the application through the headless harness, which plays
 * the platform. Page calls go in through platform().call with a window and an origin, and what
 * reaches a page is read back after flush from that window's recorded web view events. Calls are
 * checked against the permission table before they reach the application's handler or a framework
 * command group. Events reach native listeners at once, and reach page listeners only while the
 * page that registered them is loaded. Held events queue per web view until its page listens,
 * bounded in count and bytes.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using desk_test::error_text;
using desk_test::foreign_origin;
using desk_test::make_context;
using desk_test::open_main;
using json = nlohmann::json;

// An application with window "main" whose command handler knows "echo" (answered at once) and
// "later" (answered from a runtime task, or dropped unanswered when args.drop is true).
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // Started anew for each test, so each test sees fresh listeners, empty held queues and a
        // zero handled count.
        auto b = desk::builder{};
        b.setup(open_main()).invoke_handler([this](desk::app& a, desk::page_call& call) {
            ++handled;
            if (call.command == "echo") {
                call.answer.resolve(call.args);
                return true;
            }
            // The answer is moved into the task, so the handler returns before the call is
            // answered; a task that drops it unresolved leaves the call to be rejected.
            if (call.command == "later") {
                a.spawn([](desk::answer answer, bool drop) -> asio::awaitable<void> {
                    if (!drop)
                        answer.resolve("from a task");
                    co_return;
                }(std::move(call.answer), call.args.value("drop", false)));
                return true;
            }
            // Returning false makes the bridge report the command as not found.
            return false;
        });
        auto started = h.start(std::move(b), make_context());
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
    }

    desk::headless::harness h;
    std::optional<desk::app> app;
    // Counts every call that reaches the handler; tests compare it to show that foreign and
    // framework calls stop before it.
    std::atomic<int> handled = 0;
};

TEST_F(Bridge, ApplicationCommandsAnswerOnlyTheApplicationsOwnPages) {
    // An answer came (outer optional) and it resolved (inner value), so the payload can be read.
    auto echoed = h.platform().call("main", "echo", {{"x", 1}});
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ(**echoed, (json{{"x", 1}}));

    // The same command from a foreign origin is refused by the permission table before the
    // handler, so handled stays at 1.
    EXPECT_EQ(error_text(h.platform().call("main", "echo", {}, std::string(foreign_origin))),
              "Command echo not allowed by ACL");
    EXPECT_EQ(handled, 1) << "a foreign page's call never reaches the handler";

    // Names match exactly: a different case or a trailing space makes a different, unknown
    // command.
    for (const char* name : {"nope", "Echo", "echo "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text(h.platform().call("main", name)),
                  "Command " + std::string(name) + " not found");
    }
    // Arguments must be a JSON object; an array is rejected with this message.
    EXPECT_EQ(error_text(h.platform().call("main", "echo", json::array())),
              "invalid args for command `echo`: the arguments must be a JSON object");
}

TEST_F(Bridge, AnswersFromAnotherThreadOnceAndRejectsDroppedAnswers) {
    auto later = h.platform().call("main", "later");
    ASSERT_TRUE(later && *later);
    EXPECT_EQ(**later, "from a task");
    // With drop true the task returns without resolving, and the call fails with this error once
    // the answer is gone.
    EXPECT_EQ(error_text(h.platform().call("main", "later", {{"drop", true}})),
              "Command later ended without an answer");
}

TEST_F(Bridge, FrameworkCommandsGoThroughThePermissionTable) {
    struct row {
        std::string command;
        std::string origin;
        std::string expected;
    };
    // make_context grants the four app commands and window inner_size to the app's own origin in
    // main; set_size and exit are not granted, and no grant helps a foreign origin.
    const std::vector<row> rows = {
        {"plugin:app|name", std::string(desk::app_origin), "<resolved \"Test App\">"},
        {"plugin:app|version", std::string(desk::app_origin), "<resolved \"1.2.3\">"},
        {"plugin:app|identifier", std::string(desk::app_origin), "<resolved \"org.example.test\">"},
        {"plugin:app|desk_version", std::string(desk::app_origin), "<resolved \"0.1.0\">"},
        {"plugin:app|name", std::string(foreign_origin),
         "Command plugin:app|name not allowed by ACL"},
        {"plugin:window|set_size", std::string(desk::app_origin),
         "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:app|exit", std::string(desk::app_origin),
         "Command plugin:app|exit not allowed by ACL"},
        {"plugin:window|inner_size", std::string(desk::app_origin),
         R"(<resolved {"width":800,"height":600}>)"},
        // Granted, but no group of that name is registered.
        {"plugin:nothing|here", std::string(desk::app_origin),
         "Command plugin:nothing|here not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " from " + r.origin);
        EXPECT_EQ(error_text(h.platform().call("main", r.command, json::object(), r.origin)),
                  r.expected);
    }
    EXPECT_EQ(handled, 0) << "framework commands never reach the application's handler";
}

TEST_F(Bridge, PageListenersGetEmittedEventsUntilTheirPageIsReplaced) {
    auto listen = [&](const char* event, int handler, json target = nullptr) {
        json args{{"event", event}, {"handler", handler}};
        if (!target.is_null())
            args["target"] = target;
        return h.platform().call("main", "plugin:event|listen", args);
    };
    ASSERT_EQ(error_text(listen("deep-link://new-url", 3)), "<resolved 3>");
    ASSERT_EQ(error_text(listen("app://other", 4)), "<resolved 4>");
    ASSERT_EQ(error_text(listen("app://other", 5, "elsewhere")), "<resolved 5>");

    ASSERT_TRUE(app->emit("deep-link://new-url", json::array({"scheme://x"})));
    ASSERT_TRUE(app->emit_to("main", "app://other", 1));
    ASSERT_TRUE(app->emit_to("elsewhere", "app://other", 2));
    ASSERT_TRUE(h.platform().flush());
    auto events = h.platform().window("main")->webview.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, "deep-link://new-url");
    EXPECT_EQ(events[0].payload, json::array({"scheme://x"}));
    // emit reaches every window, so handler 3 hears it; emit_to main reaches 4 but not 5, whose
    // target is elsewhere, and emit_to elsewhere reaches only 5, yet all three land in main's web
    // view, where both listeners live.
    EXPECT_EQ(events[0].handlers, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(events[1].handlers, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(events[2].handlers, (std::vector<std::uint32_t>{5}));

    // The page emits to itself; its own listener hears it.
    EXPECT_EQ(error_text(h.platform().call("main", "plugin:event|emit",
                                           {{"event", "app://other"}, {"payload", "p"}})),
              "<resolved null>");
    EXPECT_EQ(error_text(h.platform().call("main", "plugin:event|unlisten",
                                           {{"event", "app://other"}, {"handler", 4}})),
              "<resolved null>");
    ASSERT_TRUE(app->emit("app://other", 3));
    // A new page starts without the listeners of the old one.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/next.html",
                                               desk::page_load_event::started));
    // No listener survives the page load, so this emit writes nothing to the web view, which is
    // why five events remain and not six.
    ASSERT_TRUE(app->emit("deep-link://new-url", json::array()));
    ASSERT_TRUE(h.platform().flush());
    events = h.platform().window("main")->webview.events;
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].payload, "p");
    // The page's own emit reached 4 and the targeted 5 alike; after 4 was unlistened, the
    // application's emit reached only 5.
    EXPECT_EQ(events[3].handlers, (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(events[4].payload, 3);
    EXPECT_EQ(events[4].handlers, (std::vector<std::uint32_t>{5}));

    EXPECT_EQ(error_text(listen("bad name!", 1)),
              "invalid args `event` for command `plugin:event|listen`: event names are ASCII "
              "letters, digits and \"-/:_\"");
    EXPECT_NE(error_text(h.platform().call("main", "plugin:event|listen", {{"event", "e"}}))
                  .find("missing required key handler"),
              std::string::npos);
}

TEST_F(Bridge, NativeListenersHearApplicationEventsOnTheEmittingThread) {
    std::vector<std::string> heard;
    std::thread::id where;
    // The listener runs inside emit, so heard and where are set before emit returns and need no
    // lock.
    auto id = app->listen("deep-link://new-url", [&](const desk::event& e) {
        heard.push_back(e.payload.dump());
        where = std::this_thread::get_id();
    });
    ASSERT_TRUE(app->emit("deep-link://new-url", json::array({"a"})));
    EXPECT_EQ(where, std::this_thread::get_id());
    // Events that pages emit stay among pages.
    EXPECT_EQ(error_text(h.platform().call("main", "plugin:event|emit",
                                           {{"event", "deep-link://new-url"}})),
              "<resolved null>");
    app->unlisten(id);
    ASSERT_TRUE(app->emit("deep-link://new-url", json::array({"b"})));
    // Only a: the page's emit stays among pages, and b came after unlisten.
    EXPECT_EQ(heard, (std::vector<std::string>{R"(["a"])"}));
    // An invalid event name makes emit return false rather than deliver anything.
    EXPECT_FALSE(app->emit("not valid", nullptr));
}

TEST_F(Bridge, HeldEventsWaitForAPageThatListensAndReachItOnceInOrder) {
    std::vector<std::string> native;
    std::mutex native_mutex;
    // emit_held is called from other threads below, so the native list is guarded.
    app->listen("app://route", [&](const desk::event& e) {
        std::lock_guard guard(native_mutex);
        native.push_back(e.payload.dump());
    });
    auto delivered = [&] {
        std::vector<std::string> out;
        const auto events = h.platform().window("main")->webview.events;
        for (const auto& e : events)
            if (e.event == "app://route")
                for (auto handler : e.handlers)
                    out.push_back(e.payload.get<std::string>() + " to " + std::to_string(handler));
        return out;
    };
    auto listen = [&](const char* event, int handler) {
        return error_text(h.platform().call("main", "plugin:event|listen",
                                            {{"event", event}, {"handler", handler}}));
    };
    // From other threads and from the main thread, before any page listens.
    ASSERT_TRUE(app->emit_held("main", "app://route", "a"));
    std::thread([&] { ASSERT_TRUE(app->emit_held("main", "app://route", "b")); }).join();
    ASSERT_TRUE(app->run_on_main_thread(
        [](desk::app& a) { ASSERT_TRUE(a.emit_held("main", "app://route", "c")); }));
    ASSERT_TRUE(h.platform().flush());
    // Nothing reaches the page because no page listener exists yet, but each emit_held still
    // reached the native listener.
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(native.size(), 3u) << "native listeners hear them at once";
    // Listening for another event releases nothing.
    ASSERT_EQ(listen("app://other", 1), "<resolved 1>");
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(delivered().empty());

    ASSERT_EQ(listen("app://route", 2), "<resolved 2>");
    ASSERT_TRUE(app->emit_held("main", "app://route", "d"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(delivered(), (std::vector<std::string>{"a to 2", "b to 2", "c to 2", "d to 2"}));

    // A page that loads again listens anew; what comes in between waits for it, and only that.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/index.html",
                                               desk::page_load_event::started));
    ASSERT_TRUE(app->emit_held("main", "app://route", "e"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(delivered().size(), 4u);
    ASSERT_EQ(listen("app://route", 3), "<resolved 3>");
    ASSERT_EQ(listen("app://route", 4), "<resolved 4>");
    ASSERT_TRUE(h.platform().flush());
    // e goes only to handler 3: the queue empties on the first matching listen, so handler 4 gets
    // nothing old.
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"a to 2", "b to 2", "c to 2", "d to 2", "e to 3"}));
    // a through e make five native deliveries, since native listeners never wait.
    EXPECT_EQ(native.size(), 5u);
    EXPECT_FALSE(app->emit_held("main", "not valid", nullptr));
}

TEST_F(Bridge, HeldEventsOfEveryNameLeaveInOneLineInTheOrderTheyCame) {
    auto delivered = [&] {
        std::vector<std::string> out;
        const auto events = h.platform().window("main")->webview.events;
        for (const auto& e : events)
            out.push_back(e.event + " " + e.payload.get<std::string>());
        return out;
    };
    auto listen = [&](const char* event, int handler) {
        return error_text(h.platform().call("main", "plugin:event|listen",
                                            {{"event", event}, {"handler", handler}}));
    };
    for (auto [event, payload] :
         {std::pair{"app://route", "1"}, {"app://outcome", "2"}, {"app://route", "3"}})
        ASSERT_TRUE(app->emit_held("main", event, payload));
    // A page that listens for one name gets what came before the first event of another.
    ASSERT_EQ(listen("app://route", 1), "<resolved 1>");
    // route 4 is held although route now has a listener, since older events still wait ahead of
    // it.
    ASSERT_TRUE(app->emit_held("main", "app://route", "4"));
    ASSERT_TRUE(h.platform().flush());
    // Release stops at outcome 2, which has no listener, and keeps route 3 and 4 behind it, so one
    // queue keeps order across names.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"app://route 1"}));
    // Once it listens for that one too, the rest follows as it came; later events go at once.
    ASSERT_EQ(listen("app://outcome", 2), "<resolved 2>");
    // With the queue now empty, outcome 5 is sent at once, after the released ones.
    ASSERT_TRUE(app->emit_held("main", "app://outcome", "5"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"app://route 1", "app://outcome 2", "app://route 3",
                                        "app://route 4", "app://outcome 5"}));
}

TEST_F(Bridge, HeldEventsAreBoundedTheOldestDroppedAndEachOverflowReportedOnce) {
    // The bound that emit_held promises, in events and in bytes.
    constexpr std::size_t count_bound = 1000;
    constexpr std::size_t byte_bound = std::size_t{4} << 20;
    auto delivered = [&] {
        std::vector<std::string> out;
        const auto events = h.platform().window("main")->webview.events;
        for (const auto& e : events)
            out.push_back(e.payload.is_string() ? e.payload.get<std::string>().substr(0, 8)
                                                : e.payload.dump());
        return out;
    };
    auto listen = [&] {
        ASSERT_EQ(error_text(h.platform().call("main", "plugin:event|listen",
                                               {{"event", "app://route"}, {"handler", 1}})),
                  "<resolved 1>");
        ASSERT_TRUE(h.platform().flush());
    };
    auto reload = [&] {
        ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/index.html",
                                                   desk::page_load_event::started));
    };
    ::testing::internal::CaptureStderr();
    // By count: the newest events stay, in order.
    for (std::size_t n = 0; n < count_bound + 3; ++n)
        ASSERT_TRUE(app->emit_held("main", "app://route", n));
    ASSERT_TRUE(h.platform().flush());
    listen();
    auto got = delivered();
    // 1003 events were held, so the three oldest, 0 to 2, were dropped and 3 to 1002 remain.
    ASSERT_EQ(got.size(), count_bound);
    EXPECT_EQ(got.front(), "3");
    EXPECT_EQ(got.back(), std::to_string(count_bound + 2));
    // The overflow is reported once on stderr, with the product name from the context and the
    // number dropped.
    const std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "Test App: 3 events held for web view `main` were dropped: more than 1000 "
                     "events or 4 MiB would have waited for its page to listen\n");

    // By size, names and payloads as the page gets them; an event larger than the bound alone
    // is dropped at once. Both in one episode, reported when what is left reaches the page.
    ::testing::internal::CaptureStderr();
    reload();
    // Each event weighs its name plus its payload as a quoted JSON string, so this length makes
    // each of a to e exactly a quarter of the byte bound.
    const std::size_t quarter = byte_bound / 4 - std::string("app://route").size() - 2;
    for (char c : {'a', 'b', 'c', 'd', 'e'})
        ASSERT_TRUE(app->emit_held("main", "app://route", std::string(quarter, c)));
    ASSERT_TRUE(app->emit_held("main", "app://route", std::string(byte_bound, 'x')));
    // a to d fill the bound exactly and e pushes a out; the x event is over the bound alone and is
    // dropped at once; small then pushes b out, three drops in all.
    ASSERT_TRUE(app->emit_held("main", "app://route", "small"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing until the episode ends";
    ::testing::internal::CaptureStderr();
    listen();
    got = delivered();
    // The web view still holds the 1000 events delivered before the reload, so they are cut off
    // first.
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count_bound));
    EXPECT_EQ(got, (std::vector<std::string>{std::string(8, 'c'), std::string(8, 'd'),
                                             std::string(8, 'e'), "small"}));
    // One report covers the whole episode, given when what is left is delivered.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Test App: 3 events held for web view `main` were dropped: more than 1000 events "
              "or 4 MiB would have waited for its page to listen\n");
}

} // namespace
