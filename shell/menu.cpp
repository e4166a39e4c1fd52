/*
 * Builds the shell's menu bar and carries out the shell's own menu items when the framework
 * reports a menu event. build creates the item handles first, assembles the five submenus around
 * them, and registers MenuState only after the whole bar exists, so a failed build leaves nothing
 * registered. Submenus with several fallible items gather their entries through add, which records
 * the first error, and make_submenu turns that error into the submenu's failure. on_event reaches
 * the same handles through the registry to move the zoom index and to set the check marks, which
 * are shared with other modules.
 */
#include "shell/menu.hpp"

#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/app_update.hpp"
#include "shell/config.hpp"
#include "shell/links.hpp"
#include "shell/updates.hpp"

#include <algorithm>

namespace quorin_shell::menu {

namespace {

using desk::predefined_item;
using desk::predefined_menu_item;

// Where "zoom-reset" goes, and where every run starts.
constexpr unsigned actual_size = 4;

// The ellipsis after "Check for Updates" and "Settings": one character, U+2026.
constexpr std::string_view ellipsis = "\u2026";

// Adds the created entry to `out`, or keeps the first error.
template <class Entry>
void add(std::vector<desk::menu_entry>& out, std::optional<desk::error>& failure,
         desk::result<Entry> made) {
    // A failed entry is skipped while later entries are still added, so the error only surfaces
    // when make_submenu checks `failure`.
    if (!made) {
        // Later errors are dropped, so the failure reported is always the first one.
        if (!failure)
            failure = std::move(made.error());
        return;
    }
    out.emplace_back(std::move(*made));
}

// Predefined items come back directly, not as a result, so they go straight into entry lists;
// `text` is none unless a caller names a label, as "Zoom" or "Hide " + name do.
predefined_menu_item standard(predefined_item kind, std::optional<std::string> text = {}) {
    return predefined_menu_item::create(kind, std::move(text));
}

// The entries gathered so far are discarded when any of them failed, so a submenu is never created
// with an item missing.
desk::result<desk::submenu> make_submenu(std::string title, std::vector<desk::menu_entry> entries,
                                         std::optional<desk::error> failure) {
    if (failure)
        return std::unexpected(std::move(*failure));
    return desk::submenu::create(std::move(title), true, std::move(entries));
}

// Only "Paste and Match Style" can fail here. The predefined items are placed around it, so the
// order is undo, redo, separator, cut, copy, paste, paste-plain, select all.
desk::result<desk::submenu> edit_menu() {
    std::vector<desk::menu_entry> entries{
        standard(predefined_item::undo),   standard(predefined_item::redo),
        predefined_menu_item::separator(), standard(predefined_item::cut),
        standard(predefined_item::copy),   standard(predefined_item::paste)};
    std::optional<desk::error> failure;
    add(entries, failure,
        desk::menu_item::create("paste-plain", "Paste and Match Style", true,
                                "Alt+Shift+CmdOrCtrl+V"));
    entries.emplace_back(standard(predefined_item::select_all));
    return make_submenu("Edit", std::move(entries), std::move(failure));
}

// The identifiers here are the ones that on_event and zoom compare against, so renaming one leaves
// its item without an action.
desk::result<desk::submenu> view_menu() {
    std::vector<desk::menu_entry> entries;
    std::optional<desk::error> failure;
    add(entries, failure, desk::menu_item::create("reload", "Reload", true, "CmdOrCtrl+R"));
    entries.emplace_back(predefined_menu_item::separator());
    add(entries, failure,
        desk::menu_item::create("zoom-reset", "Actual Size", true, "CmdOrCtrl+0"));
    add(entries, failure, desk::menu_item::create("zoom-in", "Zoom In", true, "CmdOrCtrl+="));
    add(entries, failure, desk::menu_item::create("zoom-out", "Zoom Out", true, "CmdOrCtrl+-"));
    entries.emplace_back(predefined_menu_item::separator());
    entries.emplace_back(standard(predefined_item::fullscreen));
    return make_submenu("View", std::move(entries), std::move(failure));
}

// Every entry is predefined, so there is no error to gather and the submenu is created directly.
desk::result<desk::submenu> window_menu() {
    return desk::submenu::create(
        "Window", true,
        {standard(predefined_item::minimize), standard(predefined_item::maximize, "Zoom"),
         predefined_menu_item::separator(), standard(predefined_item::close_window)});
}

// The label is the product name followed by " Help"; in on_event the id "help" opens
// config::help_page.
desk::result<desk::submenu> help_menu(std::string_view name) {
    std::vector<desk::menu_entry> entries;
    std::optional<desk::error> failure;
    add(entries, failure, desk::menu_item::create("help", std::string(name) + " Help"));
    return make_submenu("Help", std::move(entries), std::move(failure));
}

// The lock is held from reading the index to the set_zoom call, so two zoom events cannot
// interleave. At index 8, "zoom-in" gives min(9, 8) = 8; at index 0, "zoom-out" stays at 0. Any
// other id, which on_event limits to "zoom-reset", goes to actual_size.
void zoom(MenuState& state, const desk::webview& view, std::string_view id) {
    auto index = state.zoom.acquire();
    // With a poisoned lock the zoom is left as it is and the web view is not touched.
    if (index.poisoned())
        return;
    if (id == "zoom-in")
        *index = std::min(*index + 1, static_cast<unsigned>(ZOOM_LEVELS.size() - 1));
    else if (id == "zoom-out")
        *index = *index == 0 ? 0 : *index - 1;
    else
        *index = actual_size;
    // Also at either end, where the index stays: the page gets the factor again.
    (void)view.set_zoom(ZOOM_LEVELS[*index]);
}

// Without an override the stored channel switches between "stable" and "beta"; with
// QUORIN_CHANNEL deciding, the stored channel becomes the opposite of the override and the mark
// keeps showing the override. A stored "internal" is never changed here.
void toggle_beta(const desk::app& app, MenuState& state) {
    const std::string target = updates::channel() == "stable" ? "beta" : "stable";
    // prefs().channel is the stored value and channel() is the effective one; the check mark is
    // then set from the effective channel, read again after the write.
    if (updates::prefs().channel != "internal")
        updates::set_channel(target);
    (void)state.beta.set_checked(updates::channel() != "stable");
    app_update::check(app, false);
}

// A question the plug-in cannot answer counts as off.
void toggle_login(const desk::app& app, MenuState& state) {
    const auto& autostart = app.plugin<desk::plugins::autostart_plugin>();
    // Whether login is enabled is read again after the toggle instead of being assumed flipped, so
    // when enable or disable fails the mark still matches what the plug-in reports.
    const auto enabled = [&] { return autostart.is_enabled().value_or(false); };
    if (enabled())
        (void)autostart.disable();
    else
        (void)autostart.enable();
    (void)state.login.set_checked(enabled());
}

} // namespace

// Each handle that MenuState needs is created and checked on its own first, because the same
// handles go into the product submenu and then into MenuState.
desk::result<desk::menu> build(desk::app& app, std::vector<desk::menu_entry> extra) {
    const auto& spec = config::spec();
    const std::string name(spec.name);

    auto restart = desk::menu_item::create("restart-update", "Restart to Update", false);
    if (!restart)
        return std::unexpected(restart.error());
    auto login = desk::check_menu_item::create("launch-at-login", "Open at Login", true, false);
    if (!login)
        return std::unexpected(login.error());
    const bool beta_checked = updates::channel() != "stable";
    auto beta =
        desk::check_menu_item::create("beta-updates", "Get Beta Updates", true, beta_checked);
    if (!beta)
        return std::unexpected(beta.error());
    auto about = predefined_menu_item::about("About " + name, name);
    auto check_updates =
        desk::menu_item::create("check-updates", "Check for Updates" + std::string(ellipsis));
    if (!check_updates)
        return std::unexpected(check_updates.error());
    auto settings = desk::menu_item::create("settings", "Settings" + std::string(ellipsis), true,
                                            "CmdOrCtrl+,");
    if (!settings)
        return std::unexpected(settings.error());

    auto product = desk::submenu::create(name, true,
                                         {about, *check_updates, *restart, *beta,
                                          predefined_menu_item::separator(), *settings, *login});
    if (!product)
        return std::unexpected(product.error());
    // `extra` lands after "Open at Login" and before the separator that opens the platform's
    // group; the first append that fails ends the build.
    for (auto& entry : extra)
        if (auto appended = product->append(std::move(entry)); !appended)
            return std::unexpected(appended.error());
    for (auto entry :
         {predefined_menu_item::separator(), standard(predefined_item::services),
          predefined_menu_item::separator(), standard(predefined_item::hide, "Hide " + name),
          standard(predefined_item::hide_others), standard(predefined_item::show_all),
          predefined_menu_item::separator(), standard(predefined_item::quit, "Quit " + name)})
        if (auto appended = product->append(std::move(entry)); !appended)
            return std::unexpected(appended.error());

    auto edit = edit_menu();
    if (!edit)
        return std::unexpected(edit.error());
    auto view = view_menu();
    if (!view)
        return std::unexpected(view.error());
    auto window = window_menu();
    if (!window)
        return std::unexpected(window.error());
    auto help = help_menu(name);
    if (!help)
        return std::unexpected(help.error());

    // The order of the submenus here is the order on the bar: product, Edit, View, Window, Help.
    auto bar = desk::menu::create({*product, *edit, *view, *window, *help});
    if (!bar)
        return std::unexpected(bar.error());
    // manage refuses a second MenuState, so a second build fails here after its bar was made, and
    // the state registered earlier stays.
    if (!app.manage(MenuState(*restart, *login, *beta)))
        return desk::fail("the menu state is registered already");
    return bar;
}

bool on_event(desk::app& app, const desk::menu_event& event, const FocusMain& focus_main) {
    // Without window "main" every event counts as handled and nothing runs.
    const auto main = app.get_window("main");
    if (!main)
        return true;
    auto& state = app.state<MenuState>();
    const std::string_view id = event.id;

    if (id == "help") {
        (void)app.plugin<desk::plugins::opener_plugin>().open_url(app, config::help_page);
    } else if (id == "reload") {
        (void)main->webview().evaluate_script("location.reload()");
    } else if (id == "zoom-in" || id == "zoom-out" || id == "zoom-reset") {
        zoom(state, main->webview(), id);
    } else if (id == "settings") {
        // The window is brought forward first; send_route then holds the route until the page
        // listens for it.
        focus_main(app);
        links::send_route(app, std::string(config::spec().settings_path));
    } else if (id == "paste-plain") {
        paste_plain(app);
    } else if (id == "beta-updates") {
        toggle_beta(app, state);
    } else if (id == "check-updates") {
        app_update::check(app, true);
    } else if (id == "restart-update") {
        app.request_restart();
    } else if (id == "launch-at-login") {
        toggle_login(app, state);
    } else {
        // False marks the id as not one of the shell's own items.
        return false;
    }
    return true;
}

void login_changed(const desk::app& app, bool enabled) {
    // try_state returns null before build has registered the state, so a call made that early
    // changes nothing.
    if (auto* state = app.try_state<MenuState>())
        (void)state->login.set_checked(enabled);
}

void paste_plain(const desk::app& app) {
    auto windows = app.windows();
    // The first window whose state reports focus wins; a window whose state cannot be read counts
    // as unfocused.
    const auto focused = std::ranges::find_if(windows, [](const desk::window& w) {
        const auto state = w.state();
        return state && state->focused;
    });
    std::optional<desk::window> target;
    if (focused != windows.end())
        target = *focused;
    else
        target = app.get_window("main");
    // The fallback to "main" may also find no window, and then nothing is pasted.
    if (target)
        (void)target->webview().execute_editing_command(desk::editing_command::paste_as_plain_text);
}

} // namespace quorin_shell::menu
