#include "desk/gtk/asset_protocol.hpp"
#include "gui_session.hpp"

#include <atomic>
#include <gtest/gtest.h>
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
    auto context = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    ASSERT_TRUE(install_asset_protocol(
        context.get(), [&](std::string_view key) -> std::optional<asset_bytes> {
            if (std::this_thread::get_id() == main_thread)
                ++main_thread_lookups;
            auto found = files.find(std::string(key));
            if (found == files.end())
                return std::nullopt;
            return asset_bytes(found->second.begin(), found->second.end());
        }));
    GtkWidget* view = webkit_web_view_new_with_context(context.get());
    GtkWidget* window = testing::show_in_window(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "desk://localhost/");

    ASSERT_TRUE(
        testing::run_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
    EXPECT_EQ(
        testing::evaluate(WEBKIT_WEB_VIEW(view), "document.getElementById('text').textContent"),
        "\"\xC3\xA9\"");
    std::string results = testing::await_json(WEBKIT_WEB_VIEW(view), "window.results");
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
    gtk_widget_destroy(window);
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
