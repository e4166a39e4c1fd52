/*
 * Tests the desk window and web view API against a headless platform. SetUp builds window "main"
 * with hooks for navigation, new windows, page loads, web process ends and downloads. Each hook
 * appends a line to log. The tests deliver platform events or call window operations, then compare
 * the platform's record and the log. Downloads go to a temporary folder made for each test and
 * removed in TearDown.
 */
#include "fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <thread>

namespace {

using desk_test::make_context;
using namespace std::chrono_literals;

// An application whose setup opens window "main" with recording hooks.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = desk::builder{};
        b.setup([this](desk::app& a) -> desk::result<void> {
            auto w =
                desk::window_builder("main", "index.html")
                    .title("Main")
                    .inner_size(1360, 860)
                    .min_inner_size(760, 520)
                    .initialization_script("window.__START__ = Object.freeze({\"a\":1});")
                    .on_navigation(
                        [this](const desk::webview& view, const desk::navigation_request& request) {
                            const std::string& url = request.url;
                            log.push_back("navigate " + view.label() + " " + url);
                            if (url == "throw://")
                                throw std::runtime_error("policy bug");
                            return !url.starts_with("blocked:");
                        })
                    .on_new_window([this](const desk::webview&, const desk::new_window_request& r) {
                        // Only logged; the test checks that the request opens no window.
                        log.push_back("new window " + r.url);
                    })
                    .on_page_load([this](const desk::webview&, std::string_view url,
                                         desk::page_load_event e) {
                        log.push_back(std::string(e == desk::page_load_event::started
                                                      ? "started "
                                                      : "finished ") +
                                      std::string(url));
                    })
                    .on_web_process_ended(
                        [this](const desk::webview& view, const desk::web_process_ended& ended) {
                            log.push_back("ended " + view.label() + " " + ended.url +
                                          (ended.reason == desk::web_process_end::crashed
                                               ? " crashed"
                                               : " over its memory limit"));
                        })
                    .on_download([this](const desk::webview&, desk::download_event& e) {
                        // The download event is one of three kinds, tried in turn: a request, a
                        // taken destination, or the end.
                        if (auto* requested = std::get_if<desk::download_requested>(&e)) {
                            log.push_back("download " + requested->url);
                            // Keeps the proposed file name but moves it into downloads, so
                            // /tmp/report.pdf becomes downloads/report.pdf.
                            requested->destination = downloads / requested->destination.filename();
                            return true;
                        }
                        // A taken name gives way to a fresh one, except a name that says "kept".
                        if (auto* taken = std::get_if<desk::download_destination_taken>(&e)) {
                            log.push_back("taken " + taken->destination.filename().string());
                            if (!taken->destination.filename().string().starts_with("kept"))
                                taken->destination += "+";
                            return true;
                        }
                        // The last remaining kind; std::get would throw if the event held any
                        // other.
                        auto& finished = std::get<desk::download_finished>(e);
                        log.push_back("finished " + finished.url + " " +
                                      (finished.path ? finished.path->string() : "-") +
                                      (finished.success ? " ok" : " failed"));
                        // The end is logged with "-" when the platform reports no path.
                        return true;
                    })
                    .build(a);
            if (!w)
                return std::unexpected(w.error());
            return {};
        });
        auto started = h.start(std::move(b), make_context());
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
        main = app->get_window("main");
        ASSERT_TRUE(main);
    }

    // Removes the folder along with anything a test left in it.
    void TearDown() override { std::filesystem::remove_all(downloads); }

    // Where the download hook saves downloads: a fresh folder of the test's.
    std::filesystem::path downloads = [] {
        // mkdtemp overwrites the XXXXXX in place, so it needs the string's writable buffer, and
        // the pattern must end in those six characters.
        std::string pattern = std::filesystem::temp_directory_path() / "desk-downloads-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(pattern);
    }();
    desk::headless::harness h;
    std::optional<desk::app> app;
    std::optional<desk::window> main;
    // Written by hooks on the main thread and read only after a delivery returns, so the log needs
    // no lock.
    std::vector<std::string>
        log; // written by hooks on the main thread, read after a delivery returns
};

