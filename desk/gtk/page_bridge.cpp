#include "desk/gtk/page_bridge.hpp"

#include "desk/util/json.hpp"

#include <charconv>
#include <optional>

namespace desk::gtk {

namespace {

constexpr const char* handler_name = "desk";
// Only our own scripts run in this world; the handler exists nowhere else.
constexpr const char* bridge_world = "desk-bridge";
constexpr const char* dropped_answer = R"("the call was dropped without an answer")";
constexpr const char* malformed_call = R"("malformed page call")";

// The page's world. DOM events are the only link to the isolated world; the reply carries the
// answer as JSON text, parsed here with the page's own JSON.
constexpr const char* page_script = R"js((() => {
  'use strict';
  const pending = new Map();
  const handlers = new Map();
  let last_call = 0;
  let last_handler = 0;
  // A reply is the call's id, a line break, '+' (resolve) or '-' (reject) and the JSON answer.
  window.addEventListener('__desk_reply', (event) => {
    const reply = event.detail;
    if (typeof reply !== 'string') return;
    const cut = reply.indexOf('\n');
    const id = Number(reply.slice(0, cut));
    const call = pending.get(id);
    if (call === undefined) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(reply.slice(cut + 2));
    } catch (error) {
      call.reject(String(error));
      return;
    }
    (reply[cut + 1] === '+' ? call.resolve : call.reject)(value);
  });
  window.addEventListener('__desk_event', (event) => {
    const delivery = event.detail;
    if (delivery === null || typeof delivery !== 'object' || !Array.isArray(delivery.ids)) return;
    let payload;
    try {
      payload = JSON.parse(delivery.payload);
    } catch (error) {
      return;
    }
    for (const id of delivery.ids) {
      const handler = handlers.get(id);
      if (handler === undefined) continue;
      try {
        handler({ event: delivery.event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  });
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    let text;
    try {
      text = JSON.stringify(args);
    } catch (error) {
      reject(String(error));
      return;
    }
    const id = ++last_call;
    pending.set(id, { resolve, reject });
    // The call travels as one string: id, arguments, command, separated by line breaks (only the
    // command may hold more). A command that is no string leaves its part out, which makes the
    // call malformed.
    const call = typeof command === 'string' ? `${id}\n${text}\n${command}` : `${id}\n${text}`;
    window.dispatchEvent(new CustomEvent('__desk_call', { detail: call }));
  });
  const add_handler = (handler) => {
    if (typeof handler !== 'function') throw new TypeError('an event handler must be a function');
    const id = ++last_handler;
    handlers.set(id, handler);
    return id;
  };
  const remove_handler = (id) => handlers.delete(id);
  // Registers with the framework's event commands; the handler gets each event's payload. The
  // promise gives the function that ends the listening.
  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('an event handler must be a function');
    const id = add_handler((delivery) => handler(delivery.payload));
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      remove_handler(id);
      throw error;
    }
    return () => {
      remove_handler(id);
      return invoke('plugin:event|unlisten', { event, handler: id });
    };
  };
  Object.defineProperty(window, '__DESK__', {
    value: Object.freeze({ invoke, add_handler, remove_handler, listen }),
  });
})();)js";

// The isolated world of the top frame: stamps each call with the document's own location, which
// the page's world cannot redefine for this world. The stamp goes first, as one line of JSON that
// this world writes (JSON.stringify escapes every line break), so nothing the page puts in its
// part of the call can change it. Only strings cross: WebKit copies an object in an event's
// detail, a message or a reply member by member, which cost as much as the rest of the trip.
constexpr const char* bridge_script = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.desk;
  const answer = (reply) =>
    window.dispatchEvent(new CustomEvent('__desk_reply', { detail: reply }));
  window.addEventListener('__desk_call', (event) => {
    const call = event.detail;
    if (typeof call !== 'string') return;
    const id = call.slice(0, call.indexOf('\n'));
    const stamp = JSON.stringify([window.location.origin, window.location.href]);
    handler.postMessage(`${stamp}\n${call}`)
      .then((reply) => answer(`${id}\n${reply}`),
            (error) => answer(`${id}\n-${JSON.stringify(String(error))}`));
  });
})();)js";

// Runs in the isolated world with the string arguments event, payload and ids (a JSON array).
constexpr const char* deliver_body = "window.dispatchEvent(new CustomEvent('__desk_event',"
                                     " { detail: { event, payload, ids: JSON.parse(ids) } }));";

// The next line of `rest` (without its line break), or none when no line break follows.
std::optional<std::string_view> take_line(std::string_view& rest) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    auto line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

// A call id as the page writes it: a decimal integer from 1 to 2^53 - 1, the largest that its
// numbers count exactly.
std::optional<std::uint64_t> read_id(std::string_view text) {
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || text.starts_with('0') ||
        id > 9007199254740991ULL)
        return std::nullopt;
    return id;
}

// The message of one call, as the isolated world posts it: the stamp [origin, url] as JSON, then
// the page's part: id, arguments (a JSON object) and command, one line each, the command taking
// the rest of the text.
std::optional<page_call> read_call(std::string_view message) {
    auto stamp_line = take_line(message);
    auto id_line = take_line(message);
    auto args_line = take_line(message);
    if (!stamp_line || !id_line || !args_line)
        return std::nullopt;
    auto stamp = util::json::parse(*stamp_line);
    auto id = read_id(*id_line);
    if (!stamp || !id || !stamp->is_array() || stamp->size() != 2 || !(*stamp)[0].is_string() ||
        !(*stamp)[1].is_string())
        return std::nullopt;
    auto args = util::json::parse(*args_line);
    if (!args || !args->is_object())
        return std::nullopt;
    return page_call{*id, std::string(message), std::move(*args),
                     std::move((*stamp)[0].get_ref<std::string&>()),
                     std::move((*stamp)[1].get_ref<std::string&>())};
}

