/*
 * Builds the JavaScript that stands in for window.Notification, splicing the app's origin as a
 * JSON string between a fixed head and body. In the page, each new Notification first waits for
 * listen(), which registers the "action" and "closed" listeners once per document, and only then
 * invokes notify; success fires "show", failure drops the object and fires "error". Desktop
 * reports come back through deliver(), which finds the object by its id in the shared `open` map.
 * close() chains on the same `#shown` promise, so it never asks the desktop to remove a
 * notification before notify has settled.
 */
#include "desk/core/app_protocol.hpp"
#include "desk/core/json.hpp"
#include "desk/core/notification.hpp"

namespace desk {
namespace {

// Runs in the page's world after the page bridge's script, which defines window.__DESK__. The
// replacement keeps the standard object's shape for what a desktop can do: "granted" without
// asking, requestPermission() with its promise and its older callback, new Notification(title,
// {body, icon, tag, data}) shown through the plug-in's notify command, close(), the events
// "show", "error", "click" and "close" with their on* properties. Ids are picked here, so that a
// click or close that the desktop reports finds its object even before notify has answered.
constexpr std::string_view script_head = "(() => {\n  'use strict';\n  const origin = ";
// The head ends with "const origin = " and this body begins with ";", so the origin literal
// completes that statement. deliver() drops reports for ids not in `open`; a "closed" report
// forgets the object and fires close, an "action" report fires click only when its action is
// "tap". The tag loop only forgets older objects of that tag and fires nothing on them. close()
// asks remove_active only when notify succeeded, and its errors are swallowed. A failed listener
// registration rejects `listening`, so that notify is skipped and "error" fires.
constexpr std::string_view script_body = R"js(;
  const desk = window.__DESK__;
  if (window.location.origin !== origin || desk === undefined) return;
  const command = (name) => 'plugin:notification|' + name;
  // The notifications of this document that the desktop may still report, by id.
  const open = new Map();
  let listening = null;
  const deliver = (type) => (delivery) => {
    const payload = delivery.payload;
    const id = payload && payload.notification ? payload.notification.id : undefined;
    const target = open.get(id);
    if (target === undefined) return;
    if (type === 'close') open.delete(id);
    else if (payload.action !== 'tap') return;
    target.dispatchEvent(new Event(type));
  };
  // Once per document, before the first notification is shown: the listeners go with the page.
  const listen = () => {
    if (listening === null) {
      const register = (event, type) => desk.invoke(command('register_listener'),
                                                    { event, handler: desk.add_handler(deliver(type)) });
      listening = Promise.all([register('action', 'click'), register('closed', 'close')]);
    }
    return listening;
  };
  const text = (value) => (value === undefined || value === null ? '' : String(value));
  const types = ['click', 'close', 'show', 'error'];

  class Notification extends EventTarget {
    #id = crypto.getRandomValues(new Int32Array(1))[0];
    #title; #body; #icon; #tag; #data; #shown;
    #handlers = new Map();

    constructor(title, options = {}) {
      super();
      if (arguments.length === 0)
        throw new TypeError("Failed to construct 'Notification': 1 argument required.");
      options = options ?? {};
      this.#title = String(title);
      this.#body = text(options.body);
      this.#icon = text(options.icon);
      this.#tag = text(options.tag);
      this.#data = options.data === undefined ? null : options.data;
      for (const type of types) {
        this.addEventListener(type, (event) => {
          const handler = this.#handlers.get(type);
          if (typeof handler === 'function') handler.call(this, event);
        });
      }
      // The desktop replaces a notification of the same tag without reporting a close.
      if (this.#tag !== '') {
        for (const [id, other] of open) if (other.tag === this.#tag) open.delete(id);
      }
      open.set(this.#id, this);
      const args = { id: this.#id, title: this.#title, body: this.#body,
                     icon: this.#icon || null, tag: this.#tag || null };
      this.#shown = listen().then(() => desk.invoke(command('notify'), args)).then(
        () => { this.dispatchEvent(new Event('show')); return true; },
        () => { open.delete(this.#id); this.dispatchEvent(new Event('error')); return false; });
    }

    static get permission() { return 'granted'; }

    static requestPermission(callback) {
      return desk.invoke(command('request_permission'), {}).then((permission) => {
        if (typeof callback === 'function') callback(permission);
        return permission;
      });
    }

    get title() { return this.#title; }
    get body() { return this.#body; }
    get icon() { return this.#icon; }
    get tag() { return this.#tag; }
    get data() { return this.#data; }

    get onclick() { return this.#handler('click'); }
    set onclick(handler) { this.#set_handler('click', handler); }
    get onclose() { return this.#handler('close'); }
    set onclose(handler) { this.#set_handler('close', handler); }
    get onshow() { return this.#handler('show'); }
    set onshow(handler) { this.#set_handler('show', handler); }
    get onerror() { return this.#handler('error'); }
    set onerror(handler) { this.#set_handler('error', handler); }

    close() {
      this.#shown.then((shown) => shown
        ? desk.invoke(command('remove_active'), { ids: [this.#id] }) : undefined).catch(() => {});
    }

    #handler(type) { return this.#handlers.get(type) ?? null; }
    #set_handler(type, handler) {
      this.#handlers.set(type, typeof handler === 'function' ? handler : null);
    }
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
)js";

} // namespace

// Returns a fresh string on each call, made of the head, the origin and the body.
std::string notification_plugin::page_script() {
    std::string script(script_head);
    // dump() writes the origin as a quoted JSON string, which is also a JavaScript string literal,
    // with quotes and backslashes escaped; the script then compares it with
    // window.location.origin.
    script += desk::json(app_origin).dump();
    script += script_body;
    return script;
}

} // namespace desk
