#pragma once

// The application's menu bar and its items. Besides the platform's standard items it carries the
// shell's own: update commands, the settings page, opening at login, paste as plain text, reload,
// zoom and the help page. Other modules change three items through MenuState: the update checks
// enable "Restart to Update", the setup step and the launch-at-login command set the check mark
// of "Open at Login".

#include "desk/core/app.hpp"
#include "desk/core/menu.hpp"
#include "desk/util/lock.hpp"

#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace quorin_shell::menu {

// Zoom factors of the page, smallest first; every run starts at index 4 (1.0).
inline constexpr std::array<double, 9> ZOOM_LEVELS = {0.67, 0.75, 0.8, 0.9, 1.0,
                                                      1.1,  1.25, 1.5, 1.75};

// Registered once in the state registry when the menu has been built; owned by the registry for
// the whole run. The item handles share their entries with the installed menu bar, so a change
// through them shows at once, from any thread.
struct MenuState {
    MenuState(desk::menu_item restart, desk::check_menu_item login, desk::check_menu_item beta)
        : restart(std::move(restart))
        , login(std::move(login))
        , beta(std::move(beta)) {}

    // The registry takes its value by moving it; the lock itself cannot move, so the moved-to
    // state starts a fresh lock over the same index. Only done before the state is shared.
    MenuState(MenuState&& other) noexcept
        : restart(std::move(other.restart))
        , login(std::move(other.login))
        , beta(std::move(other.beta))
        , zoom(*other.zoom.acquire()) {}
    MenuState& operator=(MenuState&&) = delete;

    // "restart-update", disabled when built.
    desk::menu_item restart;
    // "launch-at-login", unchecked when built.
    desk::check_menu_item login;
    // "beta-updates".
    desk::check_menu_item beta;
    // Position in ZOOM_LEVELS. Held while the new position is computed and handed to the web
    // view, with no other lock taken meanwhile; once poisoned the zoom items do nothing.
    desk::util::lock<unsigned> zoom{4};
};

// The menu bar: five submenus (the product's, "Edit", "View", "Window", "Help"), with `extra`
// appended to the product's submenu after "Open at Login". "Get Beta Updates" is checked when the
// effective release channel is not "stable", which reads the release preferences. Registers the
// MenuState once the whole menu exists; fails with the framework's error, registering nothing,
// when an entry cannot be made. Main thread, while the application is built.
[[nodiscard]] desk::result<desk::menu> build(desk::app& app, std::vector<desk::menu_entry> extra);

// Brings window "main" forward (unminimised, shown, focused), every failure ignored.
using FocusMain = std::function<void(const desk::app&)>;

// Carries out the item `event.id`. True for the shell's own items, whatever the outcome, and for
// every event while window "main" does not exist (nothing is done then); false for any other
// identifier. "settings" calls `focus_main` before it asks the page for the settings page. Needs
// the MenuState (the program stops without it), and for "help" and "launch-at-login" the opener
// and launch-at-login plug-ins. Main thread.
bool on_event(desk::app& app, const desk::menu_event& event, const FocusMain& focus_main);

// Sets the check mark of "Open at Login" when the MenuState is registered; nothing otherwise.
// Any thread.
void login_changed(const desk::app& app, bool enabled);

// Pastes the clipboard as plain text (WebKit's "PasteAsPlainText" editing command) into the web
// view of the window that has the keyboard focus, or of window "main" when none reports it
// (a menu's own pop-up may hold the focus meanwhile). Main thread.
void paste_plain(const desk::app& app);

} // namespace quorin_shell::menu
