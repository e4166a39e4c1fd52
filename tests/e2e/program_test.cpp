// The program as a person starts it, under its own X server and session bus, driven through the
// page of window "main" with WebDriver.

#include "../desk/gtk/gui_session.hpp"
#include "../desk/gtk/http_site.hpp"
#include "../desk/plugins/fake_file_manager.hpp"
#include "desk/util/crypto.hpp"
#include "processes.hpp"
#include "tests/desk/util/zip_writer.hpp"
#include "tests/shell/bundle_signing.hpp"
#include "webdriver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <thread>

namespace {

using desk::plugins::testing::fake_file_manager;
using nlohmann::json;
namespace fs = std::filesystem;

// The lines of `file`, none when it is missing.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);)
        lines.push_back(text);
    return lines;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        desk::gtk::testing::ensure_display();
        // The update checks stay off; everything else is as in a normal start.
        g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
        g_setenv("QUORIN_NO_APP_UPDATE", "1", TRUE);
        // The system's handler of web and mail addresses, and of folders, writes down what it is
        // given.
        fs::path home = g_get_home_dir();
        m_record = home / "opened.txt";
        fs::remove(m_record); // the tests of one process share the home
        fs::create_directories(home / ".local/share/applications");
        fs::create_directories(home / ".config");
        fs::path script = home / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << m_record.string()
                              << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(home / ".local/share/applications/recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;inode/directory;\n";
        std::ofstream(home / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
               "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/"
               "mailto=recorder.desktop\ninode/directory=recorder.desktop\n";
    }

    // Starts the program and waits for its page.
    e2e::webdriver_session& start() {
        m_session.emplace(KESTROW_PROGRAM);
        EXPECT_TRUE(m_session->wait_for("document.readyState === 'complete' && "
                                        "location.href === 'desk://localhost/index.html'"));
        return *m_session;
    }

    // The lines the system's handler has been given, once there are `count` of them.
    std::vector<std::string> opened(std::size_t count) {
        std::vector<std::string> lines;
        for (int n = 0; n < 3000 && lines.size() < count; ++n) {
            lines = lines_of(m_record);
            if (lines.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

    fs::path m_record;
    std::optional<e2e::webdriver_session> m_session;
};

// The content of `file` once it is there and ends with a line feed (the engine may still be
// writing it); empty after the time-out, which only ends a test that would otherwise hang.
std::string arrived(const fs::path& file) {
    for (int n = 0; n < 3000; ++n) {
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.ends_with('\n'))
            return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST_F(Program, ThePageFindsItsStartUpObjectFrozenWithTheServedVersion) {
    // An address with characters that JSON escapes still gives an object.
    g_setenv("QUORIN_API", R"(http://127.0.0.1:9/a"b\c/)", TRUE);
    auto& page = start();
    g_unsetenv("QUORIN_API");
    json startup = page.execute_async(R"(
        const done = arguments[arguments.length - 1];
        const object = window.__QUORIN_DESKTOP__;
        fetch('/desktop-bundle.json').then((r) => r.json()).then((served) => done({
          keys: Object.keys(object), frozen: Object.isFrozen(object), object,
          served: served.version }));)");
    EXPECT_EQ(startup["keys"], json::parse(R"(["api","app","auth","product","shell","version"])"));
    EXPECT_EQ(startup["frozen"], true);
    EXPECT_EQ(startup["object"]["api"], R"(http://127.0.0.1:9/a"b\c)");
    EXPECT_EQ(startup["object"]["app"], "0.2.1");
    EXPECT_EQ(startup["object"]["auth"], "https://accounts.quorin.app");
    EXPECT_EQ(startup["object"]["product"], "kestrow");
    EXPECT_EQ(startup["object"]["shell"], 1);
    EXPECT_EQ(startup["object"]["version"], startup["served"]);
}

TEST_F(Program, CallsReachTheNativeSideAndEventsReachThePage) {
    auto& page = start();
    const std::string settle = R"(
        const done = arguments[arguments.length - 1];
        __DESK__.invoke(arguments[0], {}).then((value) => done(['resolved', value]),
                                               (error) => done(['rejected', error]));)";
    EXPECT_EQ(page.execute_async(settle, {"plugin:app|name"}),
              json::parse(R"(["resolved","Quorin Kestrow"])"));
    // The shell's own commands answer through the same bridge; names match exactly.
    json info = page.execute_async(settle, {"bundle_info"});
    EXPECT_EQ(info[0], "resolved");
    EXPECT_EQ(info[1]["active"], info[1]["embedded"]);
    EXPECT_EQ(info[1]["staged"], nullptr);
    // Members reach the page in the order the reply writes them, not sorted.
    const std::string keys = R"(
        const done = arguments[arguments.length - 1];
        __DESK__.invoke(arguments[0], {}).then((value) => done(Object.keys(value)),
                                               (error) => done(String(error)));)";
    EXPECT_EQ(page.execute_async(keys, {"bundle_info"}),
              json::parse(R"(["embedded","active","staged"])"));
    EXPECT_EQ(page.execute_async(keys, {"update_state"}), json::parse(R"(["web","app"])"));
    EXPECT_EQ(page.execute_async(settle, {"autostart_get"}), json::parse(R"(["resolved",false])"));
    EXPECT_EQ(page.execute_async(settle, {"set_badge"}),
              json::parse(R"(["rejected","invalid args `count` for command `set_badge`: )"
                          R"(command set_badge missing required key count"])"));
    EXPECT_EQ(page.execute_async(settle, {"Bundle_info"}),
              json::parse(R"(["rejected","Command Bundle_info not found"])"));

    // The page's listeners are in place once its start has run; then a link of the program's
    // own scheme reaches them as a route.
    ASSERT_TRUE(page.wait_for("document.getElementById('startup').children.length > 0"));
    page.click(R"(a[href="quorin-kestrow://open/issues/42"])");
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/42'"));
    EXPECT_EQ(page.execute("return document.querySelector('#log li').textContent.split('  ')[1];"),
              R"(quorin://open {"path":"/issues/42"})");
    EXPECT_EQ(page.execute("return location.href;"), "desk://localhost/index.html");
}

TEST_F(Program, TheWindowCommandsDescribeTheWindowTheScreenAndTheFolders) {
    auto& page = start();
    const std::string settle = R"(
        const done = arguments[arguments.length - 1];
        __DESK__.invoke(arguments[0], arguments[1]).then((value) => done(['resolved', value]),
                                                         (error) => done(['rejected', error]));)";
    auto ask = [&](const std::string& command, json args = json::object()) {
        return page.execute_async(settle, {command, args});
    };
    auto resolved = [](json value) { return json::array({"resolved", std::move(value)}); };
    // Window "main" at its size of 1360 x 860, the menu bar above the web view.
    EXPECT_EQ(ask("plugin:window|inner_size"), resolved({{"width", 1360}, {"height", 860}}));
    EXPECT_EQ(ask("plugin:window|scale_factor"), resolved(1));
    json position = ask("plugin:webview|webview_position");
    ASSERT_EQ(position[0], "resolved");
    EXPECT_EQ(position[1]["x"], 0);
    int menu_bar = position[1]["y"].get<int>();
    EXPECT_GT(menu_bar, 0);
    EXPECT_EQ(ask("plugin:webview|webview_size"),
              resolved({{"width", 1360}, {"height", 860 - menu_bar}}));
    EXPECT_EQ(page.execute("return [window.innerWidth, window.innerHeight];"),
              json::array({1360, 860 - menu_bar}));
    EXPECT_EQ(ask("plugin:webview|get_all_webviews"),
              resolved(json::array({{{"label", "main"}, {"window_label", "main"}}})));

    // The private X server's one screen of 1600 x 1000.
    json monitors = ask("plugin:window|available_monitors");
    ASSERT_EQ(monitors[0], "resolved");
    ASSERT_EQ(monitors[1].size(), 1u);
    EXPECT_EQ(monitors[1][0]["position"], (json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(monitors[1][0]["size"], (json{{"width", 1600}, {"height", 1000}}));
    EXPECT_EQ(monitors[1][0]["scale_factor"], 1);
    EXPECT_EQ(ask("plugin:window|primary_monitor"), resolved(monitors[1][0]));
    EXPECT_EQ(ask("plugin:window|current_monitor"), resolved(monitors[1][0]));

    // The application's folder is where the program keeps its web bundles.
    EXPECT_EQ(
        ask("plugin:path|resolve_directory", {{"directory", "app_data"}, {"path", "web"}}),
        resolved(std::string(g_get_home_dir()) + "/.local/share/app.quorin.kestrow.desktop/web"));
    EXPECT_EQ(
        ask("plugin:window|scene_identifier"),
        json::array({"rejected", "plugin:window|scene_identifier is not supported on Linux"}));

    // A debug build has developer tools; a release build has none.
#ifdef NDEBUG
    EXPECT_EQ(ask("plugin:webview|internal_toggle_devtools"),
              json::array({"rejected", "the developer tools are not enabled in this application"}));
#else
    EXPECT_EQ(ask("plugin:webview|internal_toggle_devtools"), resolved(nullptr));
    EXPECT_EQ(ask("plugin:webview|internal_toggle_devtools"), resolved(nullptr));
#endif

    // The page's helper lets a person try the commands by hand.
    page.execute(R"(const pick = document.getElementById('try-window-command');
        pick.value = 'window|inner_size'; pick.dispatchEvent(new Event('change'));)");
    page.click("#try-window-run");
    EXPECT_TRUE(page.wait_for("document.getElementById('try-window-answer').textContent === "
                              "'inner_size → ' + JSON.stringify({ width: 1360, height: 860 }, "
                              "null, 2)"));
}

TEST_F(Program, ForeignPagesGoToTheSystemAndTheWindowComesBack) {
    auto& page = start();
    // A page elsewhere starts loading; the guard hands it over and returns to the last page of
    // the application's own that finished loading.
    // Nothing listens there: the page would never load, which the guard does not wait for.
    const std::string elsewhere =
        "http://127.0.0.1:" + std::to_string(desk::gtk::testing::free_loopback_port()) +
        "/elsewhere";
    page.execute(R"(const a = document.createElement('a'); a.id = 'away';
        a.href = arguments[0]; a.textContent = 'away'; document.body.prepend(a);)",
                 {elsewhere});
    page.click("#away");
    EXPECT_EQ(opened(1), std::vector<std::string>{elsewhere});
    EXPECT_TRUE(page.wait_for("location.href === 'desk://localhost/index.html' && "
                              "document.readyState === 'complete'"));
    page.click(R"(a[href^="mailto:"])");
    EXPECT_EQ(opened(2), (std::vector<std::string>{elsewhere, "mailto:support@example.com"}));
    EXPECT_EQ(page.execute("return location.href;"), "desk://localhost/index.html");
}

TEST_F(Program, ThePagesScriptReachesRoutesAndOtherProgramsThroughOpenExternalNotByNavigating) {
    auto& page = start();
    ASSERT_TRUE(page.wait_for("document.getElementById('startup').children.length > 0"));
    // Its own navigation, without a click, hands nothing on (the web view cannot tell it from a
    // frame's); the command does, with no click either.
    page.execute("setTimeout(() => { location.href = 'mailto:navigated@example.com'; });");
    for (const char* url : {"quorin-kestrow://open/issues/9", "mailto:asked@example.com",
                            "https://help.quorin.app/a"})
        EXPECT_EQ(page.invoke("open_external", {{"url", url}}),
                  json::parse(R"(["resolved",null])"));
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/9'"));
    EXPECT_EQ(opened(2),
              (std::vector<std::string>{"mailto:asked@example.com", "https://help.quorin.app/a"}));
    EXPECT_EQ(page.execute("return location.href;"), "desk://localhost/index.html");
}

TEST_F(Program, ASiteUnderALocalhostNameIsForeignEvenWhenNothingAnswersThere) {
    desk::gtk::testing::http_site site;
    site.page("/page", "<!doctype html><p>a page of some local process</p>");
    site.start();
    const std::string port = site.origin().substr(site.origin().rfind(':') + 1);
    auto elsewhere = [](std::string host) {
        return "http://" + host + ":" + std::to_string(desk::gtk::testing::free_loopback_port()) +
               "/";
    };
    // A "*.localhost" name reaches the loopback: a page served there, one where nothing answers
    // (which would end in WebKit's error page), then any other site.
    const std::vector<std::string> targets{"http://desk.localhost:" + port + "/page",
                                           elsewhere("desk.localhost"), elsewhere("127.0.0.1")};
    auto& page = start();
    for (std::size_t n = 0; n < targets.size(); ++n) {
        SCOPED_TRACE(targets[n]);
        // The navigation starts after the script has returned, so the driver never waits on a
        // document that is going away.
        page.execute("window.left = true; const to = arguments[0];"
                     "setTimeout(() => { location.href = to; });",
                     {targets[n]});
        EXPECT_EQ(opened(n + 1),
                  std::vector<std::string>(targets.begin(), targets.begin() + n + 1));
        // Back on a new document of the application's own page, which has its start-up object.
        EXPECT_TRUE(page.wait_for("!window.left && document.readyState === 'complete' && "
                                  "location.href === 'desk://localhost/index.html' && "
                                  "window.__QUORIN_DESKTOP__.shell === 1"));
    }
}

TEST_F(Program, AFrameOfAnotherSiteSendsNoRouteAndOpensNothingUnlessTheUserClicksInIt) {
    desk::gtk::testing::http_site site;
    // Everything a frame can do by itself: navigate itself and its own frames to a route, a mail
    // address, the maker's site, a redirect to a mail address, and frame the application's page.
    site.page("/frame.html", R"(<!doctype html>
<a id=mail href="mailto:clicked@example.com">mail</a>
<a id=route href="quorin-kestrow://open/clicked">route</a>
<iframe src="quorin-kestrow://open/framed"></iframe>
<iframe src="mailto:framed@example.com"></iframe>
<iframe src="https://help.quorin.app/framed"></iframe>
<iframe src="/redirect"></iframe>
<iframe id=app src="desk://localhost/index.html"></iframe>
<script>
location.href = 'quorin-kestrow://open/from-frame';
addEventListener('load', () => {
  let app = 'not loaded';
  try {
    const inner = document.getElementById('app').contentWindow;
    if (inner && inner.location.href !== 'about:blank') app = inner.location.href;
  } catch (error) {
    app = 'loaded';
  }
  parent.postMessage(app, '*');
});
</script>)");
    site.server().Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("mailto:redirected@example.com");
    });
    site.start();
    auto& page = start();
    ASSERT_TRUE(page.wait_for("document.getElementById('startup').children.length > 0"));
    // The application's page frames the foreign one and hears from it once all its frames have
    // loaded: the application's page never did inside it.
    EXPECT_EQ(page.execute_async(R"(const done = arguments[arguments.length - 1];
        addEventListener('message', (event) => done(event.data), { once: true });
        const frame = document.createElement('iframe');
        frame.src = arguments[0];
        document.body.prepend(frame);)",
                                 {site.origin() + "/frame.html"}),
              "not loaded");

