// Page-made menus and tray icons in a real window: the page makes them through the framework's
// commands, GTK and the session bus show them, and choices come back to the page as events.

#include "app_session.hpp"
#include "http_site.hpp"
#include "menu_widgets.hpp"
#include "status_watcher.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace desk::gtk {
namespace {

using testing::driver;
using testing::item_labelled;
using testing::labels;
using testing::menu_bar_of;
using testing::run_app;
namespace fs = std::filesystem;

// The page keeps every "menu://click" payload in window.clicks; window.call(command, args)
// invokes "plugin:" + command.
constexpr const char* page = R"html(<!doctype html><script>
window.clicks = [];
window.listening = __DESK__.listen('menu://click', (payload) => clicks.push(payload));
window.call = (command, args) => __DESK__.invoke('plugin:' + command, args);
</script>)html";

// Builds "Page [Hello, Wrap]" and answers the rids.
constexpr const char* make_menu = R"((async () => {
  await listening;
  const hello = await call('menu|new', {kind: 'item', id: 'hello', text: 'Hello'});
  const wrap = await call('menu|new', {kind: 'check', id: 'wrap', text: 'Wrap'});
  const sub = await call('menu|new', {kind: 'submenu', text: 'Page', items: [hello.rid, wrap.rid]});
  const bar = await call('menu|new', {kind: 'menu', items: [sub.rid]});
  return {bar: bar.rid, hello: hello.rid, wrap: wrap.rid};
})())";

// The command keys given to the test context: the event listen and unlisten pair, plus "plugin:"
// and each menu, resources, tray and image command these tests call through window.call.
context page_context() {
    std::vector<std::string> keys{"plugin:event|listen", "plugin:event|unlisten"};
    for (std::string command : {"menu|new", "menu|set_as_window_menu", "menu|popup",
                                "resources|close", "tray|new", "tray|set_visible", "image|new"})
        keys.push_back("plugin:" + command);
    return testing::test_context({{"/index.html", page}}, keys);
}

// The application bar is "App [Quit Test App]", which the tests compare against once a page menu
// is set or closed.
builder app_with_menu() {
    builder b;
    b.menu([](app&) -> result<menu> {
        auto quit =
            submenu::create("App", true, {predefined_menu_item::create(predefined_item::quit)});
        return menu::create({*quit});
    });
    b.setup([](app& a) -> result<void> {
        auto w = window_builder("main", "index.html").build(a);
        // Turns the window result into result<void>, passing the build error on unchanged.
        return w ? result<void>{} : std::unexpected(w.error());
    });
    return b;
}

