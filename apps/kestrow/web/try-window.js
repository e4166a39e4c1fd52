// Lets a person try the framework's window, webview and path commands from the page: pick a
// command, edit its arguments (JSON), run it and read the answer. From the developer console:
//   await tryWindow.window.inner_size()
//   await tryWindow.path.resolve_directory({ directory: "app_data", path: "web" })
"use strict";

(() => {
  const desk = window.__DESK__;
  const groups = {
    window: [
      "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor", "title",
      "theme", "cursor_position", "current_monitor", "primary_monitor", "available_monitors",
      "monitor_from_point", "get_all_windows", "internal_toggle_maximize", "is_always_on_top",
      "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
      "is_visible", "activity_name", "scene_identifier",
    ],
    webview: ["get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"],
    path: [
      "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory",
    ],
  };
  // Arguments to start from; the others take none (or an optional `label`).
  const examples = {
    "window|monitor_from_point": { x: 0, y: 0 },
    "path|basename": { path: "/home/user/notes.txt", ext: ".txt" },
    "path|dirname": { path: "/home/user/notes.txt" },
    "path|extname": { path: "archive.tar.gz" },
    "path|is_absolute": { path: "relative/path" },
    "path|normalize": { path: "/a/./b/../c/" },
    "path|join": { paths: ["a", "b", "../c.txt"] },
    "path|resolve": { paths: ["data", "file.json"] },
    "path|resolve_directory": { directory: "app_data", path: null },
  };

  const call = (group, command, args = {}) => {
    if (!desk) return Promise.reject("not inside the desktop program");
    return desk.invoke(`plugin:${group}|${command}`, args);
  };

  // tryWindow.<group>.<command>(args) for the console.
  const api = {};
  for (const [group, commands] of Object.entries(groups)) {
    api[group] = {};
    for (const command of commands) api[group][command] = (args) => call(group, command, args);
  }
  window.tryWindow = Object.freeze(api);

  const section = document.getElementById("try-window");
  if (!section) return;
  const make = (tag, properties = {}) => Object.assign(document.createElement(tag), properties);

  const pick = make("select", { id: "try-window-command" });
  for (const [group, commands] of Object.entries(groups)) {
    const options = make("optgroup", { label: group });
    for (const command of commands) options.append(make("option", { value: `${group}|${command}`, textContent: command }));
    pick.append(options);
  }
  const args = make("input", { id: "try-window-args", value: "{}", spellcheck: false });
  const run = make("button", { id: "try-window-run", textContent: "run" });
  const answer = make("pre", { id: "try-window-answer", className: "log" });

  pick.addEventListener("change", () => {
    args.value = JSON.stringify(examples[pick.value] ?? {});
  });
  run.addEventListener("click", async () => {
    const [group, command] = pick.value.split("|");
    let parsed;
    try {
      parsed = JSON.parse(args.value || "{}");
    } catch (error) {
      answer.textContent = `arguments are not JSON: ${error.message}`;
      return;
    }
    try {
      answer.textContent = `${command} → ${JSON.stringify(await call(group, command, parsed), null, 2)}`;
    } catch (error) {
      answer.textContent = `${command} ✗ ${JSON.stringify(error)}`;
    }
  });

  const row = make("fieldset");
  row.append(make("legend", { textContent: "command and arguments (JSON)" }), pick, args, run);
  section.append(row, answer);
})();