    // The user's clicks in the frame do go through; what the frame did by itself came first
    // and would show before them.
    page.switch_to_frame(0);
    page.click("#route");
    page.click("#mail");
    page.switch_to_frame(std::nullopt);
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/clicked'"));
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#log li')]"
                           ".map((li) => li.textContent.split('  ')[1])"
                           ".filter((text) => text.startsWith('quorin://open'));"),
              json::array({R"(quorin://open {"path":"/clicked"})"}));
    EXPECT_EQ(opened(1), std::vector<std::string>{"mailto:clicked@example.com"});
    EXPECT_EQ(page.execute("return location.href;"), "desk://localhost/index.html");
}

// The width of a screenshot of the page and the colour of its pixel (5, 5), or none when the
// screenshot is not a PNG.
struct drawn {
    int width = 0;
    std::array<int, 3> corner{};
};

std::optional<drawn> look_at(const std::string& png) {
    if (!png.starts_with("\x89PNG"))
        return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    std::optional<drawn> seen;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* shot = gdk_pixbuf_loader_get_pixbuf(loader);
        const guchar* pixel = gdk_pixbuf_get_pixels(shot) + 5 * gdk_pixbuf_get_rowstride(shot) +
                              5 * gdk_pixbuf_get_n_channels(shot);
        seen = drawn{gdk_pixbuf_get_width(shot), {pixel[0], pixel[1], pixel[2]}};
    }
    g_object_unref(loader);
    return seen;
}