TEST_F(Windows, BuilderSettingsReachThePlatform) {
    auto record = h.platform().window("main");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->options.title, "Main");
    EXPECT_EQ(record->options.width, 1360u);
    EXPECT_EQ(record->options.min_size, (std::pair<std::uint32_t, std::uint32_t>{760, 520}));
    EXPECT_EQ(record->webview.initialization_scripts,
              (std::vector<std::string>{"window.__START__ = Object.freeze({\"a\":1});"}));
    EXPECT_EQ(app->windows().size(), 1u);
    EXPECT_FALSE(app->get_window("other"));

    // Builds are refused for a label already in use, an empty label and a label with a space.
    EXPECT_FALSE(desk::window_builder("main", "index.html").build(*app)) << "labels are unique";
    EXPECT_FALSE(desk::window_builder("", "index.html").build(*app));
    EXPECT_FALSE(desk::window_builder("a b", "index.html").build(*app));
}

TEST_F(Windows, OperationsFromAnyThreadRunOnTheMainThread) {
    // The platform keeps the window full screen whatever it is asked. set_fullscreen(false) still
    // succeeds, but the window stays full screen.
    h.platform().hold_fullscreen("main", true);
    // The shape of a short-lived helper thread: leave full screen, poll, then hide.
    std::thread helper([w = *main] {
        ASSERT_TRUE(w.set_fullscreen(true));
        ASSERT_TRUE(w.set_fullscreen(false));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(w.is_fullscreen(), true) << "held by the window manager";
        ASSERT_TRUE(w.hide());
    });
    helper.join();
    // After join, the hide has reached the platform, while full screen is still held.
    auto state = h.platform().window("main")->state;
    EXPECT_FALSE(state.visible);
    EXPECT_TRUE(state.fullscreen);
    h.platform().hold_fullscreen("main", false);
    EXPECT_EQ(main->is_fullscreen(), false);

    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(main->unminimize());
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->focus());
    ASSERT_TRUE(main->set_badge_count(5));
    state = h.platform().window("main")->state;
    EXPECT_TRUE(state.visible && state.focused && !state.minimized);
    EXPECT_EQ(h.platform().window("main")->badge, 5);
    // A badge count of 0 clears the badge rather than showing zero.
    ASSERT_TRUE(main->set_badge_count(0));
    EXPECT_EQ(h.platform().window("main")->badge, std::nullopt);

    // The same from a runtime task.
    std::promise<bool> done;
    // The coroutine takes its own copy of the window and a reference to the promise. The promise
    // outlives the task because the test waits on its future.
    app->spawn([](desk::window w, std::promise<bool>& result) -> asio::awaitable<void> {
        result.set_value(w.webview().set_zoom(1.25).has_value());
        co_return;
    }(*main, done));
    EXPECT_TRUE(done.get_future().get());
    EXPECT_EQ(h.platform().window("main")->webview.zoom, 1.25);
}

