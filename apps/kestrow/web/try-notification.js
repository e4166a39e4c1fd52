// Try the notification plug-in by hand: the page's Notification object (which the desktop
// program replaces) and the plug-in's own commands, each with the arguments taken from the
// fields of the section. From the console: tryNotification.invoke("get_active"),
// tryNotification.show({ title: "Hello" }).
"use strict";

(() => {
  const section = document.getElementById("try-notification");
  const desk = window.__DESK__;
  if (!section) return;

  section.innerHTML = `
    <h2>Notification plug-in</h2>
    <div class="grid">
      <fieldset>
        <legend>The page's Notification object</legend>
        <label>Title <input id="tn-title" value="Cycle 12 starts tomorrow"></label>
        <label>Body <input id="tn-body" value="Three issues are still open."></label>
        <label>Icon <input id="tn-icon" value="dialog-information"></label>
        <label>Tag <input id="tn-tag" value=""></label>
        <button data-try="page-new">new Notification</button>
        <button data-try="page-close">close() the last</button>
        <button data-try="page-permission">Notification.permission</button>
        <button data-try="page-request">Notification.requestPermission()</button>
      </fieldset>
      <fieldset>
        <legend>Commands</legend>
        <label>Ids <input id="tn-ids" value="" placeholder="1, 2"></label>
        <label>Action type <input id="tn-type" value="triage"></label>
        <label>Channel <input id="tn-channel" value="mentions"></label>
        <span id="tn-commands"></span>
      </fieldset>
    </div>
    <ol id="tn-log" class="log"></ol>`;

  const log = document.getElementById("tn-log");
  const field = (id) => document.getElementById(id).value;
  const note = (text, kind) => {
    const item = document.createElement("li");
    item.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
    if (kind) item.className = kind;
    log.prepend(item);
  };
  const ids = () => field("tn-ids").split(",").map((id) => id.trim()).filter((id) => id !== "")
    .map(Number);
  const notification = () => ({
    title: field("tn-title"),
    body: field("tn-body"),
    icon: field("tn-icon") || null,
    tag: field("tn-tag") || null,
  });

  // The arguments each command takes here; the others take none.
  const argsOf = {
    notify: notification,
    show: () => ({ ...notification(), action_type: field("tn-type") || null }),
    batch: () => ({ notifications: [notification(), { ...notification(), title: "Second" }] }),
    remove_active: () => ({ ids: ids().length > 0 ? ids() : null }),
    cancel: () => ({ ids: ids() }),
    register_action_types: () => ({
      types: [{ id: field("tn-type"), actions: [
        { id: "assign", title: "Assign to me" }, { id: "snooze", title: "Snooze" }] }],
    }),
    create_channel: () => ({ id: field("tn-channel"), name: "Mentions", description: null }),
    delete_channel: () => ({ id: field("tn-channel") }),
  };
  const commands = [
    "notify", "show", "batch", "is_permission_granted", "permission_state", "request_permission",
    "check_permissions", "get_active", "get_pending", "remove_active", "cancel",
    "register_action_types", "create_channel", "delete_channel", "list_channels",
    "register_listener", "remove_listener",
  ];

  const invoke = async (command, args = argsOf[command] ? argsOf[command]() : {}) => {
    if (!desk) throw new Error("not inside the desktop program");
    return desk.invoke(`plugin:notification|${command}`, args);
  };
  const run = async (command, args) => {
    try {
      note(`${command} → ${JSON.stringify(await invoke(command, args))}`);
    } catch (error) {
      note(`${command} ✗ ${JSON.stringify(error)}`, "error");
    }
  };

  // The listener commands register one handler per event, which writes what arrives.
  const handlers = {};
  argsOf.register_listener = () => {
    const event = handlers.action === undefined ? "action" : "closed";
    handlers[event] = desk.add_handler((delivery) =>
      note(`${event} ${JSON.stringify(delivery.payload)}`));
    return { event, handler: handlers[event] };
  };
  argsOf.remove_listener = () => {
    const event = handlers.closed !== undefined ? "closed" : "action";
    const handler = handlers[event] ?? 0;
    delete handlers[event];
    return { event, handler };
  };

  const holder = document.getElementById("tn-commands");
  for (const command of commands) {
    const button = document.createElement("button");
    button.textContent = command;
    button.addEventListener("click", () => run(command));
    holder.append(button, " ");
  }

  let last = null;
  const pageActions = {
    "page-new": () => {
      const n = new Notification(field("tn-title"), {
        body: field("tn-body"), icon: field("tn-icon"), tag: field("tn-tag") || undefined });
      for (const type of ["show", "error", "click", "close"])
        n.addEventListener(type, () => note(`Notification "${n.title}": ${type}`));
      last = n;
    },
    "page-close": () => (last ? last.close() : note("no Notification yet", "error")),
    "page-permission": () => note(`Notification.permission → ${Notification.permission}`),
    "page-request": () => Notification.requestPermission((permission) =>
      note(`requestPermission callback → ${permission}`))
      .then((permission) => note(`requestPermission → ${permission}`)),
  };
  for (const button of section.querySelectorAll("button[data-try]"))
    button.addEventListener("click", () => pageActions[button.dataset.try]());

  window.tryNotification = Object.freeze({
    invoke,
    show: (options) => invoke("show", options),
    commands: Object.freeze([...commands]),
  });
})();
