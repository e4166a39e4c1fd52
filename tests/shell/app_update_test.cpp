#include "tests/shell/app_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace quorin_shell;
using namespace quorin_shell::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace json = desk::util::json;

// Keeps only text that ends in '\n': "a\nb\n" gives {"a", "b"}, "a\nb" gives {"a"}, an empty text
// gives no lines, and an empty line ("\n") gives one empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Against a running 0.2.1, only the identical version is not offered: a pre-release, a build that
// differs only in metadata ("+2") and an older 0.2.0 all are.
TEST(AppUpdateVersionTest, OffersEveryOtherVersionBuildMetadataIncluded) {
    const auto running = *desk::util::semver::parse("0.2.1");
    const std::pair<const char*, bool> cases[] = {
        {"0.2.1", false}, {"0.2.1-beta.1", true}, {"0.2.1+2", true},
        {"0.2.0", true},  {"0.2.2", true},
    };
    for (const auto& [version, offered] : cases) {
        SCOPED_TRACE(version);
        desk::plugins::release release;
        release.version = *desk::util::semver::parse(version);
        EXPECT_EQ(app_update::offer(running, release), offered);
    }
}

// Only a top-level object whose "required" is the boolean true counts; a string "true", 1, null, a
// missing key, an array and a nested object all give false.
TEST(AppUpdateVersionTest, OnlyTheJsonValueTrueMarksARequiredRelease) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"version":"1.0.0","required":true})", true},
        {R"({"version":"1.0.0","required":false})", false},
        {R"({"version":"1.0.0","required":"true"})", false},
        {R"({"version":"1.0.0","required":1})", false},
        {R"({"version":"1.0.0","required":null})", false},
        {R"({"version":"1.0.0"})", false},
        {R"([{"required":true}])", false},
        {R"({"nested":{"required":true}})", false},
    };
    for (const auto& [description, required] : cases) {
        SCOPED_TRACE(description);
        EXPECT_EQ(app_update::required(*json::parse(description)), required);
    }
}

class AppUpdate : public ShellApp {
protected:
    // One check, awaited; returns standard error and the notifications, in order.
    std::vector<std::string> run_check(bool loud, std::string endpoint) {
        // The settings are made before capture starts, so only the check itself writes into the
        // transcript.
        auto check = settings(std::move(endpoint));
        // Capture begins before the check runs and ends only after loopback::run has driven the
        // coroutine to its end, so every diagnostic line and notification of this check lands in
        // the returned lines, in order.
        CaptureStderr();
        desk::net::loopback::run(
            [&]() -> asio::awaitable<void> { co_await app_update::check_once(*app, loud, check); });
        return lines_of(GetCapturedStderr());
    }

    // Payloads of "quorin://app-update-ready" as the page receives them, from the listener's
    // thread.
    std::vector<std::string> announced() {
        std::lock_guard guard(m_mutex);
        return m_announced;
    }

    // Needs start() first, since it uses app; the callback runs on the listener's thread, hence
    // the mutex shared with announced().
    void listen() {
        app->listen(std::string(app_update::ready_event), [this](const desk::event& e) {
            std::lock_guard guard(m_mutex);
            m_announced.push_back(e.payload.dump());
        });
    }

    // Takes the record's lock and returns a copy of what it holds, so a test can compare it after
    // the guard is gone.
    std::optional<app_update::Ready> installed() { return *app_update::INSTALLED.acquire(); }

