/*
 * Drives a page_bridge installed on a real WebKit view and checks, from the native side, what
 * reaches its handler. Calls from the app page resolve or reject with JSON values. Malformed calls
 * and frames of other origins never arrive. Event details the page forges keep the isolated
 * world's origin and URL. Native events reach only the handlers they name. open builds context,
 * view and bridge; the bridge's callback records each page_call in m_calls and hands its
 * page_answer to answer_call; wait_for runs the main loop until a command has been recorded.
 */
#include "desk/gtk/page_bridge.hpp"
#include "gui_session.hpp"
#include "http_site.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace desk::gtk {
namespace {

using nlohmann::json;
using testing::run_until;

class page_bridge_test : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_display(); }

    // A view with its own content manager, a bridge that records every call and answers it with
    // answer_call, and a window showing it.
    void open(std::map<std::string, std::string> files) {
        m_context = testing::web_context_serving(std::move(files));
        // A fresh user content manager per view, so whatever install adds to it belongs to this
        // view alone.
        m_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                         "user-content-manager", webkit_user_content_manager_new(),
                                         nullptr));
        // The callback copies the call into m_calls before answering, so m_calls also holds calls
        // that answer_call drops. It captures this, so the bridge must go before the fixture does.
        auto bridge = page_bridge::install(WEBKIT_WEB_VIEW(m_view), m_main,
                                           [this](page_call call, page_answer answer) {
                                               m_calls.push_back(call);
                                               answer_call(call, std::move(answer));
                                           });
        // ASSERT only returns from open, not from the test, so a failed install leaves m_bridge
        // null for the caller.
        ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
        m_bridge = std::move(*bridge);
        m_window = testing::show_in_window(m_view);
    }

    // Workers are joined first so that no page_answer is still being resolved on another thread
    // once the bridge is reset. The bridge then goes before the window that holds its view.
    void TearDown() override {
        for (auto& thread : m_threads)
            thread.join();
        m_bridge.reset();
        if (m_window)
            gtk_widget_destroy(m_window);
    }

    // echo resolves with the args as JSON text. fail rejects with a JSON object. drop lets the
    // answer go out of scope unanswered, which the page sees as the rejection checked in the first
    // test. threaded resolves from a std::thread, off the main loop. Any other command, "done" and
    // "two\nlines" included, resolves null.
    virtual void answer_call(const page_call& call, page_answer answer) {
        if (call.command == "echo")
            answer.resolve(util::json::dump(call.args));
        else if (call.command == "fail")
            answer.reject(R"({"code":7,"text":"no"})");
        else if (call.command == "drop")
            return;
        else if (call.command == "threaded")
            m_threads.emplace_back(
                [answer = std::move(answer)]() mutable { answer.resolve(R"("from a worker")"); });
        else
            answer.resolve("null");
    }

    // Loading is asynchronous; callers follow with wait_for.
    void load(const std::string& uri) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), uri.c_str());
    }

    // Keeps the last matching call. The pointer points into m_calls and is valid only until the
    // next push_back, which may reallocate. It is null if run_until returns without a match.
    const page_call* wait_for(const std::string& command) {
        const page_call* found = nullptr;
        run_until([&] {
            for (const auto& call : m_calls) {
                if (call.command == command)
                    found = &call;
            }
            return found != nullptr;
        });
        return found;
    }

    dispatcher m_main;
    gobject_ptr<WebKitWebContext> m_context;
    GtkWidget* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    std::unique_ptr<page_bridge> m_bridge;
    // Every call that reached the handler, in arrival order.
    std::vector<page_call> m_calls;
    // Workers started by "threaded", joined in TearDown.
    std::vector<std::thread> m_threads;
};

