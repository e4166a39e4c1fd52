/*
 * Drives the shell's page commands through the PageCommands fixture. Each test starts the
 * application, sends calls from window "main" and compares the one-line outcome with expected
 * rows, along with the events heard, the URLs the system opened, or the window's badge and focus.
 * The handler test also calls a handler object directly with hand-built page calls, recording each
 * answer and whether the call was reported handled. The Autostart fixture adds the login entry's
 * path under the test's home and the check mark of the "launch-at-login" menu item. start must run
 * before any call, because app is set and window "main" opened only there.
 */
#include "shell/config.hpp"
#include "tests/shell/commands_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace quorin_shell::testing;
using json = desk::json;
namespace fs = std::filesystem;

// Formats a value as outcome reports a resolved call, so resolved(1) gives "<resolved 1>" and
// resolved(nullptr) gives "<resolved null>".
std::string resolved(const json& value) {
    return "<resolved " + value.dump() + ">";
}

TEST_F(PageCommands, NamesMatchExactlyAndTheApplicationsOwnNamesGoToItsHandler) {
    start();
    // Lookup is exact: a different case, a surrounding space, a dash for the underscore or an
    // empty name each miss, and the error text embeds the name as sent.
    for (std::string name : {"Notify", "notify ", " bundle_info", "AUTH_TOKEN", "bundle-info", ""})
        EXPECT_EQ(outcome(name), "Command " + name + " not found") << '"' << name << '"';
    // Pages of another origin are refused before anything runs.
    for (std::string name : {"bundle_restart", "notify_request", "auth_token"})
        EXPECT_EQ(desk_test::error_text(h.platform().call("main", name, json::object(),
                                                          std::string(desk_test::foreign_origin))),
                  "Command " + name + " not allowed by ACL");
    // The bridge still answers ordinary calls after the refusals; only the prefix is compared
    // because the reply carries the fixture's bundle ids.
    EXPECT_EQ(outcome("bundle_info").substr(0, 10), "<resolved ") << "the run goes on";

    // A name on the application's list never reaches the shell's table, even a shell command's.
    quorin_shell::handler with_own({"own", "bundle_info"}, [](desk::app&, desk::page_call& c) {
        // Answers only "own"; returning false for "bundle_info", which is on its list, shows that
        // a listed name is not passed on to the shell's table.
        if (c.command != "own")
            return false;
        c.answer.resolve("mine");
        return true;
    });
    // Answers and handled flags go into one sequence, so the order shows whether an answer came
    // before the handler returned or only when the call was dropped.
    std::vector<std::string> answers;
    auto page_call = [&](std::string command) {
        desk::page_call c;
        c.command = command;
        // A resolved outcome is dumped as JSON; a rejection becomes "rejected " followed by the
        // dumped error.
        c.answer = desk::answer(command, [&answers](desk::call_outcome o) {
            answers.push_back(o ? o->dump() : "rejected " + o.error().dump());
        });
        return c;
    };
    // Each c is destroyed at the end of its iteration, after its handled flag is pushed, which is
    // why a drop-time rejection follows "not handled".
    for (std::string name : {"own", "bundle_info", "notify_request", "unknown"}) {
        auto c = page_call(name);
        answers.push_back(name + (with_own(*app, c) ? " handled" : " not handled"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{
                           R"("mine")", "own handled",
                           // Unanswered calls are answered when dropped; the bridge would have
                           // answered "Command {} not found" first.
                           "bundle_info not handled",
                           R"(rejected "Command bundle_info ended without an answer")",
                           R"("granted")", "notify_request handled", "unknown not handled",
                           R"(rejected "Command unknown ended without an answer")"}));
}

TEST_F(PageCommands, ArgumentsAreDecodedInOrderAndTheFirstErrorIsTheAnswer) {
    start();
    // The rows check only that the outcome starts with error_start, so the detail after the prefix
    // is left open for the autostart and auth rows.
    const std::string prefix = "invalid args `count` for command `set_badge`: ";
    struct row {
        std::string command;
        json args;
        std::string error_start;
    };
    // count must be a whole 64-bit integer: 2.0 and 1e3 are JSON floats even though their values
    // are whole, "3" is not coerced, 9223372036854775808 is one past INT64_MAX, and null fails as
    // a type rather than as a missing key.
    const row rows[] = {
        {"set_badge", json::object(), prefix + "command set_badge missing required key count"},
        {"set_badge", {{"count", 2.0}}, prefix + "invalid type"},
        {"set_badge", {{"count", 1e3}}, prefix + "invalid type"},
        {"set_badge", {{"count", "3"}}, prefix + "invalid type"},
        {"set_badge", json::parse(R"({"count": 9223372036854775808})"), prefix + "invalid type"},
        {"set_badge", {{"count", nullptr}}, prefix + "invalid type"},
        // title comes before body: its error is the one answered.
        {"notify",
         {{"title", nullptr}, {"url", "/x"}},
         "invalid args `title` for command `notify`: invalid type"},
        {"notify",
         {{"title", "t"}},
         "invalid args `body` for command `notify`: command notify missing required key body"},
        {"notify",
         {{"title", "t"}, {"body", "b"}, {"url", 7}},
         "invalid args `url` for command `notify`: invalid type"},
        {"open_external", json::object(),
         "invalid args `url` for command `open_external`: command open_external missing "
         "required key url"},
        {"autostart_set", {{"on", "yes"}}, "invalid args `on` for command `autostart_set`: "},
        {"auth_begin", {{"again", 1}}, "invalid args `again` for command `auth_begin`: "},
        {"auth_set_token", {{"token", 5}}, "invalid args `token` for command `auth_set_token`: "},
    };
    // The outcome streamed into the failure message is only evaluated when the check fails, so a
    // passing row sends exactly one call.
    for (const auto& r : rows)
        EXPECT_TRUE(outcome(r.command, r.args).starts_with(r.error_start))
            << r.command << " " << r.args.dump() << ": " << outcome(r.command, r.args);

    // Nothing of a refused command ran: no badge, no notification, no id used.
    EXPECT_EQ(h.platform().window("main")->badge, std::nullopt);
    // No notification was shown, and the first successful notify resolves to id 1, so none of the
    // refused notify rows used up an id.
    EXPECT_TRUE(notifications->shown().empty());
    EXPECT_EQ(outcome("notify", {{"title", "t"}, {"body", "b"}}), resolved(1));
    // Members a command does not name are ignored, the 64-bit range is accepted in full.
    EXPECT_EQ(outcome("set_badge", {{"count", INT64_MIN}, {"extra", true}}), resolved(nullptr));
}

TEST_F(PageCommands, SetBadgeShowsPositiveCountsAndRemovesTheBadgeOtherwise) {
    start();
    // Positive counts are shown as sent, up to INT64_MAX, while zero and negative counts leave no
    // badge; the 0 after the 3 checks that an existing badge is removed.
    const std::pair<std::int64_t, std::optional<std::int64_t>> rows[] = {
        {3, 3}, {0, std::nullopt}, {1, 1}, {-4, std::nullopt}, {INT64_MAX, INT64_MAX}};
    for (const auto& [count, badge] : rows) {
        EXPECT_EQ(outcome("set_badge", {{"count", count}}), resolved(nullptr));
        // The badge is read back after every row, so the order of the rows also covers showing a
        // badge again after it was removed.
        EXPECT_EQ(h.platform().window("main")->badge, badge) << count;
    }
}

TEST_F(PageCommands, OpenExternalOpensRoutesInTheWindowAndWebMailAndPhoneOutside) {
    start();
    const std::string api = "https://" + quorin_shell::config::api_host();
    struct row {
        std::string url;
        std::string reply;
        // opened and events are cumulative, so a row that adds nothing to either means the URL was
        // neither handed to the system nor routed.
        std::vector<std::string> opened; // by the system, so far
        std::vector<std::string> events; // so far
    };
    // The routed payload keeps the path and query and drops the fragment: the "#comment" in the
    // sent URL is absent.
    const std::string to_issue = R"(quorin://open {"path":"/issues/42?tab=a"})";
    const row rows[] = {
        {"/issues/42", "relative URL without a base", {}, {}},
        {"ftp://example.com/file", resolved(nullptr), {}, {}},
        {"file:///etc/hostname", resolved(nullptr), {}, {}},
        {"https://example.com/x", resolved(nullptr), {"https://example.com/x"}, {}},
        {api + "/issues/42?tab=a#comment",
         resolved(nullptr),
         {"https://example.com/x"},
         {to_issue}},
        {api + "/v1/issues",
         resolved(nullptr),
         {"https://example.com/x", api + "/v1/issues"},
         {to_issue}},
        {"quorin-kestrow://open/projects",
         resolved(nullptr),
         {"https://example.com/x", api + "/v1/issues"},
         {to_issue, R"(quorin://open {"path":"/projects"})"}},
        {"mailto:help@example.com",
         resolved(nullptr),
         {"https://example.com/x", api + "/v1/issues", "mailto:help@example.com"},
         {to_issue, R"(quorin://open {"path":"/projects"})"}},
    };
    // heard flushes the main thread before reading, so events queued by this row's call are
    // counted in this row.
    for (const auto& r : rows) {
        EXPECT_EQ(outcome("open_external", {{"url", r.url}}), r.reply) << r.url;
        EXPECT_EQ(heard(), r.events) << r.url;
        EXPECT_EQ(h.platform().opened_urls(), r.opened) << r.url;
    }
    // An in-app route brings the window forward.
    EXPECT_TRUE(main_state().focused);
}

class Autostart : public PageCommands {
protected:
    fs::path entry() const { return home.path() / ".config/autostart/org.example.test.desktop"; }

    // Flushes first so a menu update queued by a command is seen; a missing item counts as
    // unchecked.
    bool login_checked() {
        EXPECT_TRUE(h.platform().flush());
        auto item = h.platform().menu_item("launch-at-login");
        return item && item->checked;
    }
};

TEST_F(Autostart, SetChangesTheEntryAndTheCheckMarkFollowsTheStateReadBack) {
    start();
    EXPECT_EQ(outcome("autostart_get"), resolved(false));
    // Each set answers with the state read back after the change: true once the entry exists,
    // false once it is gone.
    EXPECT_EQ(outcome("autostart_set", {{"on", true}}), resolved(true));
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(login_checked());
    EXPECT_EQ(outcome("autostart_get"), resolved(true));
    EXPECT_EQ(outcome("autostart_set", {{"on", false}}), resolved(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(login_checked());
}

TEST_F(Autostart, AFailedChangeAnswersThePlugInsTextAndLeavesTheCheckMark) {
    start();
    ASSERT_EQ(outcome("autostart_set", {{"on", true}}), resolved(true));
    // A folder where the entry belongs can be neither removed nor replaced, nor read.
    fs::remove(entry());
    // A non-empty folder at the entry's path makes both removing and writing the entry fail.
    fs::create_directories(entry() / "inside");
    // The failure answer is the plug-in's error text, and the check mark keeps the last state that
    // was set successfully.
    EXPECT_TRUE(outcome("autostart_set", {{"on", false}}).starts_with("cannot remove"));
    EXPECT_TRUE(login_checked());
    EXPECT_TRUE(outcome("autostart_set", {{"on", true}}).starts_with("cannot replace"));
    EXPECT_TRUE(login_checked());
    // get reads the folder as no entry and answers false while the check mark still shows on; a
    // failed set does not bring the two back in line.
    EXPECT_EQ(outcome("autostart_get"), resolved(false));
}

TEST_F(PageCommands, StateCommandsReplyFromTheSharedRecords) {
    start();
    // embedded and active come from the fixture's constructor, and staged is null until set_staged
    // is called.
    EXPECT_EQ(outcome("bundle_info"), resolved({{"embedded", bundles->embedded},
                                                {"active", bundles->active},
                                                {"staged", nullptr}}));
    EXPECT_EQ(outcome("update_state"), resolved({{"web", nullptr}, {"app", nullptr}}));
    // A change to the shared record after start shows in the next reply, so both commands read the
    // record at call time.
    bundles->set_staged("built-in");
    EXPECT_EQ(outcome("bundle_info"), resolved({{"embedded", bundles->embedded},
                                                {"active", bundles->active},
                                                {"staged", "built-in"}}));
    EXPECT_EQ(outcome("update_state"), resolved({{"web", "built-in"}, {"app", nullptr}}));
}

TEST_F(PageCommands, BundleRestartRepliesAndTheProgramRestarts) {
    start();
    // The call resolves before the restart; the harness's run then ends with code 0 and the
    // platform counts one restart.
    EXPECT_EQ(outcome("bundle_restart"), resolved(nullptr));
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(h.platform().restarts(), 1);
}

TEST_F(PageCommands, AuthTokenWaitsForTheKeyringReadWhileOtherCommandsAreAnswered) {
    keyring->put(quorin_shell_test::token_item(), "stored-token");
    // With reads held, the sign-in state stays unknown after start, because loading cannot read
    // the stored token until release.
    keyring->hold_reads();
    start();
    // deliver_call returns a future instead of waiting, so two auth_token calls can be left
    // pending while other commands are answered.
    auto first = h.platform().deliver_call("main", "auth_token", json::object());
    auto second = h.platform().deliver_call("main", "auth_token", json::object());
    EXPECT_EQ(outcome("notify_permission"), resolved("granted"));
    EXPECT_EQ(outcome("auth_cancel"), resolved(nullptr));
    // A zero wait: the first auth_token is still pending even though both later commands have
    // already resolved.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Releasing the read answers both waiting auth_token calls with the stored token.
    keyring->release();
    for (auto* answer : {&first, &second}) {
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer->get(), desk::call_outcome("stored-token"));
    }
    // Once the state is known the answer comes at once, and follows the page's own changes.
    EXPECT_EQ(outcome("auth_set_token", {{"token", ""}}), resolved(nullptr));
    EXPECT_EQ(outcome("auth_token"), resolved(nullptr));
}

TEST_F(PageCommands, AuthBeginOpensTheSignInPageThroughTheOpener) {
    start();
    // again=false still opens exactly one sign-in URL through the opener, and that URL starts with
    // the configured auth base.
    EXPECT_EQ(outcome("auth_begin", {{"again", false}}), resolved(nullptr));
    ASSERT_EQ(h.platform().opened_urls().size(), 1u);
    EXPECT_TRUE(h.platform().opened_urls()[0].starts_with(quorin_shell::config::auth_base()));
}

} // namespace