TEST_F(Program, TheStandInPageIsDrawn) {
    auto& page = start();
    ASSERT_TRUE(page.wait_for("document.fonts.status === 'loaded'"));
    // The header bar across the top is the page's accent colour, #3b5bdb. A loaded machine may
    // draw the first frame a little after the page has loaded: look again until it shows.
    const std::array<int, 3> accent{0x3b, 0x5b, 0xdb};
    std::optional<drawn> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        seen = look_at(page.screenshot());
        ASSERT_TRUE(seen) << "the screenshot is a PNG";
    } while (seen->corner != accent && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(seen->width, 1360);
    EXPECT_EQ(seen->corner, accent);
}

TEST_F(Program, ADownloadLandsInTheDownloadsFolderUnderAFreeName) {
    const fs::path downloads = fs::path(g_get_home_dir()) / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(downloads / "kestrow-notes.txt") << "kept\n";
    auto& page = start();
    page.click("#download");
    EXPECT_TRUE(arrived(downloads / "kestrow-notes (2).txt").starts_with("Quorin Kestrow notes\n"));
    EXPECT_EQ(arrived(downloads / "kestrow-notes.txt"), "kept\n");
    EXPECT_EQ(page.execute("return location.href;"), "desk://localhost/index.html");
}

TEST_F(Program, DownloadsUnderOneNameKeepTheirOwnFilesAndAFullFolderLosesNone) {
    const fs::path downloads = fs::path(g_get_home_dir()) / "Downloads";
    fs::create_directories(downloads);
    auto& page = start();
    const auto click_as = [&](const std::string& name) {
        page.execute("document.getElementById('download').download = arguments[0];", {name});
        page.click("#download");
    };
    // Three clicks in a row under one name: each download gets a name of its own.
    for (int n = 0; n < 3; ++n)
        click_as("together.txt");
    for (const char* name : {"together.txt", "together (2).txt", "together (3).txt"})
        EXPECT_TRUE(arrived(downloads / name).starts_with("Quorin Kestrow notes\n")) << name;

    // With the name and all its numbered names taken, nothing is replaced. A later download
    // that arrives shows that the refused one has been decided.
    std::ofstream(downloads / "full.txt") << "kept\n";
    for (int n = 2; n <= 999; ++n)
        std::ofstream(downloads / ("full (" + std::to_string(n) + ").txt")) << "kept\n";
    click_as("full.txt");
    click_as("after.txt");
    EXPECT_TRUE(arrived(downloads / "after.txt").starts_with("Quorin Kestrow notes\n"));
    EXPECT_EQ(arrived(downloads / "full.txt"), "kept\n");
    EXPECT_EQ(arrived(downloads / "full (999).txt"), "kept\n");
    EXPECT_FALSE(fs::exists(downloads / "full (1000).txt"));
}