TEST_F(Windows, WebViewOperationsAreRecordedAndChecked) {
    auto view = main->webview();
    EXPECT_EQ(view.label(), "main");
    ASSERT_TRUE(view.evaluate_script("location.reload()"));
    ASSERT_TRUE(view.navigate("desk://localhost/"));
    ASSERT_TRUE(view.execute_editing_command(desk::editing_command::paste_as_plain_text));
    // A zoom of 0 or NaN and an empty url are refused and leave no trace in the record, so the
    // zoom is still 1.0.
    EXPECT_FALSE(view.set_zoom(0));
    EXPECT_FALSE(view.set_zoom(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(view.navigate(""));
    auto record = h.platform().window("main")->webview;
    EXPECT_EQ(record.scripts, (std::vector<std::string>{"location.reload()"}));
    EXPECT_EQ(record.navigations, (std::vector<std::string>{"desk://localhost/"}));
    EXPECT_EQ(record.editing_commands, (std::vector{desk::editing_command::paste_as_plain_text}));
    EXPECT_EQ(record.zoom, 1.0);
}

TEST_F(Windows, HooksDecideNavigationsAndDownloads) {
    EXPECT_EQ(h.platform().deliver_navigation("main", "desk://localhost/a"), true);
    EXPECT_EQ(h.platform().deliver_navigation("main", "blocked:x"), false);
    // Captures stderr to find the message logged when a hook throws.
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.platform().deliver_navigation("main", "throw://"), false)
        << "a failing hook refuses";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("navigation hook failed: policy bug"),
              std::string::npos);
    ASSERT_TRUE(h.platform().deliver_new_window("main", "https://example.com/"));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/b",
                                               desk::page_load_event::started));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/b",
                                               desk::page_load_event::finished));
    auto decision =
        h.platform().deliver_download_requested("main", "https://x/report.pdf", "/tmp/report.pdf");
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->allow);
    EXPECT_EQ(decision->destination, downloads / "report.pdf");
    ASSERT_TRUE(
        h.platform().deliver_download_finished("main", "https://x/report.pdf", std::nullopt, true));

    EXPECT_EQ(log, (std::vector<std::string>{
                       "navigate main desk://localhost/a", "navigate main blocked:x",
                       "navigate main throw://", "new window https://example.com/",
                       "started desk://localhost/b", "finished desk://localhost/b",
                       "download https://x/report.pdf", "finished https://x/report.pdf - ok"}));
    EXPECT_EQ(app->windows().size(), 1u) << "no window opens for a page's request";
    // Only the page load changes the recorded url, not the allowed navigation or the new-window
    // request.
    EXPECT_EQ(h.platform().window("main")->webview.url, "desk://localhost/b");
}

TEST_F(Windows, AnEndedWebProcessTakesThePagesListenersAlongAndReachesTheHook) {
    // Two listeners registered by the page before its web process ends.
    for (int handler : {1, 2})
        ASSERT_TRUE(h.platform().call("main", "plugin:event|listen",
                                      {{"event", "ping"}, {"handler", handler}}));
    ASSERT_TRUE(h.platform().deliver_page_load("main", "desk://localhost/b",
                                               desk::page_load_event::finished));
    // Each end is reported with the url of the last finished page load. The first uses the default
    // reason, logged as crashed.
    ASSERT_TRUE(h.platform().deliver_web_process_end("main"));
    ASSERT_TRUE(
        h.platform().deliver_web_process_end("main", desk::web_process_end::exceeded_memory_limit));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "finished desk://localhost/b", "ended main desk://localhost/b crashed",
                       "ended main desk://localhost/b over its memory limit"}));
    // Sent now, an event would reach a page that is no longer there; a held one waits.
    ASSERT_TRUE(app->emit("ping", 1));
    ASSERT_TRUE(app->emit_held("main", "ping", 2));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(h.platform().window("main")->webview.events.empty());
    ASSERT_TRUE(
        h.platform().call("main", "plugin:event|listen", {{"event", "ping"}, {"handler", 3}}));
    ASSERT_TRUE(h.platform().flush());
    const auto events = h.platform().window("main")->webview.events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, 2);
    // The held event reaches only handler 3, the one registered after the end.
    EXPECT_EQ(events[0].handlers, std::vector<std::uint32_t>{3});
}

