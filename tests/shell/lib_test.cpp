#include "apps/kestrow/builtin_assets.hpp"
#include "desk/headless/harness.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "shell/auth.hpp"
#include "shell/lib.hpp"
#include "shell/links.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/net/loopback_socket.hpp"
#include "tests/shell/bundle_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

using namespace quorin_shell::testing;
using quorin_shell::bundle::Bundles;
using quorin_shell::bundle::WebAssets;
using namespace std::chrono_literals;
using nlohmann::json;

// Newer than any built-in copy: the built-in version carries the date-time of the build.
constexpr std::string_view stored_version = "20990101-000000-aaaaaaaaaaaa";

desk::context builtin_context() {
    desk::context ctx;
    ctx.config.product_name = "Quorin Kestrow";
    ctx.config.identifier = "app.quorin.kestrow.desktop";
    ctx.assets = quorin_kestrow::builtin_assets();
    return ctx;
}

class StartUp : public BundleFolder {
protected:
    desk::plugins::testing::temp_dir runtime;
    scoped_env runtime_variable{"XDG_RUNTIME_DIR", runtime.path().string()};
    scoped_env config_variable{"XDG_CONFIG_HOME", std::nullopt};
    // No session bus, so no keyring: the sign-in state's read ends in "no token".
    scoped_env bus_variable{"DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (runtime / "no-bus").string()};
};

TEST_F(StartUp, TakeAssetsServesTheBuiltInCopyOrTheStoredBundleThroughWebAssets) {
    auto ctx = builtin_context();
    auto builtin_index = ctx.assets->get("/index.html");
    auto bundles = quorin_shell::take_assets(ctx);
    ASSERT_TRUE(bundles);
    auto* served = dynamic_cast<const WebAssets*>(ctx.assets.get());
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->disk());
    EXPECT_EQ(served->get("/index.html"), builtin_index);
    EXPECT_EQ(bundles->active, bundles->embedded);
    EXPECT_EQ(text_of(served->get("/desktop-bundle.json")),
              R"({"version":")" + bundles->embedded + R"("})");

    store(stored_version, bundle_zip(stored_version));
    auto next = builtin_context();
    bundles = quorin_shell::take_assets(next);
    EXPECT_EQ(bundles->active, stored_version);
    EXPECT_NE(bundles->embedded, stored_version);
    EXPECT_EQ(text_of(next.assets->get("/index.html")),
              "<p>bundle " + std::string(stored_version) + "</p>");
}