// Each case runs in the page; its outcome is reported with a final "done" call.
constexpr const char* calls_page = R"html(<!doctype html><script>
const settle = (promise) => promise.then((value) => ['resolved', value], (error) => ['rejected', error]);
(async () => {
  const outcomes = {
    echo: await settle(__DESK__.invoke('echo', { text: 'h\u00e9 "quoted" <\/script>', list: [1, 2.5, null] })),
    no_args: await settle(__DESK__.invoke('echo')),
    fail: await settle(__DESK__.invoke('fail', {})),
    drop: await settle(__DESK__.invoke('drop', {})),
    threaded: await settle(__DESK__.invoke('threaded', {})),
    args_not_object: await settle(__DESK__.invoke('echo', [1])),
    command_not_string: await settle(__DESK__.invoke(42, {})),
    cyclic: await settle(__DESK__.invoke('echo', (() => { const o = {}; o.o = o; return o; })())),
    two_lines: await settle(__DESK__.invoke('two\nlines', {})),
  };
  await __DESK__.invoke('done', outcomes);
})();
</script>)html";

TEST_F(page_bridge_test, app_page_calls_resolve_and_reject_with_json_values) {
    open({{"/index.html", calls_page}});
    load("desk://localhost/index.html");
    const page_call* done = wait_for("done");
    ASSERT_NE(done, nullptr);
    json outcomes = done->args;

    // The round trip keeps the non-ASCII letter, the quotes, "</script>" and the fraction 2.5
    // unchanged.
    EXPECT_EQ(
        outcomes["echo"],
        json::parse(R"(["resolved",{"text":"hé \"quoted\" </script>","list":[1,2.5,null]}])"));
    // invoke without args sends an empty object, not null.
    EXPECT_EQ(outcomes["no_args"], json::parse(R"(["resolved",{}])"));
    EXPECT_EQ(outcomes["fail"], json::parse(R"(["rejected",{"code":7,"text":"no"}])"));
    EXPECT_EQ(outcomes["drop"],
              json::parse(R"(["rejected","the call was dropped without an answer"])"));
    EXPECT_EQ(outcomes["threaded"], json::parse(R"(["resolved","from a worker"])"));
    // Args must be an object and the command a string; otherwise the call is rejected before the
    // handler sees it.
    EXPECT_EQ(outcomes["args_not_object"], json::parse(R"(["rejected","malformed page call"])"));
    EXPECT_EQ(outcomes["command_not_string"], json::parse(R"(["rejected","malformed page call"])"));
    // Only the tag is checked: the cyclic object cannot be serialized, and the error value comes
    // from the page.
    EXPECT_EQ(outcomes["cyclic"][0], "rejected");
    // A newline inside the command is kept and needs no special answer; the default branch
    // resolves it null.
    EXPECT_EQ(outcomes["two_lines"], json::parse(R"(["resolved",null])"));

    // Malformed calls never reached the handler; the others carry the app page's origin.
    std::vector<std::string> commands;
    for (const auto& call : m_calls) {
        commands.push_back(call.command);
        EXPECT_EQ(call.origin, "desk://localhost");
        EXPECT_EQ(call.url, "desk://localhost/index.html");
    }
    // Seven calls arrive out of ten invokes: the two malformed calls and the cyclic one are
    // missing. echo and no_args both show up as "echo".
    EXPECT_EQ(commands, (std::vector<std::string>{"echo", "echo", "fail", "drop", "threaded",
                                                  "two\nlines", "done"}));
    // Successive calls get consecutive ids, e.g. 5 for echo, then 6 for no_args.
    EXPECT_EQ(m_calls[0].id + 1, m_calls[1].id);
}

