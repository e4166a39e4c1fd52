// The program's notifications, from its page, against a stand-in notification server on the
// test's private session bus.

#include "../desk/gtk/gui_session.hpp"
#include "../desk/plugins/fake_notification_server.hpp"
#include "processes.hpp"
#include "webdriver.hpp"

#include <csignal>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using desk::plugins::testing::fake_notification_server;
using nlohmann::json;

// Settles the page's call `invoke` as outcomes[name]: ["resolved", value] or ["rejected", error].
constexpr const char* settle = R"(
    window.outcomes ||= {};
    const [name, command, args] = arguments;
    __DESK__.invoke(command, args).then((value) => { outcomes[name] = ['resolved', value]; },
                                        (error) => { outcomes[name] = ['rejected', error]; });)";

class ProgramNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        desk::gtk::testing::ensure_display();
        g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
        g_setenv("QUORIN_NO_APP_UPDATE", "1", TRUE);
        m_server.emplace(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                         std::vector<std::string>{"actions", "body"});
    }

    void TearDown() override {
        if (!m_session)
            return;
        const pid_t program = m_session->program_pid();
        m_session.reset();
        // The driver does not always end its program with the session; a program left running
        // would take over the next test's launch as its single instance.
        end(program);
    }

    // Ends process `pid` (the program this test started) and waits until it is gone.
    static void end(pid_t pid) {
        if (pid <= 0 || e2e::ended(pid))
            return;
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(e2e::wait_until_ended(pid, std::chrono::seconds(10)))
            << "the program did not end on SIGTERM";
    }

    e2e::webdriver_session& start() {
        m_session.emplace(KESTROW_PROGRAM);
        EXPECT_TRUE(m_session->wait_for("document.readyState === 'complete' && "
                                        "location.href === 'desk://localhost/index.html'"));
        return *m_session;
    }

    std::optional<fake_notification_server> m_server;
    std::optional<e2e::webdriver_session> m_session;
};

TEST_F(ProgramNotifications, APageNotificationReachesTheDesktopAndItsClickThePage) {
    auto& page = start();
    EXPECT_EQ(page.execute_async(R"(
        const done = arguments[arguments.length - 1];
        window.clicks = [];
        const n = new Notification('Issue KES-7', { body: 'was assigned to you' });
        n.onclick = () => clicks.push('click');
        n.onshow = () => done([Notification.permission, 'shown']);
        n.onerror = () => done('not shown');)"),
              json::parse(R"(["granted","shown"])"));
    const auto calls = m_server->wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Quorin Kestrow");
    EXPECT_EQ(calls[0].summary, "Issue KES-7");
    EXPECT_EQ(calls[0].body, "was assigned to you");
    EXPECT_EQ(calls[0].hints.at("desktop-entry"), "app.quorin.kestrow.desktop");

    m_server->emit("ActionInvoked", g_variant_new("(us)", 100u, "default"));
    EXPECT_TRUE(page.wait_for("clicks.includes('click')"));
    // The page's helper for trying the plug-in by hand reaches the same commands.
    EXPECT_EQ(page.execute_async("tryNotification.invoke('get_active')"
                                 ".then((active) => arguments[0](active.map((n) => n.title)));"),
              json::parse(R"(["Issue KES-7"])"));
}

TEST_F(ProgramNotifications, AServerThatDoesNotAnswerHoldsUpNoOtherCall) {
    auto& page = start();
    m_server->hold();
    page.execute(settle, {"notify", "notify", {{"title", "Held"}, {"body", "by the server"}}});
    page.execute(settle, {"plugin", "plugin:notification|notify", {{"title", "Held too"}}});
    ASSERT_EQ(m_server->wait_for_calls(2).size(), 2u);
    // Both wait for the server; the window goes on answering.
    page.execute(settle, {"info", "bundle_info", json::object()});
    EXPECT_TRUE(page.wait_for("outcomes.info !== undefined"));
    EXPECT_EQ(page.execute("return outcomes.info[0];"), "resolved");
    EXPECT_EQ(page.execute("return [outcomes.notify, outcomes.plugin];"),
              json::parse("[null,null]"));

    m_server->release();
    EXPECT_TRUE(page.wait_for("outcomes.notify !== undefined && outcomes.plugin !== undefined"));
    EXPECT_EQ(page.execute("return outcomes.notify;"), json::parse(R"(["resolved",1])"));
    EXPECT_EQ(page.execute("return outcomes.plugin[0];"), "resolved");

    // A server that leaves without answering: the call fails with the plug-in's text.
    m_server->hold();
    page.execute(settle, {"gone", "notify", {{"title", "Never shown"}, {"body", ""}}});
    ASSERT_EQ(m_server->wait_for_calls(3).size(), 3u);
    m_server.reset();
    EXPECT_TRUE(page.wait_for("outcomes.gone !== undefined"));
    const json gone = page.execute("return outcomes.gone;");
    EXPECT_EQ(gone[0], "rejected");
    EXPECT_TRUE(gone[1].get<std::string>().starts_with("the notification service is not available"))
        << gone.dump();
}

} // namespace