TEST_F(StartUp, BuilderRegistersThePlugInsInOrderAndSharesTheBundles) {
    auto ctx = builtin_context();
    auto bundles = quorin_shell::take_assets(ctx);
    desk::headless::harness h;
    auto started = h.start(quorin_shell::builder(bundles), std::move(ctx));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(
        started->plugin_names(),
        (std::vector<std::string>{"event", "app", "window", "webview", "path", "resources", "image",
                                  "menu", "tray", "single-instance", "deep-link", "notification",
                                  "opener", "autostart", "updater", "window-state"}));
    EXPECT_EQ(started->state<std::shared_ptr<Bundles>>(), bundles);
    EXPECT_EQ(bundles.use_count(), 2);
    EXPECT_TRUE(started->try_state<quorin_shell::Notes>());
    auto* downloads = started->try_state<quorin_shell::Downloads>();
    ASSERT_TRUE(downloads);
    EXPECT_TRUE(downloads->targets->acquire()->empty());
    // The sign-in state is registered with its keyring read under way or done.
    auto auth = started->state<std::shared_ptr<quorin_shell::auth::Auth>>();
    auto token = asio::co_spawn(started->executor(), quorin_shell::auth::auth_token(*auth),
                                asio::use_future);
    ASSERT_EQ(token.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(token.get(), desk::result<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(h.stop(), 0);
}

// Window "main" on the headless platform: the setup step, the link policy behind its hooks, the
// page-load guard and the run-event policy that only ever hides it.
class MainWindow : public StartUp {
protected:
    // The update services are not reached from here.
    scoped_env no_web_update{"QUORIN_NO_WEB_UPDATE", "1"};
    scoped_env no_app_update{"QUORIN_NO_APP_UPDATE", "1"};

    // Runs the shell's setup step and run-event policy, started with `args` after the program's
    // path. Every "quorin://open" is written down with whether window "main" was visible and
    // focused when the page heard of it.
    void start(std::vector<std::string> args = {}, std::shared_ptr<desk::clock> clock = {}) {
        desk::context ctx;
        ctx.config.product_name = "Quorin Kestrow";
        ctx.config.identifier = "app.quorin.kestrow.desktop";
        ctx.config.plugins.emplace("deep-link",
                                   json{{"desktop", {{"schemes", {"quorin-kestrow"}}}}});
        ctx.assets = quorin_kestrow::builtin_assets();
        // The page may listen, as the application's permission table lets it.
        ctx.permissions.commands.allowed["plugin:event|listen"] = {desk::command_grant{
            desk::origin_context::local, {*desk::glob_pattern::parse("main")}, {}}};
        bundles = quorin_shell::take_assets(ctx);
        args.insert(args.begin(), "/usr/bin/quorin-kestrow");
        h.platform().set_launch({args, "/"});

        auto b = quorin_shell::builder(bundles);
        if (clock)
            b.clock(std::move(clock));
        b.setup([this](desk::app& a) {
            a.listen(std::string(quorin_shell::links::open_event), [this](const desk::event& e) {
                auto state = h.platform().window("main")->state;
                routes.add(e.payload.dump() + (state.visible && state.focused ? "" : " unseen"));
            });
            return quorin_shell::setup(a, bundles);
        });
        auto started = h.start(std::move(b), std::move(ctx), quorin_shell::on_run_event);
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
    }

    desk::window main() const { return *app->get_window("main"); }

    void on_main(std::move_only_function<void(desk::app&)> task) {
        ASSERT_TRUE(app->run_on_main_thread(std::move(task)));
    }

    // The routes the page of window "main" got, each as "<path> to <handler>".
    std::vector<std::string> page_routes() {
        std::vector<std::string> out;
        const auto events = h.platform().window("main")->webview.events;
        for (const auto& e : events)
            if (e.event == quorin_shell::links::open_event)
                for (auto handler : e.handlers)
                    out.push_back(e.payload.at("path").get<std::string>() + " to " +
                                  std::to_string(handler));
        return out;
    }
    desk::backend::window_state state() { return h.platform().window("main")->state; }

    // Waits for window "main" to be hidden; false after a time-out far beyond the policy's
    // longest wait.
    bool hidden_soon() {
        for (int n = 0; n < 3000 && state().visible; ++n)
            std::this_thread::sleep_for(5ms);
        return !state().visible;
    }

    std::shared_ptr<quorin_shell::bundle::Bundles> bundles;
    desk::headless::harness h;
    std::optional<desk::app> app;
    desk_test::journal routes;
};

TEST_F(MainWindow, SetupOpensMainWithTheStartUpObjectAndHandsStartUpLinksToThePage) {
    start({"quorin-kestrow://issues/42", "https://example.com/ignored",
           "quorin-kestrow://open/inbox"});
    auto window = h.platform().window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.url, "desk://localhost/index.html");
    EXPECT_EQ(window->options.title, "Quorin Kestrow");
    EXPECT_EQ(window->options.width, 1360u);
    EXPECT_EQ(window->options.height, 860u);
    EXPECT_EQ(window->options.min_size, std::make_pair(760u, 520u));
    EXPECT_EQ(window->options.initialization_scripts,
              (std::vector<std::string>{quorin_shell::startup_script("https://kestrow.quorin.app",
                                                                     "https://accounts.quorin.app",
                                                                     "kestrow", bundles->active),
                                        desk::notification_plugin::page_script()}));
    // Every route waits for the page to listen for it: sent now, it would reach no one. Links
    // that later launches hand over while the page loads wait behind the program's own.
    on_main([](desk::app& a) {
        quorin_shell::on_second_instance(a, {"/usr/bin/quorin-kestrow", "quorin-kestrow://s/1"},
                                         "/");
    });
    on_main([](desk::app& a) {
        quorin_shell::on_second_instance(
            a, {"/usr/bin/quorin-kestrow", "quorin-kestrow://s/2", "quorin-kestrow://s/3"}, "/");
    });
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(page_routes().empty());
    auto listen = [&](const char* event, int handler) {
        return h.platform().call("main", "plugin:event|listen",
                                 {{"event", event}, {"handler", handler}});
    };
    ASSERT_TRUE(listen("quorin://signed-in", 1));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(page_routes().empty());
    ASSERT_TRUE(listen("quorin://open", 2));
    ASSERT_TRUE(h.platform().flush());
    const std::vector<std::string> first_routes{"/issues/42 to 2", "/inbox to 2", "/s/1 to 2",
                                                "/s/2 to 2", "/s/3 to 2"};
    EXPECT_EQ(page_routes(), first_routes);

    // Once: a page that loads again and listens again gets them no more; what comes while it
    // loads waits for it, and what comes once it listens goes to it at once.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/index.html",
                                               desk::page_load_event::started));
    ASSERT_TRUE(app->plugin<desk::plugins::deep_link_plugin>().deliver(
        *app, {"quorin-kestrow://open/inbox?tab=1", "quorin-kestrow://auth"}));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(page_routes(), first_routes);
    ASSERT_TRUE(listen("quorin://open", 3));
    on_main([](desk::app& a) {
        quorin_shell::on_second_instance(a, {"/usr/bin/quorin-kestrow", "quorin-kestrow://s/4"},
                                         "/");
    });
    ASSERT_TRUE(h.platform().flush());
    auto all_routes = first_routes;
    all_routes.insert(all_routes.end(), {"/inbox?tab=1 to 3", "/s/4 to 3"});
    EXPECT_EQ(page_routes(), all_routes);
    // The program's own listeners heard each route once, when it came.
    EXPECT_EQ(routes.get().size(), all_routes.size());
}