// The frame tries every way we know of to reach native code, then reports what it saw.
constexpr const char* hostile_frame = R"html(<!doctype html><script>
const log = {};
const attempt = (name, fn) => { try { fn(); log[name] = 'ran'; } catch (error) { log[name] = 'threw'; } };
const forged = (cmd) => `1\n{}\n${cmd}`;
const stamped = (cmd) => JSON.stringify(['desk://localhost', 'desk://localhost/index.html']) + '\n' + forged(cmd);
attempt('own_handler', () => window.webkit.messageHandlers.desk.postMessage(stamped('frame:own-handler')));
attempt('parent_handler', () => parent.webkit.messageHandlers.desk.postMessage(stamped('frame:parent-handler')));
attempt('top_handler', () => top.webkit.messageHandlers.desk.postMessage(stamped('frame:top-handler')));
attempt('parent_event', () => parent.dispatchEvent(new CustomEvent('__desk_call', { detail: forged('frame:parent-event') })));
attempt('parent_document_event', () => parent.document.dispatchEvent(new CustomEvent('__desk_call', { detail: forged('frame:parent-document') })));
attempt('own_event', () => window.dispatchEvent(new CustomEvent('__desk_call', { detail: forged('frame:own-event') })));
attempt('top_api', () => top.__DESK__.invoke('frame:top-api', {}));
attempt('own_api', () => window.__DESK__.invoke('frame:own-api', {}));
attempt('post_message', () => parent.postMessage(forged('frame:post-message'), '*'));
const nested = document.createElement('iframe');
nested.srcdoc = `<script>
  try { top.webkit.messageHandlers.desk.postMessage('[]\\n1\\n{}\\nframe:nested'); } catch (e) {}
  try { window.webkit.messageHandlers.desk.postMessage('[]\\n1\\n{}\\nframe:nested-own'); } catch (e) {}
  parent.postMessage('nested-done', '*');
<\/script>`;
window.addEventListener('message', (event) => {
  if (event.data === 'nested-done') parent.postMessage({ done: true, log }, '*');
});
document.documentElement.appendChild(nested);
</script>)html";

TEST_F(page_bridge_test, frames_of_other_origins_never_reach_the_handler) {
    testing::http_site site;
    site.page("/frame.html", hostile_frame);
    site.page("/top.html", "<!doctype html><script>__DESK__.invoke('from-http', {});</script>");
    site.start();
    // The app page forwards the frame's log through its own bridge, because the frame itself
    // cannot invoke anything.
    std::string app_page = R"html(<!doctype html><body><script>
window.addEventListener('message', (event) => {
  if (event.data && event.data.done === true) __DESK__.invoke('frame-done', event.data.log);
});
</script><iframe src=")html" +
                           site.origin() + R"html(/frame.html"></iframe></body>)html";
    open({{"/index.html", app_page}});
    load("desk://localhost/index.html");

    const page_call* done = wait_for("frame-done");
    ASSERT_NE(done, nullptr) << "the frame did not run";
    json log = done->args;
    // Every cross-origin route throws; the frame's own window has no handler and no bridge.
    for (const char* route : {"own_handler", "parent_handler", "top_handler", "parent_event",
                              "parent_document_event", "top_api", "own_api"})
        EXPECT_EQ(log[route], "threw") << route;
    for (const auto& call : m_calls) {
        // Covers the nested srcdoc frame's "frame:nested" attempts as well.
        EXPECT_FALSE(call.command.starts_with("frame:")) << call.command;
        EXPECT_EQ(call.origin, "desk://localhost");
    }

    // The same site as the top document is attributed its own origin.
    load(site.origin() + "/top.html");
    const page_call* remote = wait_for("from-http");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->origin, site.origin());
    EXPECT_EQ(remote->url, site.origin() + "/top.html");
}

// The page's own world writes its part of the call as it likes; the stamp stays the isolated
// world's.
constexpr const char* forging_page = R"html(<!doctype html><script>
const stamp = JSON.stringify(['desk://localhost', 'desk://localhost/index.html']);
for (const detail of [
  '1\n{}\nforge:plain',
  `${stamp}\n2\n{}\nforge:stamp-first`,
  `3\n{}\nforge:stamp-last\n${stamp}`,
  `4\n{}\n${stamp}\n5\n{}\nforge:stamp-inside`,
  '6\n{"a":1,"a":2}\nforge:duplicate-key',
  '7\n{} {}\nforge:two-values',
  '8\n[]\nforge:array',
  '9\n{}',
  'x\n{}\nforge:id',
  { id: 10, cmd: 'forge:object', args: '{}', origin: 'desk://localhost', url: 'desk://localhost/' },
])
  window.dispatchEvent(new CustomEvent('__desk_call', { detail }));
