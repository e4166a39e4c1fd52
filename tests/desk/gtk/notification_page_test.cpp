// The notification plug-in's page script in a real window, against a stand-in notification
// server on the test's private session bus.

#include "app_session.hpp"
#include "desk/core/notification.hpp"
#include "desk/plugins/notification_plugin.hpp"
#include "http_site.hpp"
#include "tests/desk/plugins/fake_notification_server.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace desk::gtk {
namespace {

using desk::plugins::testing::fake_notification_server;
using testing::driver;
using testing::run_app;

constexpr const char* index_url = "desk://localhost/index.html";

// Every notification command, granted to the application's own pages in window "main".
std::vector<std::string> notification_keys() {
    std::vector<std::string> keys;
    for (const char* command :
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"})
        keys.push_back(std::string("plugin:notification|") + command);
    return keys;
}

// The application as the program wires it: the desktop's notification service, and window
// "main" with the plug-in's page script.
builder notifying_app() {
    builder b;
    b.plugin(std::make_unique<notification_plugin>()).setup([](app& a) -> result<void> {
        (void)desk::plugins::notifications(a);
        window_builder w("main", "index.html");
        w.initialization_script(notification_plugin::page_script());
        auto built = w.build(a);
        if (!built)
            return std::unexpected(built.error());
        return {};
    });
    return b;
}

// Waits until `expression` is true in the page; false after a time-out that only ends a test
// that would otherwise hang.
bool page_holds(driver& d, const std::string& expression) {
    for (int n = 0; n < 1500; ++n) {
        if (d.evaluate(expression) == "true")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class notification_page_test : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensure_display();
        m_server.emplace(g_getenv("DBUS_SESSION_BUS_ADDRESS"), std::vector<std::string>{"actions"});
    }

    std::optional<fake_notification_server> m_server;
};

TEST_F(notification_page_test, a_page_notification_reaches_the_desktop_and_its_click_the_page) {
    auto& server = *m_server;
    auto ctx =
        testing::test_context({{"/index.html", "<!doctype html><p>app</p>"}}, notification_keys());
    run_app(notifying_app(), std::move(ctx), [&](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        EXPECT_EQ(d.evaluate("Notification.permission"), R"("granted")");
        EXPECT_EQ(d.evaluate("(async () => { const seen = []; const answer = await "
                             "Notification.requestPermission((p) => seen.push(p)); "
                             "return [answer, ...seen]; })()"),
                  R"(["granted","granted"])");
        EXPECT_EQ(d.evaluate(R"((() => {
            window.log = [];
            const n = new Notification('Cycle 12', { body: 'starts tomorrow',
                                                     icon: 'dialog-information', tag: 'cycle' });
            n.onclick = function (event) { log.push('onclick ' + (this === n) + ' ' + event.type); };
            n.addEventListener('click', () => log.push('click listener'));
            n.onshow = () => log.push('show');
            n.addEventListener('close', () => log.push('close'));
            window.shown = n;
            return [n.title, n.body, n.icon, n.tag, n.onclick !== null];
        })())"),
                  R"(["Cycle 12","starts tomorrow","dialog-information","cycle",true])");

        const auto calls = server.wait_for_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, "Cycle 12");
        EXPECT_EQ(calls[0].body, "starts tomorrow");
        EXPECT_EQ(calls[0].icon, "dialog-information");
        EXPECT_EQ(calls[0].app_name, "Test App");
        EXPECT_EQ(calls[0].hints.at("desktop-entry"), "org.example.desk-test");
        ASSERT_TRUE(page_holds(d, "log.includes('show')"));
        // The notification is the application's, with the id the page picked.
        EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:notification|get_active')"
                             ".then((active) => active.map((n) => [n.title, n.tag]))"),
                  R"([["Cycle 12","cycle"]])");

        server.emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
        ASSERT_TRUE(page_holds(d, "log.length === 3"));
        EXPECT_EQ(d.evaluate("log"), R"(["show","onclick true click","click listener"])");

        d.evaluate("shown.close()");
        ASSERT_TRUE(page_holds(d, "log.includes('close')"));
        EXPECT_EQ(server.closes(), std::vector<std::uint32_t>{100});
        EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:notification|get_active')"), "[]");
    });
}

TEST_F(notification_page_test, neither_a_foreign_frame_nor_a_foreign_page_reaches_the_commands) {
    auto& server = *m_server;
    testing::http_site site;
    site.page("/frame.html", R"html(<!doctype html><script>
const out = { type: typeof Notification, own_bridge: typeof window.__DESK__ };
out.permission = typeof Notification === 'function' ? Notification.permission : null;
try { new Notification('from the frame'); out.created = true; } catch (e) { out.created = false; }
for (const [name, reach] of [['parent_object', () => parent.Notification],
                             ['parent_bridge', () => parent.__DESK__.invoke(
                                 'plugin:notification|notify', { title: 'from the frame' })]]) {
  try { reach(); out[name] = 'reached'; } catch (e) { out[name] = 'threw'; }
}
parent.postMessage({ frame: out }, '*');
</script>)html");
    site.page("/top.html", "<!doctype html><p>elsewhere</p>");
    site.start();
    const std::string app_page = R"html(<!doctype html><script>
window.addEventListener('message', (event) => { window.frame = event.data.frame; });
</script><iframe src=")html" + site.origin() +
                                 R"html(/frame.html"></iframe>)html";
    auto ctx = testing::test_context({{"/index.html", app_page}}, notification_keys());
    run_app(notifying_app(), std::move(ctx), [&](driver& d) {
        ASSERT_TRUE(d.loaded(index_url));
        ASSERT_TRUE(page_holds(d, "window.frame !== undefined"));
        const auto frame = nlohmann::json::parse(d.evaluate("window.frame"));
        EXPECT_EQ(frame["own_bridge"], "undefined");
        EXPECT_NE(frame["permission"], "granted") << "the frame has the engine's own object";
        EXPECT_EQ(frame["parent_object"], "threw");
        EXPECT_EQ(frame["parent_bridge"], "threw");
        // The application's own page still reaches the desktop, and only it did.
        d.evaluate("new Notification('from the app')");
        const auto calls = server.wait_for_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, "from the app");

        // A foreign page in the window keeps the engine's object and is refused every command.
        d.on_main([&] {
            webkit_web_view_load_uri(d.platform().web_view("main"),
                                     (site.origin() + "/top.html").c_str());
        });
        ASSERT_TRUE(d.loaded(site.origin() + "/top.html"));
        EXPECT_NE(d.evaluate("Notification.permission"), R"("granted")");
        EXPECT_EQ(d.evaluate("__DESK__.invoke('plugin:notification|notify', { title: 'x' })"
                             ".catch((error) => ['rejected', error])"),
                  R"(["rejected","Command plugin:notification|notify not allowed by ACL"])");
        EXPECT_EQ(server.calls().size(), 1u);
    });
}

} // namespace
} // namespace desk::gtk