    // Flushes the platform first so pending menu changes are applied; a missing "restart-update"
    // item counts as disabled.
    bool restart_enabled() {
        EXPECT_TRUE(h.platform().flush());
        const auto item = h.platform().menu_item("restart-update");
        return item && item->enabled;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_announced;
};

TEST_F(AppUpdate, FailuresAndNothingNewAreToldOnlyWhenTheUserAsked) {
    start({});
    const std::string bad_feed = feed("other"); // the stand-in knows only "kestrow"
    struct outcome {
        const char* what;
        bool loud;
        std::string endpoint;
        std::vector<std::string> transcript;
    };
    const std::string status_404 = "the update feed answered with status 404";
    const outcome cases[] = {
        {"nothing new, quiet", false, feed(), {}},
        {"nothing new, loud", true, feed(), {"notification: You have the latest Quorin Kestrow."}},
        {"the feed fails, quiet", false, bad_feed, {"Quorin Kestrow: update check: " + status_404}},
        {"the feed fails, loud",
         true,
         bad_feed,
         {"Quorin Kestrow: update check: " + status_404,
          "notification: Couldn't check for updates (" + status_404 + ")."}},
        {"the feed address does not parse, loud",
         true,
         "https://[::1/v1/kestrow/app",
         {"Quorin Kestrow: app update endpoint: invalid IPv6 address"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_check(c.loud, c.endpoint), c.transcript);
    }
    EXPECT_EQ(service.feed_requests().size(), 4u) << "an address that does not parse asks nothing";
    EXPECT_FALSE(installed());
    EXPECT_EQ(program_text(), old_program);
}

TEST_F(AppUpdate, APlainHttpBaseFailsAtBuildingTheUpdaterTellingTheUserFirst) {
    start({.insecure_transport = false});
    // The address as the URL parser holds it: braces are percent-encoded in a path.
    const std::string refused = "the update endpoint `" + server.url("") +
                                "/v1/kestrow/app/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                "%7B%7Bcurrent_version%7D%7D` does not use https";
    EXPECT_EQ(run_check(false, feed()),
              (std::vector<std::string>{"Quorin Kestrow: updater: " + refused}));
    EXPECT_EQ(
        run_check(true, feed()),
        (std::vector<std::string>{"notification: Couldn't check for updates (" + refused + ").",
                                  "Quorin Kestrow: updater: " + refused}));
    EXPECT_TRUE(service.feed_requests().empty());
}

// A quiet check that finds 0.2.2 replaces the program file, sets the record, enables Restart to
// Update and announces the ready event, all without a notification.
TEST_F(AppUpdate, AQuietCheckInstallsWithoutANotificationUnlessTheUpdateIsRequired) {
    start({});
    listen();
    offer("0.2.2");
    EXPECT_EQ(
        run_check(false, feed()),
        (std::vector<std::string>{"Quorin Kestrow: 0.2.2 installed; used from the next start"}));
    EXPECT_EQ(program_text(), new_program);
    EXPECT_EQ(installed()->version, "0.2.2");
    EXPECT_FALSE(installed()->required);
    EXPECT_TRUE(restart_enabled());
    EXPECT_EQ(announced(),
              (std::vector<std::string>{R"({"version":"0.2.2","required":false})"}));
    const auto requests = service.feed_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request path carries the platform, this build's architecture and the running version
    // 0.2.1.
    EXPECT_EQ(requests[0].path,
              "/v1/kestrow/app/linux/" + std::string(desk::plugins::build_arch()) + "/0.2.1");
    EXPECT_EQ(requests[0].user_agent, "QuorinKestrowDesktop/0.2.1");

    // Later checks, quiet or loud, ask nothing more.
    EXPECT_EQ(run_check(false, feed()), std::vector<std::string>{});
    // Once the record is set, checks answer from it without asking the feed again: a quiet one
    // says nothing and a loud one reminds the user to restart.
    EXPECT_EQ(run_check(true, feed()),
              (std::vector<std::string>{
                  "notification: Quorin Kestrow 0.2.2 is installed. Restart to use it."}));
    EXPECT_EQ(service.feed_requests().size(), 1u);
}

// The "required" key given to offer joins the release description, which makes 0.2.1+2 required.
// It is told even though the check is quiet and the menu is absent; the notice has the app's title
// and no id of its own.
TEST_F(AppUpdate, ARequiredUpdateIsToldEvenByAQuietCheckAndWithoutAMenu) {
    start({.menu = false});
    listen();
    offer("0.2.1+2", {{"required", true}});
    EXPECT_EQ(run_check(false, feed()),
              (std::vector<std::string>{
                  "Quorin Kestrow: 0.2.1+2 installed; used from the next start",
                  "notification: Quorin Kestrow 0.2.1+2 is ready. Choose Restart to Update in the "
                  "Quorin Kestrow menu soon: this update is required."}));
    EXPECT_EQ(announced(),
              (std::vector<std::string>{R"({"version":"0.2.1+2","required":true})"}));
    EXPECT_TRUE(installed()->required);
    const auto shown = notes->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Quorin Kestrow");
    EXPECT_FALSE(shown[0].id) << "update notices carry the plug-in's default id";
}

TEST_F(AppUpdate, ALoudCheckTellsTheDownloadAndItsOutcome) {
    start({});
    // The release is signed over other bytes and then given new_program, so the download arrives
    // but its signature check fails.
    auto release = stand_in::sign_release(bytes_of("something else"), "0.3.0",
                                          desk::util::testing::updater_secret_key());
    ASSERT_TRUE(release) << release.error().message;
    release->program = bytes_of(new_program); // the signature no longer holds
    service.set(stand_in::app_settings{.release = std::move(*release)});
    const auto failed = run_check(true, feed());
    // A loud check brings three lines: the download notice, the failure diagnostic and the failure
    // notification.
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0], "notification: Downloading Quorin Kestrow 0.3.0\u2026");
    EXPECT_THAT(failed[1], ::testing::StartsWith("Quorin Kestrow: update 0.3.0 didn't install: "
                                                 "the update's signature is not valid"));
    EXPECT_THAT(failed[2], ::testing::StartsWith("notification: The update didn't install (the "
                                                 "update's signature is not valid"));
    EXPECT_EQ(program_text(), old_program);
    EXPECT_FALSE(installed());
    EXPECT_FALSE(restart_enabled());

    // The successful loud install's ready notice has no "required" sentence, since this release
    // has no such key.
    offer("0.2.0"); // older builds are installed too
    EXPECT_EQ(run_check(true, feed()),
              (std::vector<std::string>{
                  "notification: Downloading Quorin Kestrow 0.2.0\u2026",
                  "Quorin Kestrow: 0.2.0 installed; used from the next start",
                  "notification: Quorin Kestrow 0.2.0 is ready. Choose Restart to Update in the "
                  "Quorin Kestrow menu."}));
    EXPECT_EQ(program_text(), new_program);
    EXPECT_TRUE(restart_enabled());
}

// A feed that answers 204, holding each answer while the test keeps it closed.
class held_feed {
public:
    // Starts open. The handler at the server counts each request and notifies before waiting, so
    // wait_asked sees a request while its answer is still held.
    held_feed() = default;
    held_feed(const held_feed&) = delete;
    held_feed& operator=(const held_feed&) = delete;
    // Lets held answers go, so that the server can stop.
    ~held_feed() { set_open(true); }

    [[nodiscard]] std::string url() const { return m_server.url("/feed"); }

    void set_open(bool open) {
        std::lock_guard guard(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }

    // Counts every request received, including any whose answer is still held.
    [[nodiscard]] int asked() {
        std::lock_guard guard(m_mutex);
        return m_asked;
    }

    // Whether `count` requests have come within a minute (longer is a hang).
    [[nodiscard]] bool wait_asked(int count) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, 60s, [&] { return m_asked >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_asked = 0;    // guarded by m_mutex
    bool m_open = true; // guarded by m_mutex
    // Requests are served on server threads; each one blocks inside the handler until m_open, then
    // answers 204, which the checks report as nothing new.
    desk::net::loopback::http_server<> m_server{[this](httplib::Server& s) {
        s.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock guard(m_mutex);
            ++m_asked;
            m_changed.notify_all();
            m_changed.wait(guard, [&] { return m_open; });
            res.status = 204;
        });
    }};
};

// QUORIN_NO_APP_UPDATE is unset so that periodic checks run. The first sleeper is the 20 s delay:
// after 19 s it is still asleep, and the feed is closed before the last second so the first
// request is held. The clock then moves ten minutes while the check is still running. If the
// six-hour wait counted from the check's start, check_interval - 1s would already bring the second
// request; only one more second does, so the wait counts from the check's end.
TEST_F(AppUpdate, FirstCheckTwentySecondsAfterStartThenSixHoursAfterEachCheckEnds) {
    held_feed held;
    auto clock = std::make_shared<desk::manual_clock>();
    start({.clock = clock});
    scoped_env enabled("QUORIN_NO_APP_UPDATE", std::nullopt);
    app_update::start_checks(*app, settings(held.url()));

    ASSERT_TRUE(clock->wait_for_sleepers(1, 60s));
    clock->advance(19s);
    EXPECT_EQ(clock->sleepers(), 1u);
    held.set_open(false);
    clock->advance(1s);
    ASSERT_TRUE(held.wait_asked(1));
    clock->advance(10min); // the check takes ten minutes
    held.set_open(true);
    ASSERT_TRUE(clock->wait_for_sleepers(1, 60s));
    clock->advance(app_update::check_interval - 1s);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(held.asked(), 1);
    clock->advance(1s);
    EXPECT_TRUE(held.wait_asked(2));
}

TEST_F(AppUpdate, ChecksRunOneAtATime) {
    held_feed held;
    start({});
    held.set_open(false);
    // The first check runs on a thread of its own; joining it is its end, the slot released.
    // Whatever fails below, the held answer goes before the join.
    struct joined {
        held_feed& feed;
        std::thread thread;
        // Opens the feed before joining, so a failed assertion cannot leave the join waiting on a
        // held answer.
        ~joined() {
            feed.set_open(true);
            if (thread.joinable())
                thread.join();
        }
    } first{held, std::thread([&] {
                desk::net::loopback::run([&]() -> asio::awaitable<void> {
                    co_await app_update::check_once(*app, true, settings(held.url()));
                });
            })};
    ASSERT_TRUE(held.wait_asked(1));

    EXPECT_EQ(run_check(true, feed()),
              (std::vector<std::string>{
                  "Quorin Kestrow: update check: another update check is running",
                  "notification: Couldn't check for updates (another update check is running)."}));
    EXPECT_EQ(run_check(false, feed()),
              (std::vector<std::string>{
                  "Quorin Kestrow: update check: another update check is running"}));
    EXPECT_TRUE(service.feed_requests().empty());

    held.set_open(true);
    first.thread.join();
    EXPECT_EQ(notes->wait_for(2).back(), "You have the latest Quorin Kestrow.");
    EXPECT_EQ(run_check(true, feed()),
              (std::vector<std::string>{"notification: You have the latest Quorin Kestrow."}));
    EXPECT_EQ(service.feed_requests().size(), 1u);
}

TEST_F(AppUpdate, WithoutPeriodicChecksTheMenusCheckStillRuns) {
    auto clock = std::make_shared<desk::manual_clock>();
    start({.clock = clock});
    // An empty value is enough to turn periodic checks off: start_checks leaves no sleeper, while
    // check() still runs once on its own and its loud result is awaited through the notifications.
    scoped_env disabled("QUORIN_NO_APP_UPDATE", "");
    app_update::start_checks(*app, settings(feed()));
    app_update::check(*app, true, settings(feed()));
    EXPECT_EQ(notes->wait_for(1),
              (std::vector<std::string>{"You have the latest Quorin Kestrow."}));
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(service.feed_requests().size(), 1u);
}

TEST_F(AppUpdate, UpdateStateReportsWhatWaitsForTheNextStart) {
    start({});
    bundle::Bundles bundles{"20240101-000000-aaaaaaaaaaaa", "20240101-000000-aaaaaaaaaaaa", {}};
    // update_state reads the staged bundle and the INSTALLED record; each reply is encoded again,
    // so repeated calls show whether asking consumes anything.
    const auto reply = [&] { return json::dump(json::encode(app_update::update_state(bundles))); };
    EXPECT_EQ(reply(), R"({"web":null,"app":null})");
    EXPECT_EQ(reply(), R"({"web":null,"app":null})") << "asking changes nothing";

    bundles.set_staged("built-in");
    EXPECT_EQ(reply(), R"({"web":"built-in","app":null})");

    offer("0.2.2", {{"required", true}});
    (void)run_check(false, feed());
    EXPECT_EQ(reply(), R"({"web":"built-in","app":{"version":"0.2.2","required":true}})");

    // A poisoned lock reads as absent, for its own field only.
    try {
        // The guard is destroyed while the exception unwinds, which the test expects to poison the
        // staged lock. After that only "web" reads as null, and "app" still comes from its own
        // record.
        auto guard = bundles.staged.acquire();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(reply(), R"({"web":null,"app":{"version":"0.2.2","required":true}})");
}

TEST(AppUpdateRecord, APoisonedRecordReadsAsAbsent) {
    // The threadsafe style runs the lambda in a fresh child process, so poisoning the process-wide
    // INSTALLED leaves the other tests' record untouched. The child exits 0 only when the staged
    // bundle is reported and the poisoned record reads as absent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The record is process-wide: poisoned in a process of its own.
    const auto poisoned_reply = [] {
        try {
            auto guard = app_update::INSTALLED.acquire();
            *guard = app_update::Ready{"0.2.2", false};
            throw std::runtime_error("a task failed");
        } catch (const std::runtime_error&) {
        }
        bundle::Bundles bundles{"0", "0", {}};
        bundles.set_staged("20240301-000000-cccccccccccc");
        const auto state = app_update::update_state(bundles);
        std::exit(state.web == "20240301-000000-cccccccccccc" && !state.app ? 0 : 1);
    };
    EXPECT_EXIT(poisoned_reply(), ::testing::ExitedWithCode(0), "");
}

} // namespace