// A loopback server of downloads: "/<how>/<name>" sends a file of `size` bytes as an attachment
// named <name>, whole ("whole"), or only its first `sent` bytes and then either holds the
// connection open until the server goes ("stalled") or closes it ("cut"), or holds the rest back
// until release() ("held").
class download_site {
public:
    static constexpr std::size_t size = 8 << 20;
    static constexpr std::size_t sent = 1 << 20;

    download_site() {
        const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            const std::string how = request.matches[1];
            response.set_header("Content-Disposition",
                                "attachment; filename=\"" + std::string(request.matches[2]) + "\"");
            response.set_content_provider(
                size, "application/octet-stream",
                [this, how](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const auto end = [&] {
                        return how == "whole" || (how == "held" && m_released) ? size : sent;
                    };
                    while (offset >= end() && (how == "stalled" || how == "held") && !m_closing)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (offset >= end())
                        return false;
                    const std::size_t count = std::min<std::size_t>(end() - offset, 64 << 10);
                    return sink.write(content().data() + offset, count);
                });
        };
        m_site.server().Get(R"(/(whole|stalled|cut|held)/([^/]+))", serve);
        // One response per connection ("Connection: close"): none is left waiting for another
        // when the server stops, and a cut comes as WebKit alone would take it for the end.
        m_site.server().set_keep_alive_max_count(1);
        m_site.start();
    }
    ~download_site() { m_closing = true; }

    // The downloads held back get the rest of their file.
    void release() { m_released = true; }

    [[nodiscard]] std::string url(const std::string& how, const std::string& name) const {
        std::string escaped;
        for (unsigned char c : name) {
            if (std::isalnum(c) || std::string_view("-._~").find(c) != std::string_view::npos) {
                escaped += static_cast<char>(c);
            } else {
                constexpr std::string_view hex = "0123456789ABCDEF";
                escaped += {'%', hex[c >> 4], hex[c & 15]};
            }
        }
        return m_site.origin() + "/" + how + "/" + escaped;
    }

    // The whole file: bytes that differ from one offset to the next, so a part out of place shows.
    static const std::string& content() {
        static const std::string bytes = [] {
            std::string text(size, '\0');
            for (std::size_t n = 0; n < size; ++n)
                text[n] = static_cast<char>((n * 7 + n / 4099) & 0xff);
            return text;
        }();
        return bytes;
    }

