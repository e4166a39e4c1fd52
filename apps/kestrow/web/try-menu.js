// Lets a person try the framework's menu, image, tray and resources commands from the page:
// buttons in the "Menus and tray" card, and window.tryMenu in the developer console, e.g.
//   await tryMenu.menu("new", { kind: "item", id: "hello", text: "Hello" })
//   await tryMenu.close(rid)
// Clicks on page-made menu items arrive as "menu://click" events and are written to the log.
"use strict";

(() => {
  const desk = window.__DESK__;
  const say = (text, kind) =>
    typeof note === "function" ? note(text, kind) : console.log(text); // app.js's log
  if (!desk) return;

  const call = (group, command, args = {}) => desk.invoke(`plugin:${group}|${command}`, args);
  const api = {
    call,
    menu: (command, args) => call("menu", command, args),
    image: (command, args) => call("image", command, args),
    tray: (command, args) => call("tray", command, args),
    close: (rid) => call("resources", "close", { rid }),
  };
  window.tryMenu = api;

  desk.listen("menu://click", (payload) => say(`menu://click ${JSON.stringify(payload)}`));

  // A 16 x 16 icon: the page's accent colour with a light square in the middle.
  async function makeIcon() {
    const rgba = [];
    for (let y = 0; y < 16; y += 1)
      for (let x = 0; x < 16; x += 1) {
        const inner = x >= 5 && x < 11 && y >= 5 && y < 11;
        rgba.push(...(inner ? [255, 255, 255, 255] : [0x3b, 0x5b, 0xdb, 255]));
      }
    return (await api.image("new", { rgba, width: 16, height: 16 })).rid;
  }

  const item = async (id, text, extra = {}) =>
    (await api.menu("new", { kind: "item", id, text, ...extra })).rid;

  async function makeMenu() {
    const icon = await makeIcon();
    const file = await api.menu("new", {
      kind: "submenu",
      text: "Try",
      items: [
        await item("hello", "Say Hello", { accelerator: "CmdOrCtrl+Shift+H" }),
        (await api.menu("new", { kind: "check", id: "check", text: "A Check Item" })).rid,
        (await api.menu("new", { kind: "icon", id: "icon", text: "With an Icon", icon })).rid,
        (await api.menu("new", { kind: "predefined", item: "separator" })).rid,
        (await api.menu("new", { kind: "predefined", item: "close_window" })).rid,
      ],
    });
    return (await api.menu("new", { kind: "menu", items: [file.rid] })).rid;
  }

  let barMenu = null;
  let trayRid = null;
  const actions = {
    async "menu-bar"() {
      if (barMenu) await api.close(barMenu);
      barMenu = await makeMenu();
      return api.menu("set_as_window_menu", { rid: barMenu });
    },
    async "menu-default"() {
      if (barMenu) await api.close(barMenu);
      barMenu = (await api.menu("create_default")).rid;
      return api.menu("set_as_app_menu", { rid: barMenu });
    },
    async "menu-restore"() {
      if (!barMenu) return null;
      const closed = await api.close(barMenu);
      barMenu = null;
      return closed;
    },
    async "menu-popup"() {
      return api.menu("popup", { rid: await makeMenu() });
    },
    async "tray-new"() {
      if (trayRid) await api.close(trayRid);
      const made = await api.tray("new", {
        icon: await makeIcon(),
        menu: await makeMenu(),
        title: "Quorin Kestrow",
        tooltip: "Tried from the page",
      });
      trayRid = made.rid;
      return made;
    },
    async "tray-remove"() {
      if (!trayRid) return null;
      const closed = await api.close(trayRid);
      trayRid = null;
      return closed;
    },
  };

  for (const button of document.querySelectorAll("[data-try-menu]")) {
    const name = button.dataset.tryMenu;
    button.addEventListener("click", async () => {
      try {
        say(`${name} → ${JSON.stringify(await actions[name]())}`);
      } catch (error) {
        say(`${name} ✗ ${typeof error === "string" ? error : JSON.stringify(error)}`, "error");
      }
    });
  }
})();