WebKitUserScript* add_script(WebKitUserContentManager* content, const char* source,
                             const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    return script;
}

} // namespace

page_answer::page_answer(dispatcher main, reply_ptr reply, gobject_ptr<JSCContext> context)
    : m_main(std::move(main))
    , m_reply(std::move(reply))
    , m_context(std::move(context)) {}

page_answer::page_answer(page_answer&& other) noexcept
    : m_main(other.m_main)
    , m_reply(std::move(other.m_reply))
    , m_context(std::move(other.m_context)) {}

page_answer::~page_answer() {
    if (m_reply)
        settle(false, dropped_answer);
}

void page_answer::resolve(std::string_view json) {
    settle(true, json);
}

void page_answer::reject(std::string_view json) {
    settle(false, json);
}

void page_answer::settle(bool ok, std::string_view json) {
    if (!m_reply)
        return;
    // WebKit objects may only be touched, and released, on the main thread. When a posted answer
    // is refused (the loop is over) it dies on this thread: its reply is then leaked, not freed.
    struct pending {
        dispatcher main;
        reply_ptr reply;
        gobject_ptr<JSCContext> context;
        pending(dispatcher main, reply_ptr reply, gobject_ptr<JSCContext> context)
            : main(std::move(main))
            , reply(std::move(reply))
            , context(std::move(context)) {}
        pending(pending&&) = default;
        ~pending() {
            // A moved-from pending owns nothing, its dispatcher included.
            if ((reply || context) && !main.on_main_thread()) {
                (void)reply.release();
                (void)context.release();
            }
        }
    };
    // The reply is one string, '+' or '-' and the JSON: the isolated world passes it on as it is,
    // and only the page's world parses the JSON.
    std::string reply;
    reply.reserve(json.size() + 1);
    reply += ok ? '+' : '-';
    reply += json;
    auto send = [reply = std::move(reply),
                 p = pending(m_main, std::move(m_reply), std::move(m_context))]() {
        GBytes* bytes = g_bytes_new(reply.data(), reply.size());
        auto value =
            gobject_ptr<JSCValue>::adopt(jsc_value_new_string_from_bytes(p.context.get(), bytes));
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(p.reply.get(), value.get());
    };
    if (m_main.on_main_thread())
        send();
    else
        m_main.post(std::move(send));
}

page_bridge::page_bridge(WebKitWebView* view, dispatcher main, call_handler on_call)
    : m_view(gobject_ptr<WebKitWebView>::add_ref(view))
    , m_content(gobject_ptr<WebKitUserContentManager>::add_ref(
          webkit_web_view_get_user_content_manager(view)))
    , m_main(std::move(main))
    , m_on_call(std::move(on_call)) {}

page_bridge::~page_bridge() {
    m_message.disconnect();
    for (WebKitUserScript* script : m_scripts) {
        if (script) {
            webkit_user_content_manager_remove_script(m_content.get(), script);
            webkit_user_script_unref(script);
        }
    }
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        m_content.get(), handler_name, bridge_world);
}

result<std::unique_ptr<page_bridge>> page_bridge::install(WebKitWebView* view, dispatcher main,
                                                          call_handler on_call) {
    std::unique_ptr<page_bridge> bridge(new page_bridge(view, std::move(main), std::move(on_call)));
    WebKitUserContentManager* content = bridge->m_content.get();
    // Connect before registering, so no message can arrive unheard.
    bridge->m_message =
        connect_scoped<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
            content, "script-message-with-reply-received::desk",
            [self = bridge.get()](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply) {
                return self->did_receive(message, reply);
            });
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler_name, bridge_world))
        return fail("a page bridge is already installed on this web view");
    bridge->m_scripts[0] = add_script(content, bridge_script, bridge_world);
    bridge->m_scripts[1] = add_script(content, page_script, nullptr);
    return bridge;
}

gboolean page_bridge::did_receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    page_answer answer(m_main, page_answer::reply_ptr(webkit_script_message_reply_ref(reply)),
                       gobject_ptr<JSCContext>::add_ref(jsc_value_get_context(message)));
    std::optional<page_call> call;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        call = read_call(text);
        g_free(text);
    }
    if (!call) {
        answer.reject(malformed_call);
        return TRUE;
    }
    m_on_call(std::move(*call), std::move(answer));
    return TRUE;
}

void page_bridge::deliver_event(std::string_view event, std::string_view payload_json,
                                std::span<const std::uint64_t> handler_ids) {
    // WebKit converts no array argument to JavaScript, so the ids travel as JSON text.
    std::string ids = "[";
    for (std::uint64_t id : handler_ids) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(id);
    }
    ids += ']';
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event",
                          g_variant_new_take_string(g_strndup(event.data(), event.size())));
    g_variant_builder_add(
        &arguments, "{sv}", "payload",
        g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size())));
    g_variant_builder_add(&arguments, "{sv}", "ids", g_variant_new_string(ids.c_str()));
    webkit_web_view_call_async_javascript_function(m_view.get(), deliver_body, -1,
                                                   g_variant_builder_end(&arguments), bridge_world,
                                                   nullptr, nullptr, nullptr, nullptr);
}

} // namespace desk::gtk