private:
    std::atomic<bool> m_closing = false;
    std::atomic<bool> m_released = false;
    desk::gtk::testing::http_site m_site;
};

// The page loads `url` in a frame of its own: the response, an attachment, becomes a download.
void download_in_frame(e2e::webdriver_session& page, const std::string& url) {
    page.execute(R"(const frame = document.createElement('iframe');
        frame.src = arguments[0]; document.body.append(frame);)",
                 {url});
}

// The names in `folder` and their sizes; none while the folder is missing.
std::map<std::string, std::uintmax_t> listing(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> names;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(folder, missing)) {
        std::error_code gone;
        names[entry.path().filename().string()] = fs::file_size(entry.path(), gone);
    }
    return names;
}

// Waits until `done` holds of the listing of `folder`; false after the time-out, which only ends
// a test that would otherwise hang.
bool listing_until(const fs::path& folder,
                   const std::function<bool(const std::map<std::string, std::uintmax_t>&)>& done) {
    for (int n = 0; n < 3000; ++n) {
        if (done(listing(folder)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The Downloads folder of the test's home, emptied: the tests of one process share the home.
fs::path empty_downloads() {
    const fs::path downloads = fs::path(g_get_home_dir()) / "Downloads";
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    return downloads;
}

TEST_F(Program, ADownloadKilledOnTheWayIsLeftUnderAPartialNameNeverItsOwn) {
    const fs::path downloads = empty_downloads();
    download_site site;
    auto& page = start();
    download_in_frame(page, site.url("stalled", "big.bin"));
    // Everything the server sent has been written; the rest never comes.
    ASSERT_TRUE(listing_until(downloads, [](const auto& names) {
        return std::any_of(names.begin(), names.end(),
                           [](const auto& entry) { return entry.second == download_site::sent; });
    })) << "the download has not started";
    const pid_t program = m_session->program_pid();
    ASSERT_GT(program, 0);
    // Everything stops at once, as at a power cut: the engine's processes, which outlive the
    // program by a moment after a kill of it alone, get no time to remove their own side file.
    const auto engine = e2e::descendants(program);
    ASSERT_FALSE(engine.empty()) << "the engine's processes are the program's";
    for (pid_t process : engine)
        ::kill(process, SIGSTOP);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    for (pid_t process : engine)
        ::kill(process, SIGKILL);
    ASSERT_TRUE(e2e::wait_until_ended(program, std::chrono::seconds(10)));

    // What is left says that it is partial (the engine may keep a file of its own beside ours)
    // and holds what had arrived.
    const auto left = listing(downloads);
    EXPECT_FALSE(left.contains("big.bin")) << "a cut download under its final name";
    std::uintmax_t kept = 0;
    for (const auto& [name, size] : left) {
        EXPECT_TRUE(name.starts_with("big.bin.part")) << name;
        kept += size;
    }
    EXPECT_EQ(kept, download_site::sent);
}

TEST_F(Program, ADownloadLandsWholeUnderItsNameAndOneCutShortLeavesNothing) {
    const fs::path downloads = empty_downloads();
    // What a killed run left, and a link where a careless engine would write: both stay as they
    // are.
    std::ofstream(downloads / "whole.bin.part") << "left by a killed run\n";
    std::ofstream(downloads / "outside.txt") << "outside\n";
    fs::create_symlink(downloads / "outside.txt", downloads / "whole.bin (2).part.wkdownload");
    const auto before = listing(downloads);
    download_site site;
    auto& page = start();
    download_in_frame(page, site.url("cut", "cut.bin"));
    download_in_frame(page, site.url("whole", "whole.bin"));
    auto expected = before;
    expected["whole.bin"] = download_site::size;
    listing_until(downloads, [&](const auto& names) { return names == expected; });
    EXPECT_EQ(listing(downloads), expected);
    std::ifstream whole(downloads / "whole.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(whole), {}) == download_site::content());
    EXPECT_EQ(arrived(downloads / "whole.bin.part"), "left by a killed run\n");
    EXPECT_EQ(arrived(downloads / "outside.txt"), "outside\n");
}

TEST_F(Program, ADownloadWhoseNameIsTakenMeanwhileIsSavedUnderTheNextFreeNameAndShownThere) {
    const fs::path downloads = empty_downloads();
    std::ofstream(downloads / "outside.txt") << "outside\n";
    fake_file_manager manager(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                              fake_file_manager::answer::shown);
    download_site site;
    auto& page = start();
    download_in_frame(page, site.url("held", "taken_during.bin"));
    download_in_frame(page, site.url("held", "linked_during.bin"));
    ASSERT_TRUE(listing_until(downloads, [](const auto& names) {
        return std::count_if(names.begin(), names.end(), [](const auto& entry) {
                   return entry.second == download_site::sent;
               }) == 2;
    })) << "the downloads have not started";
    // While the downloads run, another program saves a file under one final name and puts a
    // link at the other.
    std::ofstream(downloads / "taken_during.bin") << "someone else's\n";
    fs::create_symlink(downloads / "outside.txt", downloads / "linked_during.bin");
    site.release();

    const std::map<std::string, std::uintmax_t> expected{
        {"outside.txt", 8},
        {"taken_during.bin", 15},
        {"linked_during.bin", 8}, // the link's target's size
        {"taken_during (2).bin", download_site::size},
        {"linked_during (2).bin", download_site::size}};
    listing_until(downloads, [&](const auto& names) { return names == expected; });
    EXPECT_EQ(listing(downloads), expected);
    for (const char* name : {"taken_during (2).bin", "linked_during (2).bin"}) {
        std::ifstream saved(downloads / name, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(saved), {}) ==
                    download_site::content())
            << name;
    }
    EXPECT_EQ(arrived(downloads / "taken_during.bin"), "someone else's\n");
    EXPECT_TRUE(fs::is_symlink(downloads / "linked_during.bin"));
    EXPECT_EQ(arrived(downloads / "outside.txt"), "outside\n");
    // Each is shown under the name it got.
    auto shown = manager.wait_for_calls(2);
    std::sort(shown.begin(), shown.end());
    const std::string folder = "file://" + downloads.string() + "/";
    EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{folder + "linked_during%20(2).bin"},
                                                            {folder + "taken_during%20(2).bin"}}));
}

TEST_F(Program, DownloadsUnderLongNamesAreSavedUnderNamesThatFitAFileName) {
    const fs::path downloads = empty_downloads();
    // A file name holds 255 bytes at most; the partial file and the engine's own beside it are
    // longer than the final name.
    const auto sized = [](char letter, std::size_t bytes) {
        return std::string(bytes - 4, letter) + ".bin";
    };
    std::string accented;
    for (int n = 0; n < 148; ++n)
        accented += "\u00e9";
    std::vector<std::pair<std::string, std::string>> rows; // proposed, saved as
    char letter = 'a';
    for (std::size_t bytes : {200, 239, 240, 250, 254, 255}) {
        rows.emplace_back(sized(letter, bytes), sized(letter, bytes));
        ++letter;
    }
    // Too long for a file name: shortened, keeping the extension, never inside a character.
    rows.emplace_back(sized('z', 300), sized('z', 255));
    rows.emplace_back(accented + ".bin", accented.substr(0, 250) + ".bin");
    // A long name that is taken: its numbered form fits too.
    std::ofstream(downloads / sized('t', 255)) << "kept\n";
    rows.emplace_back(sized('t', 255), std::string(247, 't') + " (2).bin");

    download_site site;
    auto& page = start();
    for (const auto& [proposed, saved] : rows)
        download_in_frame(page, site.url("whole", proposed));
    std::map<std::string, std::uintmax_t> expected{{sized('t', 255), 5}};
    for (const auto& [proposed, saved] : rows)
        expected[saved] = download_site::size;
    listing_until(downloads, [&](const auto& names) { return names == expected; });
    EXPECT_EQ(listing(downloads), expected);
}

TEST_F(Program, AFileManagerThatDoesNotAnswerNeitherStallsTheWindowNorGetsTheFolderShownToo) {
    const fs::path downloads = empty_downloads();
    fake_file_manager manager(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                              fake_file_manager::answer::never);
    download_site site;
    auto& page = start();
    download_in_frame(page, site.url("whole", "first.bin"));
    ASSERT_EQ(manager.wait_for_calls(1).size(), 1u) << "the download was not shown";

    // While the file manager holds the call, the page's calls are answered.
    using clock = std::chrono::steady_clock;
    clock::duration slowest{};
    for (int n = 0; n < 20; ++n) {
        const auto asked = clock::now();
        EXPECT_EQ(page.execute_async(R"(const done = arguments[arguments.length - 1];
            __DESK__.invoke('plugin:app|name', {}).then(done, (e) => done(String(e)));)"),
                  "Quorin Kestrow");
        slowest = std::max(slowest, clock::now() - asked);
    }
    std::cout << "slowest page call while the file manager hangs: "
              << std::chrono::duration<double, std::milli>(slowest).count() << " ms\n";
    EXPECT_LT(slowest, std::chrono::seconds(3));

    // A second download is shown on its own, and neither folder is opened as well.
    download_in_frame(page, site.url("whole", "second.bin"));
    const auto shown = manager.wait_for_calls(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], std::vector<std::string>{"file://" + (downloads / "second.bin").string()});
    std::ifstream record(m_record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), "")
        << "the folder was opened as well";
    // The program goes before the file manager, whose leaving would answer the calls it holds.
    m_session.reset();
}