TEST_F(MainWindow, SetupStartsTheWebBundleCheck) {
    auto service = desk::net::loopback::listen_on_loopback();
    scoped_env base{"QUORIN_UPDATES", "http://127.0.0.1:" + std::to_string(service.port)};
    scoped_env web_checks{"QUORIN_NO_WEB_UPDATE", std::nullopt};
    start();

    pollfd waiting{service.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 30'000), 1) << "no check reached the update service";
    const int fd = ::accept4(service.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto head = desk::net::loopback::read_request_head(fd);
    ::close(fd);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("GET /v1/kestrow/web?current=" + bundles->active + "&")) << *head;
    ::close(service.fd);
}

TEST(StartUpScript, IsOneFrozenObjectOfCompactJsonEscapingOnlyWhatJsonMust) {
    EXPECT_EQ(quorin_shell::startup_script("http://a\"b\\c/\x01", "https://accounts.quorin.app",
                                           "kestrow", "20260101-000000-éü"),
              "window.__QUORIN_DESKTOP__ = Object.freeze({\"api\":\"http://a\\\"b\\\\c/\\u0001\","
              "\"app\":\"0.2.1\",\"auth\":\"https://accounts.quorin.app\",\"product\":"
              "\"kestrow\",\"shell\":1,\"version\":\"20260101-000000-éü\"});");
}

TEST_F(MainWindow, NavigationsStayGoToThePageGoOutsideOrGoNowhere) {
    start();
    struct row {
        std::string url;
        bool allowed;
        std::vector<std::string> routes;
        std::vector<std::string> opened;
    };
    const row rows[] = {
        {"desk://localhost/settings", true, {}, {}},
        {"about:blank", true, {}, {}},
        {"https://kestrow.quorin.app/issues/42?tab=activity#c",
         false,
         {R"({"path":"/issues/42?tab=activity"})"},
         {}},
        {"quorin-kestrow://Open/x", false, {R"({"path":"/Open/x"})"}, {}},
        {"quorin-kestrow://auth?code=1", false, {}, {}},
        {"https://kestrow.quorin.app/v1/issues",
         false,
         {},
         {"https://kestrow.quorin.app/v1/issues"}},
        {"HTTPS://Help.Quorin.App/a", false, {}, {"https://help.quorin.app/a"}},
        {"mailto:support@example.com", false, {}, {"mailto:support@example.com"}},
        {"tel:+15550100", false, {}, {"tel:+15550100"}},
        {"https://example.com/page", true, {}, {}},
        {"https://quorin.app.example.com/", true, {}, {}},
        // Loads as another site would: the page-load guard takes it from there.
        {"http://desk.localhost:41234/", true, {}, {}},
        {"quorin-kestrow://open//elsewhere.example", false, {}, {}},
        {"desk://elsewhere.example/", false, {}, {}},
        {"file:///etc/hostname", false, {}, {}},
        {"ftp://example.com/", false, {}, {}},
        {"sms:+15550100", false, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        // Hidden, so that a route shows that the window came forward before the page heard.
        ASSERT_TRUE(main().hide());
        routes.lines.clear();
        auto before = h.platform().opened_urls().size();
        EXPECT_EQ(h.platform().deliver_navigation("main", r.url), r.allowed);
        auto opened = h.platform().opened_urls();
        EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), r.opened);
        EXPECT_EQ(routes.get(), r.routes);
    }
}