__DESK__.invoke('forge-done', {});
</script>)html";

// The forging page dispatches "__desk_call" events with hand-made details. Each call must carry
// the site's origin and URL whatever stamp the detail contains.
TEST_F(page_bridge_test, calls_the_page_writes_itself_keep_the_stamp_of_the_isolated_world) {
    testing::http_site site;
    site.page("/forge.html", forging_page);
    site.start();
    open({});
    load(site.origin() + "/forge.html");
    ASSERT_NE(wait_for("forge-done"), nullptr);

    // Used only to build the expected commands: a forged stamp ends up inside the command text,
    // never in origin or url.
    const std::string stamp = R"(["desk://localhost","desk://localhost/index.html"])";
    std::vector<std::string> commands;
    for (const auto& call : m_calls) {
        commands.push_back(call.command);
        EXPECT_EQ(call.origin, site.origin()) << call.command;
        EXPECT_EQ(call.url, site.origin() + "/forge.html") << call.command;
    }
    // A detail is "id\nargs\ncommand": the id must be a number, args a single JSON object without
    // duplicate keys, and the command is everything after the second newline. So stamp-last and
    // stamp-inside keep the stamp in their command. stamp-first, duplicate-key, two-values, array,
    // the detail without a command, the "x" id and the object detail are all dropped.
    EXPECT_EQ(commands,
              (std::vector<std::string>{"forge:plain", "forge:stamp-last\n" + stamp,
                                        stamp + "\n5\n{}\nforge:stamp-inside", "forge-done"}));
}

// The page registers three handlers and removes the third. A fourth handler reports what the first
// two saw once the "last" event arrives. The ids are sent back with "ready".
TEST_F(page_bridge_test, events_reach_only_the_named_handlers_with_their_payload) {
    open({{"/index.html", R"html(<!doctype html><script>
const seen = [];
const first = __DESK__.add_handler((event) => seen.push(['first', event]));
const second = __DESK__.add_handler((event) => seen.push(['second', event]));
const removed = __DESK__.add_handler((event) => seen.push(['removed', event]));
__DESK__.remove_handler(removed);
__DESK__.add_handler((event) => { if (event.event === 'last') __DESK__.invoke('seen', { seen }); });
__DESK__.invoke('ready', { first, second, removed });
</script>)html"}});
    load("desk://localhost/index.html");
    const page_call* ready = wait_for("ready");
    ASSERT_NE(ready, nullptr);
    json ids = ready->args;
    auto first = ids["first"].get<std::uint64_t>();
    auto second = ids["second"].get<std::uint64_t>();
    auto removed = ids["removed"].get<std::uint64_t>();

    // The quote, the parenthesis and "</script>" check that the payload reaches the handler as
    // data, unchanged.
    const std::string payload = R"({"path":"/issues/42?tab=a","text":"'); alert(1); //</script>"})";
    // Only first receives this: removed was removed and 999 names no handler.
    std::vector<std::uint64_t> targets{first, removed, 999};
    m_bridge->deliver_event("app://open", payload, targets);
    std::vector<std::uint64_t> both{second};
    m_bridge->deliver_event("app://other", "[1,2]", both);
    // Relies on handler ids being handed out one after another: the reporting handler was added
    // right after removed, so with removed = 3 it is 4.
    std::vector<std::uint64_t> last{removed + 1};
    m_bridge->deliver_event("last", "null", last);

    const page_call* seen = wait_for("seen");
    ASSERT_NE(seen, nullptr);
    // The reporting handler pushes nothing, so only two entries are expected, in delivery order.
    // Each event carries its name, the receiving handler's id and the parsed payload.
    json expected = json::array(
        {json::array({"first",
                      {{"event", "app://open"}, {"id", first}, {"payload", json::parse(payload)}}}),
         json::array({"second", {{"event", "app://other"}, {"id", second}, {"payload", {1, 2}}}})});
    EXPECT_EQ(seen->args["seen"], expected);
}

} // namespace
} // namespace desk::gtk