TEST_F(Program, ALaterLaunchWithALinkReachesThePageOfTheRunningOne) {
    auto& page = start();
    ASSERT_TRUE(page.wait_for("document.getElementById('startup').children.length > 0"));
    EXPECT_EQ(e2e::launch_again({"quorin-kestrow://open/issues/7?tab=activity"}), 0);
    EXPECT_TRUE(
        page.wait_for("document.getElementById('route').textContent === '/issues/7?tab=activity'"));
    EXPECT_EQ(page.execute("return document.querySelector('#log li').textContent.split('  ')[1];"),
              R"(quorin://open {"path":"/issues/7?tab=activity"})");
}

// Stores a web bundle of `version` made of `entries` (its version file added), signed with the
// test key, as the one the program serves from its next start. Returns the web-bundle folder.
fs::path store_web_bundle(const std::string& version,
                          std::vector<desk::util::testing::raw_entry> entries) {
    namespace zt = desk::util::testing;
    entries.push_back(zt::raw_stored("desktop-bundle.json", R"({"version":")" + version + R"("})"));
    const auto zip = zt::make_raw_zip(entries);
    const fs::path web = fs::path(g_get_home_dir()) / ".local/share/app.quorin.kestrow.desktop/web";
    fs::create_directories(web);
    std::ofstream(web / "bundle.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    const std::string sha256 = desk::util::sha256_hex(zip);
    std::ofstream(web / "current.json")
        << R"({"version":")" << version << R"(","sha256":")" << sha256 << R"(","signature":")"
        << quorin_shell::testing::sign(quorin_shell::testing::signed_message(version, sha256))
        << R"(","file":"bundle.zip"})";
    return web;
}