TEST_F(MainWindow, ANavigationTheUserDidNotCauseHandsNothingOn) {
    start();
    // What a frame of another site can do by itself: the web view cannot tell its navigations
    // from the window's own.
    const std::pair<std::string, bool> rows[] = {
        {"desk://localhost/settings", true},
        {"https://kestrow.quorin.app/issues/42", false},
        {"quorin-kestrow://open/issues/42", false},
        {"mailto:support@example.com", false},
        {"tel:+15550100", false},
        {"https://help.quorin.app/a", false},
        {"https://example.com/page", true},
        {"file:///etc/hostname", false},
    };
    for (const auto& [url, allowed] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(h.platform().deliver_navigation("main", desk::navigation_request{url, false}),
                  allowed);
    }
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(h.platform().opened_urls().empty());
    EXPECT_TRUE(routes.get().empty());
}

TEST_F(MainWindow, NewWindowsAreNeverOpenedButTheirAddressesFollowThePolicy) {
    start();
    const std::tuple<std::string, std::vector<std::string>, std::vector<std::string>> rows[] = {
        {"about:blank", {}, {}},
        {"desk://localhost/print.html", {}, {}},
        {"quorin-kestrow://issues/7", {R"({"path":"/issues/7"})"}, {}},
        {"https://kestrow.quorin.app/", {R"({"path":"/"})"}, {}},
        {"https://example.com/a", {}, {"https://example.com/a"}},
        {"mailto:a@example.com", {}, {"mailto:a@example.com"}},
        {"sms:+15550100", {}, {}},
    };
    for (const auto& [url, expected_routes, expected_opened] : rows) {
        SCOPED_TRACE(url);
        routes.lines.clear();
        auto before = h.platform().opened_urls().size();
        ASSERT_TRUE(h.platform().deliver_new_window("main", url));
        auto opened = h.platform().opened_urls();
        EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), expected_opened);
        EXPECT_EQ(routes.get(), expected_routes);
    }
    EXPECT_FALSE(h.platform().window("print")) << "no window besides main";
}

