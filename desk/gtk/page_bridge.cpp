#include "desk/gtk/page_bridge.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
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
  window.addEventListener('__desk_reply', (event) => {
    const reply = event.detail;
    if (reply === null || typeof reply !== 'object') return;
    const call = pending.get(reply.id);
    if (call === undefined) return;
    pending.delete(reply.id);
    let value;
    try {
      value = JSON.parse(reply.json);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    (reply.ok === true ? call.resolve : call.reject)(value);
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
    window.dispatchEvent(new CustomEvent('__desk_call', { detail: { id, cmd: command, args: text } }));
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
// the page's world cannot redefine for this world.
constexpr const char* bridge_script = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.desk;
  const answer = (id, ok, json) =>
    window.dispatchEvent(new CustomEvent('__desk_reply', { detail: { id, ok, json } }));
  window.addEventListener('__desk_call', (event) => {
    const call = event.detail;
    if (call === null || typeof call !== 'object') return;
    const id = call.id;
    handler.postMessage({ id, cmd: call.cmd, args: call.args,
                          origin: window.location.origin, url: window.location.href })
      .then((reply) => answer(id, reply.ok === true, reply.json),
            (error) => answer(id, false, JSON.stringify(String(error))));
  });
})();)js";

// Runs in the isolated world with the string arguments event, payload and ids (a JSON array).
constexpr const char* deliver_body = "window.dispatchEvent(new CustomEvent('__desk_event',"
                                     " { detail: { event, payload, ids: JSON.parse(ids) } }));";

std::optional<std::string> string_member(JSCValue* object, const char* name) {
    auto value = gobject_ptr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    char* text = jsc_value_to_string(value.get());
    std::string out(text);
    g_free(text);
    return out;
}

std::optional<std::uint64_t> id_member(JSCValue* object) {
    auto value = gobject_ptr<JSCValue>::adopt(jsc_value_object_get_property(object, "id"));
    if (!value || !jsc_value_is_number(value.get()))
        return std::nullopt;
    double number = jsc_value_to_double(value.get());
    if (!(number >= 1 && number <= 9007199254740991.0) || std::floor(number) != number)
        return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

bool is_json_object(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

std::optional<page_call> read_call(JSCValue* message) {
    if (!jsc_value_is_object(message))
        return std::nullopt;
    auto id = id_member(message);
    auto command = string_member(message, "cmd");
    auto args = string_member(message, "args");
    auto origin = string_member(message, "origin");
    auto url = string_member(message, "url");
    if (!id || !command || !args || !origin || !url || !is_json_object(*args))
        return std::nullopt;
    return page_call{*id, std::move(*command), std::move(*args), std::move(*origin),
                     std::move(*url)};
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
    auto send = [ok, json = std::string(json),
                 p = pending(m_main, std::move(m_reply), std::move(m_context))]() {
        // The reply is an object {ok, json}: the isolated world passes it on as it is, and only
        // the page's world parses the JSON.
        JSCContext* context = p.context.get();
        auto value = gobject_ptr<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
        auto flag = gobject_ptr<JSCValue>::adopt(jsc_value_new_boolean(context, ok));
        GBytes* bytes = g_bytes_new(json.data(), json.size());
        auto text = gobject_ptr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes));
        g_bytes_unref(bytes);
        jsc_value_object_set_property(value.get(), "ok", flag.get());
        jsc_value_object_set_property(value.get(), "json", text.get());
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
    auto call = read_call(message);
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