// A signed bundle whose entries record, or inflate to, 30 GiB, served at start: the program
// starts on it and stays up, each such entry fails its own load, the other entries are served,
// and the bundle's file cut short on disk afterwards changes nothing that is served.
TEST_F(Program, AStoredBundleWithEntriesItCannotServeStillRuns) {
    namespace zt = desk::util::testing;
    constexpr std::uint64_t huge = std::uint64_t{30} << 30;
    const std::string version = "20990101-000000-0123456789ab";
    auto lying = zt::raw_stored("lying.js", "window.lying = true;");
    lying.recorded_size = huge;
    auto inflating = zt::raw_zeros("huge.js", huge);
    auto understated = inflating;
    understated.name = "understated.js";
    understated.recorded_size = 1000;
    const fs::path web = store_web_bundle(
        version, {zt::raw_stored("index.html", "<!doctype html><title>bundle</title><p>bundle</p>"),
                  zt::raw_stored("ok.js", "window.ok = 1;"), lying, inflating, understated});

    auto& page = start();
    const std::string outcomes = R"(
        const done = arguments[arguments.length - 1];
        const fetched = (path) => fetch(path).then(async (r) => [r.status, await r.text()],
                                                   (e) => [e.name, '']);
        const script = (path) => new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = path;
          s.onload = () => resolve('loaded');
          s.onerror = () => resolve('failed');
          document.head.append(s);
        });
        (async () => done({
          version: window.__QUORIN_DESKTOP__.version,
          lying: await fetched('/lying.js'), huge: await fetched('/huge.js'),
          understated: await fetched('/understated.js'), script: await script('/huge.js'),
          ok: await fetched('/ok.js') }))();)";
    const json expected = {{"version", version}, {"lying", {404, ""}},
                           {"huge", {404, ""}},  {"understated", {404, ""}},
                           {"script", "failed"}, {"ok", {200, "window.ok = 1;"}}};
    EXPECT_EQ(page.execute_async(outcomes), expected);

    fs::resize_file(web / "bundle.zip", 0);
    EXPECT_EQ(page.execute_async(outcomes), expected);
    fs::remove_all(web);
}