TEST(page_menus, a_menu_on_the_window_shows_in_the_bar_and_its_clicks_reach_the_page) {
    run_app(app_with_menu(), page_context(), [](driver& d) {
        ASSERT_TRUE(d.loaded("desk://localhost/index.html"));
        // Reads GTK widgets, so it is only called through d.on_main.
        auto bar = [&] { return labels(menu_bar_of(d.platform().gtk_window("main"))); };
        EXPECT_EQ(d.on_main(bar), "App [Quit Test App]");
        auto rids = nlohmann::json::parse(d.evaluate(make_menu));
        // rids["bar"].dump() writes the rid as JSON into the script text.
        ASSERT_EQ(d.evaluate("call('menu|set_as_window_menu', {rid: " + rids["bar"].dump() + "})"),
                  "null");
        EXPECT_EQ(d.on_main(bar), "Page [Hello, Wrap]");

        // Activated on the main thread, as a user's click would be.
        d.on_main([&] {
            auto* shell = menu_bar_of(d.platform().gtk_window("main"));
            gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(shell, "Hello")));
            gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(shell, "Wrap")));
        });
        ASSERT_TRUE(d.until([&] { return true; }));
        // The page polls every 10 ms until both clicks are in. Only the check item's payload
        // carries "checked", true after one activation.
        EXPECT_EQ(nlohmann::json::parse(
                      d.evaluate("new Promise((done) => { const wait = () => clicks.length >= 2 ? "
                                 "done(clicks) : setTimeout(wait, 10); wait(); })")),
                  nlohmann::json::parse(R"([{"rid":)" + rids["hello"].dump() +
                                        R"(,"id":"hello"},{"rid":)" + rids["wrap"].dump() +
                                        R"(,"id":"wrap","checked":true}])"));
        // The bar is rebuilt with the mark the click set.
        EXPECT_TRUE(d.until([&] {
            // The item is looked up again on every try because the bar is rebuilt, so it may be
            // briefly missing.
            auto* item = item_labelled(menu_bar_of(d.platform().gtk_window("main")), "Wrap");
            return item && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
        }));

        // Closing the menu gives the window the application's bar back.
        ASSERT_EQ(d.evaluate("call('resources|close', {rid: " + rids["bar"].dump() + "})"), "null");
        EXPECT_TRUE(d.until([&] { return bar() == "App [Quit Test App]"; }));

        // A context menu over the page reports its clicks the same way.
        ASSERT_EQ(
            d.evaluate(
                "(async () => { const m = " + std::string(make_menu) +
                "; return call('menu|popup', {rid: (await m).bar, at: {x: 20, y: 30}}); })()"),
            "null");
        ASSERT_TRUE(d.until([&] { return d.platform().popup_widget() != nullptr; }));
        EXPECT_EQ(d.on_main([&] { return labels(d.platform().popup_widget()); }),
                  "Page [Hello, Wrap]");
        d.on_main([&] {
            gtk_menu_item_activate(
                GTK_MENU_ITEM(item_labelled(d.platform().popup_widget(), "Hello")));
        });
        // Two clicks came before, so this one is clicks[2].
        EXPECT_EQ(d.evaluate("new Promise((done) => { const wait = () => clicks.length >= 3 ? "
                             "done(clicks[2].id) : setTimeout(wait, 10); wait(); })"),
                  R"("hello")");
    });
}

