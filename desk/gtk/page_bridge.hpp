#pragma once

#include "desk/gtk/dispatcher.hpp"
#include "desk/gtk/gobject_ptr.hpp"
#include "desk/gtk/signal.hpp"
#include "desk/util/error.hpp"
#include "desk/util/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace desk::gtk {

// One call from the page's window.__DESK__.invoke(command, args).
struct page_call {
    std::uint64_t id = 0;   // the page's own number for the call, unique within its document
    std::string command;    // as the page sent it, unchecked
    util::json::value args; // a JSON object, read strictly
    // The top document that made the call, stamped inside WebKit's web process by a script of
    // our own isolated world; the page cannot forge it, and frames never reach the bridge.
    std::string
        origin;      // its serialised origin: "desk://localhost", "http://127.0.0.1:8080", "null"
    std::string url; // its address
};

// The one-shot answer of a page call. The first resolve() or reject() settles the page's promise
// with the JSON value given; later ones are ignored. An answer dropped unsettled rejects the call
// with the JSON string "the call was dropped without an answer", so no promise waits forever.
// Meant for the main thread; from another thread the answer is posted to it.
class page_answer {
public:
    page_answer(page_answer&&) noexcept;
    page_answer& operator=(page_answer&&) = delete;
    ~page_answer();

    void resolve(std::string_view json);
    void reject(std::string_view json);
    [[nodiscard]] bool settled() const { return m_reply == nullptr; }

private:
    friend class page_bridge;
    struct reply_unref {
        void operator()(WebKitScriptMessageReply* reply) const {
            webkit_script_message_reply_unref(reply);
        }
    };
    using reply_ptr = std::unique_ptr<WebKitScriptMessageReply, reply_unref>;

    page_answer(dispatcher main, reply_ptr reply, gobject_ptr<JSCContext> context);
    void settle(bool ok, std::string_view json);

    dispatcher m_main;
    reply_ptr m_reply;
    gobject_ptr<JSCContext> m_context;
};

// The transport between a web view's top document and native code.
//
// Page side, installed at document start in every top document (never in frames):
// window.__DESK__.invoke(command, args = {}) -> Promise, resolved or rejected with the JSON value
// of the answer; window.__DESK__.add_handler(fn) -> handler id and remove_handler(id) for
// events: each delivered event calls fn({event, id, payload}); window.__DESK__.listen(event, fn)
// -> Promise of an unlisten function: a handler registered with the framework's
// "plugin:event|listen" command, called with each event's payload.
//
// How a call travels: the page's script dispatches a DOM event with the call on its window; a
// script of our isolated world, running in the top frame only, picks it up, stamps it with
// location.origin and location.href and posts it to the message handler, which is registered in
// that isolated world only. Scripts of the page's own world, and every frame, see no handler at
// all: a cross-origin frame can neither post nor dispatch events on the top window, so it cannot
// reach native code or borrow the top document's origin. Answers come back as the message's
// reply and are handed to the page's world as another DOM event.
//
// Every hop carries one string, never an object (WebKit copies objects member by member between
// worlds and processes). The page's event: "{id}\n{args JSON}\n{command}". The message: the
// stamp ["{origin}","{url}"] as one line of JSON, a line break and the page's text, so the page's
// part can never reach into the stamp. The reply: '+' (resolved) or '-' (rejected) and the JSON
// answer; the page's world gets "{id}\n" and the reply.
class page_bridge {
public:
    using call_handler = std::move_only_function<void(page_call, page_answer)>;

    // Installs the scripts and the handler on the web view's user content manager, which must be
    // the view's own (the message signal does not say which view sent a message). Main thread;
    // before the first page load that should see the bridge. A malformed call (not our envelope)
    // is rejected without reaching on_call.
    [[nodiscard]] static result<std::unique_ptr<page_bridge>>
    install(WebKitWebView* view, dispatcher main, call_handler on_call);
    ~page_bridge();
    page_bridge(const page_bridge&) = delete;
    page_bridge& operator=(const page_bridge&) = delete;

    // Calls the handlers handler_ids of the current top document with the event; payload_json is
    // parsed there. Data travels as arguments of a fixed function, never as script text. Fire and
    // forget: a page without those handlers ignores it. Main thread.
    void deliver_event(std::string_view event, std::string_view payload_json,
                       std::span<const std::uint64_t> handler_ids);

private:
    page_bridge(WebKitWebView* view, dispatcher main, call_handler on_call);
    gboolean did_receive(JSCValue* message, WebKitScriptMessageReply* reply);

    gobject_ptr<WebKitWebView> m_view;
    gobject_ptr<WebKitUserContentManager> m_content;
    dispatcher m_main;
    call_handler m_on_call;
    signal_connection m_message;
    WebKitUserScript* m_scripts[2] = {}; // ours to remove again
};

} // namespace desk::gtk