// The program as the desktop starts it, without WebDriver (WebKit ends a driver's session when a
// page it drives loses its web process), its standard error going to `errors`; ended with the
// test.
class running_program {
public:
    explicit running_program(const fs::path& errors) {
        std::string path = KESTROW_PROGRAM;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~running_program() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!e2e::wait_until_ended(m_pid, std::chrono::seconds(10)))
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
};

// The lines of `file` once one of them equals `line` (a program may still be writing it); none
// after the time-out, which only ends a test that would otherwise hang.
std::optional<std::vector<std::string>> lines_until(const fs::path& file, const std::string& line) {
    for (int n = 0; n < 3000; ++n) {
        auto lines = lines_of(file);
        if (std::ranges::find(lines, line) != lines.end())
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A page that tells the system's handler of web addresses (the test's recorder) what it sees:
// at each load the address it shows and its start-up object, then each route it hears. It moves
// to an address of its own first, and listens for routes only a second after it has loaded.
fs::path store_reporting_page() {
    namespace zt = desk::util::testing;
    return store_web_bundle(
        "20990101-000000-000000000001",
        {zt::raw_stored("index.html",
                        "<!doctype html><title>page</title><p>page</p><script src=/page.js>"
                        "</script>"),
         zt::raw_stored("page.js", R"(
            const report = (what) =>
              __DESK__.invoke('open_external', { url: 'https://report.example/' + what });
            if (!location.search) history.pushState(null, '', '/index.html?at=before');
            const start = window.__QUORIN_DESKTOP__;
            report('loaded' + location.pathname + location.search + '&startup=' +
                   (start && Object.isFrozen(start) ? start.product : 'none'));
            setTimeout(() => __DESK__.listen('quorin://open', (open) => report('route' + open.path)),
                       1000);)")});
}

constexpr std::string_view page_loaded =
    "https://report.example/loaded/index.html?at=before&startup=kestrow";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST_F(Program, APageWhoseWebProcessEndsComesBackWhereItWasAndALinkHandedOverMeanwhileArrives) {
    const fs::path web = store_reporting_page();
    const fs::path errors = fs::path(g_get_home_dir()) / "errors.txt";
    running_program program(errors);
    ASSERT_GT(program.pid(), 0);
    ASSERT_EQ(opened(1), std::vector<std::string>{std::string(page_loaded)});
    const auto processes = e2e::web_processes(program.pid());
    ASSERT_EQ(processes.size(), 1u);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    ASSERT_TRUE(lines_until(errors, "Quorin Kestrow: the web process of window main crashed; "
                                    "loading desk://localhost/index.html?at=before again"));
    const auto noticed = since(killed);

    // The link comes while the new page is not listening yet: it waits for it, and goes to it
    // once (a second delivery would come before a link handed over after the first).
    EXPECT_EQ(e2e::launch_again({"quorin-kestrow://open/issues/9"}), 0);
    EXPECT_GE(opened(2).size(), 2u);
    const auto back = since(killed);
    EXPECT_GE(opened(3).size(), 3u);
    EXPECT_EQ(e2e::launch_again({"quorin-kestrow://open/inbox"}), 0);
    EXPECT_EQ(opened(4),
              (std::vector<std::string>{std::string(page_loaded), std::string(page_loaded),
                                        "https://report.example/route/issues/9",
                                        "https://report.example/route/inbox"}));
    std::cout << "web process killed: the program said so after " << noticed.count()
              << " ms; the page was back and had reported itself after " << back.count() << " ms\n";
    fs::remove_all(web);
}

TEST_F(Program, APageWhoseWebProcessEndsAtEveryLoadIsLeftEmptyAfterAFewTries) {
    const fs::path web = store_reporting_page();
    const fs::path errors = fs::path(g_get_home_dir()) / "errors.txt";
    running_program program(errors);
    ASSERT_GT(program.pid(), 0);
    std::vector<pid_t> killed;
    for (std::size_t load = 1; load <= 4; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        ASSERT_EQ(opened(load).size(), load);
        const auto processes = e2e::web_processes(program.pid());
        ASSERT_EQ(processes.size(), 1u);
        ASSERT_EQ(std::ranges::find(killed, processes[0]), killed.end());
        ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
        killed.push_back(processes[0]);
    }
    const std::string give_up = "Quorin Kestrow: the web process of window main crashed; it ended "
                                "4 times within 60 seconds, so its page is not loaded again";
    const auto lines = lines_until(errors, give_up);
    ASSERT_TRUE(lines);
    const std::string reload = "Quorin Kestrow: the web process of window main crashed; loading "
                               "desk://localhost/index.html?at=before again";
    EXPECT_EQ(*lines, (std::vector<std::string>{reload, reload, reload, give_up}));
    // Left empty, the window starts no page again: a short look finds no new web process and no
    // new load, while the program still takes a later launch.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(e2e::web_processes(program.pid()).empty());
    EXPECT_EQ(lines_of(m_record).size(), 4u);
    EXPECT_FALSE(e2e::ended(program.pid()));
    EXPECT_EQ(e2e::launch_again({}), 0);
    fs::remove_all(web);
}

} // namespace