TEST(page_menus, a_tray_icon_registers_with_the_status_notifier_watcher_and_goes_when_closed) {
    testing::ensure_display();
    testing::status_watcher watcher;
    // The test must be the primary owner of the watcher name, or the tray would register
    // elsewhere.
    ASSERT_TRUE(watcher.owns_name());
    run_app(app_with_menu(), page_context(), [&](driver& d) {
        ASSERT_TRUE(d.loaded("desk://localhost/index.html"));
        // The icon is 16×16 RGBA: 256 pixels of 4 bytes, 1024 values.
        auto made = nlohmann::json::parse(d.evaluate(R"((async () => {
          const rids = await )" + std::string(make_menu) +
                                                     R"(;
          const rgba = Array(16 * 16).fill([59, 91, 219, 255]).flat();
          const icon = await call('image|new', {rgba, width: 16, height: 16});
          return call('tray|new', {id: 'status', icon: icon.rid, menu: rids.bar,
                                   title: 'Kestrow', tooltip: '3 unread'});
        })())"));
        ASSERT_TRUE(made.contains("rid")) << made;
        ASSERT_TRUE(d.until([&] { return !watcher.items().empty(); }));
        auto item = watcher.items().front();
        EXPECT_EQ(watcher.item_property(item, "Title"), "Kestrow");
        EXPECT_EQ(watcher.item_property(item, "Status"), "Active");
        // The tooltip text is read back as IconAccessibleDesc.
        EXPECT_EQ(watcher.item_property(item, "IconAccessibleDesc"), "3 unread");
        fs::path folder = watcher.item_property(item, "IconThemePath");
        fs::path icon = folder / (watcher.item_property(item, "IconName") + ".png");
        // The icon is written as a PNG named after IconName in the IconThemePath folder.
        ASSERT_TRUE(fs::exists(icon)) << icon;
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // Only the owner may read or enter the icon folder.
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // A panel's click on the first entry of the icon's menu reaches the page.
        GVariant* layout = watcher.call_menu(
            item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        ASSERT_NE(layout, nullptr);
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        ASSERT_GT(g_variant_n_children(children), 0u);
        // The first entry is the "Page" submenu; its first child is Hello, whose id the click
        // below uses.
        GVariant* first = g_variant_get_variant(g_variant_get_child_value(children, 0));
        gint32 first_id = 0;
        g_variant_get_child(first, 0, "i", &first_id);
        GVariant* sub = g_variant_get_child_value(first, 2);
        gint32 hello_id = 0;
        g_variant_get_child(g_variant_get_variant(g_variant_get_child_value(sub, 0)), 0, "i",
                            &hello_id);
        g_variant_unref(layout);
        // The Event arguments are the item id, "clicked", an int32 0 as data and a timestamp of 0.
        GVariant* clicked = watcher.call_menu(
            item, "Event",
            g_variant_new("(isvu)", hello_id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(clicked, nullptr);
        g_variant_unref(clicked);
        // This app is new, so the tray click is clicks[0].
        EXPECT_EQ(d.evaluate("new Promise((done) => { const wait = () => clicks.length ? "
                             "done(clicks[0].id) : setTimeout(wait, 10); wait(); })"),
                  R"("hello")");

        ASSERT_EQ(d.evaluate("call('tray|set_visible', {rid: " + made["rid"].dump() +
                             ", visible: false})"),
                  "null");
        // Read from this thread: the item answers from the main loop.
        bool passive = false;
        // Up to 500 tries of 10 ms, about 5 seconds.
        for (int n = 0; n < 500 && !passive; ++n) {
            passive = watcher.item_property(item, "Status") == "Passive";
            if (!passive)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(passive);
        ASSERT_EQ(d.evaluate("call('resources|close', {rid: " + made["rid"].dump() + "})"), "null");
        // Closing the tray removes its icon folder.
        EXPECT_TRUE(d.until([&] { return !fs::exists(folder); })) << "its files go with it";
    });
}

TEST(page_menus, without_a_status_notifier_host_a_tray_icon_is_refused_and_frames_reach_nothing) {
    testing::http_site site;
    site.page("/frame.html", R"html(<!doctype html><script>
for (const route of [() => top.__DESK__.invoke('plugin:tray|new', {}),
                     () => parent.__DESK__.invoke('plugin:menu|new', {kind: 'menu'}),
                     () => window.webkit.messageHandlers.desk.postMessage(
                           '["desk://localhost","desk://localhost/index.html"]\n1\n{}\nplugin:image|new')])
  try { route(); } catch (e) {}
parent.postMessage('frame-done', '*');
</script>)html");
    site.start();
    auto ctx = page_context();
    run_app(app_with_menu(), std::move(ctx), [&](driver& d) {
        ASSERT_TRUE(d.loaded("desk://localhost/index.html"));
        // No watcher is started in this test, so tray|new is refused with this message.
        EXPECT_EQ(d.evaluate("call('tray|new', {id: 'status'}).then(() => 'made', (e) => e)"),
                  R"("no status-notifier host is running on the session bus )"
                  R"((org.kde.StatusNotifierWatcher is missing or has no host registered), so a )"
                  R"(tray icon cannot be shown")");
        // A frame of another origin tries to make objects; the page's next object is the first.
        EXPECT_EQ(d.evaluate("new Promise((done) => { addEventListener('message', (e) => { if "
                             "(e.data === 'frame-done') done(true); }); const f = "
                             "document.createElement('iframe'); f.src = '" +
                             site.origin() + "/frame.html'; document.body.append(f); })"),
                  "true");
        // Neither the frame's three attempts nor the refused tray made an object, so the page's
        // first menu gets rid 1.
        EXPECT_EQ(d.evaluate("call('menu|new', {kind: 'menu'}).then((m) => m.rid)"), "1");
    });
}

} // namespace
} // namespace desk::gtk
