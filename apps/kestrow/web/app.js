// Stand-in for the Quorin Kestrow web application: shows what the desktop program gives the
// page and lets a person try its commands and see its events. No network requests.
"use strict";

const desk = window.__DESK__;
const startup = window.__QUORIN_DESKTOP__;
const log = document.getElementById("log");

function note(text, kind) {
  const item = document.createElement("li");
  item.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
  if (kind) item.className = kind;
  log.prepend(item);
}

function showStartup() {
  const list = document.getElementById("startup");
  if (!startup) {
    document.getElementById("no-shell").hidden = false;
    return;
  }
  const rows = [
    ["product", startup.product],
    ["app version", startup.app],
    ["web version", startup.version],
    ["api", startup.api],
    ["sign-in", startup.auth],
    ["shell level", startup.shell],
  ];
  for (const [name, value] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = name;
    const dd = document.createElement("dd");
    dd.textContent = String(value);
    list.append(dt, dd);
  }
}

const value = (id) => document.getElementById(id).value;
const checked = (id) => document.getElementById(id).checked;

const commandArgs = {
  notify: () => ({ title: value("n-title"), body: value("n-body"), url: value("n-url") || null }),
  set_badge: () => ({ count: Number.parseInt(value("badge"), 10) || 0 }),
  open_external: () => ({ url: value("ext-url") }),
  autostart_set: () => ({ on: checked("autostart-on") }),
  auth_begin: () => ({ again: checked("again") }),
  auth_set_token: () => ({ token: value("token") || null }),
};

async function run(command) {
  if (!desk) {
    note(`${command}: not inside the desktop program`, "error");
    return;
  }
  const args = commandArgs[command] ? commandArgs[command]() : {};
  try {
    const reply = await desk.invoke(command, args);
    note(`${command} → ${JSON.stringify(reply)}`);
  } catch (error) {
    note(`${command} ✗ ${JSON.stringify(error)}`, "error");
  }
}

function setRoute(path) {
  document.getElementById("route").textContent = path;
}

async function listen() {
  if (!desk || !desk.listen) return;
  const events = [
    "quorin://open",
    "quorin://notification-clicked",
    "quorin://signed-in",
    "quorin://sign-in-failed",
    "quorin://bundle-ready",
    "quorin://app-update-ready",
  ];
  for (const name of events) {
    await desk.listen(name, (payload) => {
      note(`${name} ${JSON.stringify(payload)}`);
      if (name === "quorin://open") setRoute(payload.path);
      if (name === "quorin://signed-in") setRoute(payload.to);
    });
  }
}

function prepareDownload() {
  const link = document.getElementById("download");
  const text = `Quorin Kestrow notes\nsaved ${new Date().toISOString()}\n`;
  link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
}

for (const button of document.querySelectorAll("button[data-cmd]")) {
  button.addEventListener("click", () => run(button.dataset.cmd));
}
showStartup();
prepareDownload();
listen().catch((error) => note(`listen ✗ ${JSON.stringify(error)}`, "error"));