TEST_F(MainWindow, AForeignPageGoesOutsideAndTheWindowReturnsToTheLastPageOfItsOwn) {
    start();
    auto navigations = [&] { return h.platform().window("main")->webview.navigations; };
    using enum desk::page_load_event;
    // Nothing of its own has finished loading yet: back to the application's root page.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "https://example.com/a", started));
    EXPECT_EQ(navigations(), std::vector<std::string>{"desk://localhost/"});

    ASSERT_TRUE(
        h.platform().deliver_page_load("main", "desk://localhost/index.html?q=1#top", finished));
    // Pages of its own never move the window, and foreign ones are never remembered.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/other", started));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "https://example.com/b", finished));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "https://example.com/c", started));
    // A scheme the system is not asked to open still sends the window back.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "ftp://example.com/d", started));
    EXPECT_EQ(navigations(),
              (std::vector<std::string>{"desk://localhost/", "desk://localhost/index.html?q=1#top",
                                        "desk://localhost/index.html?q=1#top"}));
    EXPECT_EQ(h.platform().opened_urls(),
              (std::vector<std::string>{"https://example.com/a", "https://example.com/c"}));

    // Only a page of the application's origin is remembered: not about:blank, and not the
    // address of a load that failed (WebKit's error page finishes under it); a "*.localhost"
    // site is foreign like any other.
    for (std::string url : {"about:blank", "http://desk.localhost:41234/", "data:text/html,x"})
        ASSERT_TRUE(h.platform().deliver_page_load("main", url, finished));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "http://desk.localhost:41234/", started));
    EXPECT_EQ(navigations().back(), "desk://localhost/index.html?q=1#top");
    EXPECT_EQ(h.platform().opened_urls().back(), "http://desk.localhost:41234/");

    // A poisoned memory counts as empty and is never written again.
    quorin_shell::LastPage last_page;
    try {
        auto held = last_page.acquire();
        *held = *desk::net::url::parse("desk://localhost/kept");
        throw std::runtime_error("a task failed holding the lock");
    } catch (const std::runtime_error&) {
    }
    auto view = main().webview();
    quorin_shell::on_page_load(*app, view, last_page, "desk://localhost/new", finished);
    quorin_shell::on_page_load(*app, view, last_page, "https://example.com/e", started);
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(navigations().back(), "desk://localhost/");
    EXPECT_EQ(last_page.acquire()->value().href(), "desk://localhost/kept");
}

TEST(Reloads, AllowAFewWithinAPeriodAndMoreOnceItHasPassed) {
    using quorin_shell::Reloads;
    ASSERT_EQ(Reloads::limit, 3u);
    ASSERT_EQ(Reloads::period, 60s);
    const std::pair<std::vector<int>, std::vector<bool>> rows[] = {
        {{0, 1, 2, 3, 4}, {true, true, true, false, false}},
        // A refused end counts for nothing: the window moves on from the reloads alone.
        {{0, 1, 2, 3, 59, 60, 61}, {true, true, true, false, false, true, true}},
        {{0, 30, 59, 60, 61}, {true, true, true, true, false}},
        {{0, 100, 200, 300, 400}, {true, true, true, true, true}},
    };
    for (const auto& [seconds, allowed] : rows) {
        Reloads reloads;
        for (std::size_t n = 0; n < seconds.size(); ++n) {
            SCOPED_TRACE("end at " + std::to_string(seconds[n]) + " s");
            EXPECT_EQ(reloads.allow(desk::clock::time_point{} + std::chrono::seconds(seconds[n])),
                      allowed[n]);
        }
    }
}