TEST_F(Windows, ADownloadIsWrittenUnderAPartialNameAndTakesItsOwnOnlyWhenWhole) {
    namespace fs = std::filesystem;
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The backend writes where the decision says and reports that file, as the engine does.
    const auto download = [&](const std::string& url, const std::string& content, bool success) {
        auto decision =
            h.platform().deliver_download_requested("main", url, "/proposed/" + content);
        EXPECT_TRUE(decision && decision->allow);
        if (!decision || !decision->allow)
            return;
        // The partial name is the destination plus ".part", and the file exists already when the
        // decision returns.
        EXPECT_EQ(decision->partial, downloads / (content + ".part"));
        EXPECT_TRUE(fs::exists(decision->partial));
        std::ofstream(decision->partial, std::ios::binary) << content;
        // The destination is not created until the download finishes.
        EXPECT_FALSE(fs::exists(decision->destination)) << "not before it is whole";
        EXPECT_TRUE(
            h.platform().deliver_download_finished("main", url, decision->partial, success));
    };
    download("https://x/1", "whole", true);
    download("https://x/2", "cut", false);
    EXPECT_EQ(read(downloads / "whole"), "whole");
    EXPECT_FALSE(fs::exists(downloads / "cut"));
    // Only "whole" remains. The failed download left neither its destination nor its partial file.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);

    // A name taken by then is not replaced: the hook names another one, again when that is
    // taken too.
    auto late = h.platform().deliver_download_requested("main", "https://x/3", "/proposed/late");
    ASSERT_TRUE(late && late->allow);
    std::ofstream(late->partial, std::ios::binary) << "late";
    std::ofstream(downloads / "late") << "someone else's";
    // A symlink counts as a taken name too, and it is left as it was, not written through.
    fs::create_symlink(downloads / "late", downloads / "late+");
    ASSERT_TRUE(h.platform().deliver_download_finished("main", "https://x/3", late->partial, true));
    EXPECT_EQ(read(downloads / "late"), "someone else's");
    EXPECT_TRUE(fs::is_symlink(downloads / "late+"));
    EXPECT_EQ(read(downloads / "late++"), "late");
    EXPECT_FALSE(fs::exists(late->partial));

    // Without another name the whole download stays under its partial name, and ends as failed.
    auto kept = h.platform().deliver_download_requested("main", "https://x/4", "/proposed/kept");
    ASSERT_TRUE(kept && kept->allow);
    std::ofstream(kept->partial, std::ios::binary) << "kept";
    std::ofstream(downloads / "kept") << "someone else's";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(h.platform().deliver_download_finished("main", "https://x/4", kept->partial, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "cannot save the download " + kept->partial.string() + " as " +
                  (downloads / "kept").string() + ": File exists; the whole download stays at " +
                  kept->partial.string()),
              std::string::npos);
    EXPECT_EQ(read(kept->partial), "kept");

    // A name taken already ends the download at once, as failed, and the backend cancels it.
    testing::internal::CaptureStderr();
    // The destination is checked at the request as well. This one is refused at once and its end
    // is logged without asking the hook.
    auto taken = h.platform().deliver_download_requested("main", "https://x/5", "/proposed/late");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "cannot save a download to " + (downloads / "late").string() + ": File exists"),
              std::string::npos);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->allow);
    EXPECT_EQ(read(downloads / "late"), "someone else's");

    // The last 13 entries are the log lines of the five downloads above: 2 + 2 + 4 + 3 + 2.
    const std::vector<std::string> ends(log.end() - 13, log.end());
    EXPECT_EQ(ends, (std::vector<std::string>{
                        "download https://x/1",
                        "finished https://x/1 " + (downloads / "whole").string() + " ok",
                        "download https://x/2",
                        "finished https://x/2 " + (downloads / "cut").string() + " failed",
                        "download https://x/3", "taken late", "taken late+",
                        "finished https://x/3 " + (downloads / "late++").string() + " ok",
                        "download https://x/4", "taken kept",
                        "finished https://x/4 " + (downloads / "kept").string() + " failed",
                        "download https://x/5",
                        "finished https://x/5 " + (downloads / "late").string() + " failed"}));
}

TEST_F(Windows, ClosedWindowsRefuseOperations) {
    // A copy of the handle made before closing; it is used to close the window and then to try an
    // operation on it.
    auto copy = *main;
    ASSERT_TRUE(desk::window_builder("second", "index.html").build(*app));
    ASSERT_TRUE(app->get_window("second")->close());
    EXPECT_FALSE(app->get_window("second"));
    // The platform keeps the closed window's record and marks it closed, and it refuses navigation
    // there.
    EXPECT_TRUE(h.platform().window("second")->closed);
    EXPECT_FALSE(h.platform().deliver_navigation("second", "desk://localhost/"));
    ASSERT_TRUE(copy.close());
    auto result = copy.show();
    ASSERT_FALSE(result);
    // Closing the last window ends the application, and wait answers 0.
    EXPECT_EQ(h.wait(), 0) << "the last window closed";
}

} // namespace
