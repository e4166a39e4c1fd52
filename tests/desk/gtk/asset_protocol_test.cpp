#include "desk/gtk/asset_protocol.hpp"
#include "gui_session.hpp"
#include "http_site.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

namespace desk::gtk {
namespace {

TEST(asset_key, maps_addresses_to_lookup_keys) {
    struct example {
        const char* uri;
        std::optional<std::string> key;
    };
    const example examples[] = {
        {"desk://localhost/", "/index.html"},
        {"desk://localhost", "/index.html"},
        {"desk://localhost/index.html", "/index.html"},
        {"desk://localhost/handoff/", "/handoff/index.html"},
        {"desk://localhost/handoff", "/handoff"},
        {"desk://localhost/app.js?v=3#top", "/app.js"},
        {"desk://localhost/a%20b/%C3%A9.txt", "/a b/\xC3\xA9.txt"},
        {"desk://localhost/_next/static/x.css", "/_next/static/x.css"},
        // Escaped dot segments resolve as WebKit resolves them, never above the root.
        {"desk://localhost/a/%2e%2e/b", "/b"},
        {"desk://localhost/a/%2E/b", "/a/b"},
        {"desk://localhost/%2e%2e/%2e%2e/b", "/b"},
        // Escapes that would smuggle a separator with a dot segment, or a NUL, past the parser.
        {"desk://localhost/..%2F..%2Fetc%2Fpasswd", std::nullopt},
        {"desk://localhost/a/.%2e%2fb", std::nullopt},
        {"desk://localhost/a%00b", std::nullopt},
        {"desk://localhost/a%zzb", std::nullopt},
        {"desk://localhost/a%2", std::nullopt},
        // Only the application's own origin is served.
        {"desk://other/index.html", std::nullopt},
        {"desk://LOCALHOST/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
        {"not a uri", std::nullopt},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.uri);
        EXPECT_EQ(asset_key(e.uri), e.key);
    }
}

TEST(static_site_keys, try_the_page_and_the_folder_index_for_names_without_an_extension) {
    struct row {
        std::string_view key;
        std::vector<std::string> keys;
    };
    const row rows[] = {
        {"/index.html", {"/index.html"}},
        {"/issues", {"/issues", "/issues.html", "/issues/index.html"}},
        {"/a.b/issues", {"/a.b/issues", "/a.b/issues.html", "/a.b/issues/index.html"}},
        {"/app.js", {"/app.js"}},
        {"/404.html", {"/404.html"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(static_site_keys(r.key), r.keys) << r.key;
}

TEST(asset_content_type, follows_the_extension) {
    const std::pair<const char*, const char*> examples[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/a/app.JS", "text/javascript; charset=utf-8"},
        {"/m.mjs", "text/javascript; charset=utf-8"},
        {"/s.css", "text/css; charset=utf-8"},
        {"/d.json", "application/json"},
        {"/i.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/i.jpg", "image/jpeg"},
        {"/i.webp", "image/webp"},
        {"/favicon.ico", "image/x-icon"},
        {"/f.woff2", "font/woff2"},
        {"/w.wasm", "application/wasm"},
        {"/index.txt", "text/plain; charset=utf-8"},
        {"/app.js.map", "application/json"},
        {"/sitemap.xml", "application/xml"},
        {"/site.webmanifest", "application/manifest+json"},
        {"/LICENSE", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& [key, type] : examples) {
        SCOPED_TRACE(key);
        EXPECT_EQ(asset_content_type(key), type);
    }
}

TEST(asset_protocol, registers_once_per_web_context) {
    testing::ensure_display();
    auto context = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    auto none = [](std::string_view) -> std::optional<asset_bytes> { return std::nullopt; };
    EXPECT_TRUE(install_asset_protocol(context.get(), none).has_value());
    EXPECT_FALSE(install_asset_protocol(context.get(), none).has_value());
}

// A view in a window of its own, on a web context whose asset protocol serves `files` and tells
// `asked` each key it looks up (on the thread that looks it up), sent to `uri`.
class served_view {
public:
    served_view(std::map<std::string, std::string> files, const char* uri,
                std::function<void(std::string_view key)> asked) {
        testing::ensure_display();
        EXPECT_TRUE(install_asset_protocol(
            m_context.get(),
            [files = std::move(files),
             asked = std::move(asked)](std::string_view key) -> std::optional<asset_bytes> {
                asked(key);
                auto found = files.find(std::string(key));
                if (found == files.end())
                    return std::nullopt;
                return asset_bytes(found->second.begin(), found->second.end());
            }));
        GtkWidget* view = webkit_web_view_new_with_context(m_context.get());
        m_window = testing::show_in_window(view);
        m_view = WEBKIT_WEB_VIEW(view);
        webkit_web_view_load_uri(m_view, uri);
    }
    ~served_view() { gtk_widget_destroy(m_window); }
    served_view(const served_view&) = delete;
    served_view& operator=(const served_view&) = delete;

    [[nodiscard]] WebKitWebView* view() const { return m_view; }
    // The top document finishes loading once every frame has, nested ones included.
    [[nodiscard]] bool loaded() const {
        return testing::run_until([this] { return !webkit_web_view_is_loading(m_view); });
    }

private:
    gobject_ptr<WebKitWebContext> m_context =
        gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
};

// What the page's fetch() sees, for each path, as JSON: status, content type and body.
// No <meta charset>: the text decodes right only if the response names its charset.
constexpr const char* fetch_page = R"html(<!doctype html><p id=text>é</p><script>
window.results = Promise.all(['/', '/handoff/', '/data.json', '/missing.png', '/a%20b.txt']
  .map((path) => fetch(path).then(async (r) =>
    [path, r.status, r.headers.get('content-type'), r.headers.get('content-security-policy'), await r.text()])));
</script>)html";

TEST(asset_protocol, serves_pages_types_and_the_not_found_page_off_the_main_thread) {
    testing::ensure_display();
    std::map<std::string, std::string> files{
        {"/index.html", fetch_page},  {"/handoff/index.html", "handoff"},
        {"/data.json", R"({"é":1})"}, {"/404.html", "not here"},
        {"/a b.txt", "spaced"},
    };
    std::atomic<int> main_thread_lookups = 0;
    const auto main_thread = std::this_thread::get_id();
    served_view served(files, "desk://localhost/", [&](std::string_view) {
        if (std::this_thread::get_id() == main_thread)
            ++main_thread_lookups;
    });
    WebKitWebView* view = served.view();
    ASSERT_TRUE(served.loaded());
    EXPECT_EQ(
        testing::evaluate(view, "document.getElementById('text').textContent"),
        "\"\xC3\xA9\"");
    std::string results = testing::await_json(view, "window.results");
    auto json = nlohmann::json::parse(results);
    auto expected = nlohmann::json::parse(R"([
      ["/", 200, "text/html; charset=utf-8", null, null],
      ["/handoff/", 200, "text/html; charset=utf-8", null, "handoff"],
      ["/data.json", 200, "application/json", null, "{\"é\":1}"],
      ["/missing.png", 404, "text/html; charset=utf-8", null, "not here"],
      ["/a%20b.txt", 200, "text/plain; charset=utf-8", null, "spaced"]
    ])");
    expected[0][4] = fetch_page;
    EXPECT_EQ(json, expected);
    EXPECT_EQ(main_thread_lookups, 0);
}

TEST(asset_protocol, application_pages_load_only_inside_application_pages) {
    testing::ensure_display();
    // Pages of another site inside the application's page: one frames an application page and
    // fetches one, the other sends its own frame to one. Each reports to the top page.
    testing::http_site site;
    site.page("/frame.html",
              "<!doctype html><iframe src='desk://localhost/framed.html'></iframe><script>"
              "fetch('desk://localhost/fetched.json').then(() => 'fetched', () => 'refused')"
              ".then((outcome) => parent.postMessage(outcome, '*'));</script>");
    site.page("/go.html", "<!doctype html><script>location.href = 'desk://localhost/went.html';"
                          "setTimeout(() => parent.postMessage('stayed', '*'), 0);</script>");
    site.start();
    std::mutex mutex;
    std::vector<std::string> keys;
    std::map<std::string, std::string> files{
        {"/index.html",
         "<!doctype html><script>window.reports = new Promise((done) => { const seen = [];"
         "addEventListener('message', (e) => { seen.push(e.data);"
         "if (seen.length === 2) done(seen.sort()); }); });</script>"
         "<iframe src='" + site.origin() + "/frame.html'></iframe>"
         "<iframe src='" + site.origin() + "/go.html'></iframe>"
         "<iframe src='/own.html'></iframe>"},
        {"/own.html", "<!doctype html><iframe src='/nested.html'></iframe>"},
        {"/nested.html", "nested"},
    };
    served_view served(files, "desk://localhost/index.html", [&](std::string_view key) {
        std::lock_guard guard(mutex);
        keys.emplace_back(key);
    });
    ASSERT_TRUE(served.loaded());
    EXPECT_EQ(testing::await_json(served.view(), "window.reports"), R"(["refused","stayed"])");
    std::lock_guard guard(mutex);
    // Application pages inside application pages load, nested as deep as they like; the foreign
    // pages never reach one.
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/own.html", "/nested.html"}));
}

// A lookup that throws (out of memory for a file too large to serve, say) fails that one load;
// the exception never leaves the worker thread, and the next loads are served as before.
TEST(asset_protocol, a_lookup_that_throws_fails_its_load_alone) {
    testing::ensure_display();
    constexpr const char* page = R"html(<!doctype html><script>
window.results = (async () => {
  const outcome = (path) => fetch(path).then((r) => r.status, (e) => e.name);
  const script = new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = '/huge.js';
    s.onload = () => resolve('loaded');
    s.onerror = () => resolve('failed');
    document.head.append(s);
  });
  return [await outcome('/huge.js'), await script, await outcome('/small.txt')];
})();
</script>)html";
    auto context = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    ASSERT_TRUE(install_asset_protocol(
        context.get(), [&](std::string_view key) -> std::optional<asset_bytes> {
            if (key == "/huge.js")
                throw std::bad_alloc();
            std::string_view text = key == "/index.html" ? page : "small";
            return asset_bytes(text.begin(), text.end());
        }));
    GtkWidget* view = webkit_web_view_new_with_context(context.get());
    GtkWidget* window = testing::show_in_window(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "desk://localhost/");
    ASSERT_TRUE(
        testing::run_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
    EXPECT_EQ(nlohmann::json::parse(testing::await_json(WEBKIT_WEB_VIEW(view), "window.results")),
              nlohmann::json::parse(R"(["TypeError", "failed", 200])"));
    gtk_widget_destroy(window);
}

} // namespace
} // namespace desk::gtk