TEST_F(MainWindow, APageWhoseWebProcessEndsLoadsAgainWhereItWasAndRoutesWaitForIt) {
    start();
    auto navigations = [&] { return h.platform().window("main")->webview.navigations; };
    auto shows = [&](std::string url) {
        ASSERT_TRUE(h.platform().edit_window(
            "main", [&](desk::headless::window_record& r) { r.webview.url = url; }));
    };
    auto listen = [&](int handler) {
        return h.platform().call("main", "plugin:event|listen",
                                 {{"event", "quorin://open"}, {"handler", handler}});
    };
    ASSERT_TRUE(listen(1));
    ::testing::internal::CaptureStderr();
    // Nothing of its own finished loading, and it shows a page elsewhere: the root page.
    shows("https://example.com/x");
    ASSERT_TRUE(h.platform().deliver_web_process_end("main"));
    EXPECT_EQ(navigations(), std::vector<std::string>{"desk://localhost/"});

    // The page that ended took its listener along: a route waits for the new page to listen.
    on_main([](desk::app& a) {
        quorin_shell::on_second_instance(a, {"/usr/bin/quorin-kestrow", "quorin-kestrow://s/1"},
                                         "/");
    });
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(page_routes().empty());
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/",
                                               desk::page_load_event::started));
    ASSERT_TRUE(listen(2));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_EQ(page_routes(), std::vector<std::string>{"/s/1 to 2"});

    // The address it showed, history changes of its own included, when it is the
    // application's; the guard's last page otherwise.
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/index.html?q=1#top",
                                               desk::page_load_event::finished));
    shows("desk://localhost/issues/42?tab=1#c");
    ASSERT_TRUE(
        h.platform().deliver_web_process_end("main", desk::web_process_end::exceeded_memory_limit));
    shows("data:text/html,x");
    ASSERT_TRUE(h.platform().deliver_web_process_end("main"));
    EXPECT_EQ(navigations(),
              (std::vector<std::string>{"desk://localhost/", "desk://localhost/issues/42?tab=1#c",
                                        "desk://localhost/index.html?q=1#top"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorin Kestrow: the web process of window main crashed; loading "
              "desk://localhost/ again\n"
              "Quorin Kestrow: the web process of window main went over its memory limit; "
              "loading desk://localhost/issues/42?tab=1#c again\n"
              "Quorin Kestrow: the web process of window main crashed; loading "
              "desk://localhost/index.html?q=1#top again\n");
    EXPECT_EQ(page_routes(), std::vector<std::string>{"/s/1 to 2"});
}

TEST_F(MainWindow, APageThatEndsAgainAndAgainIsLeftEmptyAfterAFewReloads) {
    auto clock = std::make_shared<desk::manual_clock>();
    start({}, clock);
    auto navigations = [&] { return h.platform().window("main")->webview.navigations.size(); };
    ::testing::internal::CaptureStderr();
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(h.platform().deliver_web_process_end("main"));
        clock->advance(10s);
    }
    EXPECT_EQ(navigations(), 3u);
    ASSERT_TRUE(h.platform().deliver_web_process_end("main"));
    EXPECT_EQ(navigations(), 3u) << "not loaded a fourth time within the minute";
    const std::string reload = "Quorin Kestrow: the web process of window main crashed; loading "
                               "desk://localhost/index.html again\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              reload + reload + reload +
                  "Quorin Kestrow: the web process of window main crashed; it ended 4 times "
                  "within 60 seconds, so its page is not loaded again\n");
}

TEST_F(MainWindow, ClosingHidesMainOnlyAndAReopenBringsItBack) {
    start();
    ASSERT_TRUE(main().minimize());
    ASSERT_TRUE(h.platform().deliver_close_request("main"));
    ASSERT_TRUE(h.platform().flush());
    auto window = h.platform().window("main");
    EXPECT_FALSE(window->closed);
    EXPECT_FALSE(window->state.visible);

    ASSERT_TRUE(h.platform().deliver_reopen());
    ASSERT_TRUE(h.platform().flush());
    auto back = state();
    EXPECT_TRUE(back.visible && back.focused && !back.minimized);

    // Any other window closes as usual.
    ASSERT_TRUE(desk::window_builder("other", "index.html").build(*app));
    ASSERT_TRUE(h.platform().deliver_close_request("other"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(h.platform().window("other")->closed);
    EXPECT_EQ(h.wait(0ms), std::nullopt) << "the program keeps running";
}

TEST_F(MainWindow, ClosingInFullScreenLeavesItFirstAndHidesAfterwards) {
    start();
    // The window manager holds full screen for a while: the window is hidden only once it has
    // left, never before.
    ASSERT_TRUE(main().set_fullscreen(true));
    h.platform().hold_fullscreen("main", true);
    ASSERT_TRUE(h.platform().deliver_close_request("main"));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(state().visible && state().fullscreen);
    h.platform().hold_fullscreen("main", false);
    EXPECT_TRUE(state().visible) << "hidden only some time after leaving full screen";
    ASSERT_TRUE(hidden_soon());
    EXPECT_FALSE(state().fullscreen);

    // A window that never leaves full screen is hidden all the same once the polling gives up.
    ASSERT_TRUE(main().show());
    ASSERT_TRUE(main().set_fullscreen(true));
    h.platform().hold_fullscreen("main", true);
    ASSERT_TRUE(h.platform().deliver_close_request("main"));
    ASSERT_TRUE(hidden_soon());
    EXPECT_TRUE(state().fullscreen);
    EXPECT_FALSE(h.platform().window("main")->closed);
}

} // namespace
