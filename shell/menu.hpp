#pragma once

// The application menu's state that other modules change: the update checks enable "Restart to
// Update", the setup step and the launch-at-login command set the check mark of "Open at Login".

#include "desk/core/menu.hpp"
#include "desk/util/lock.hpp"

#include <array>
#include <utility>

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
    // Position in ZOOM_LEVELS.
    desk::util::lock<unsigned> zoom{4};
};

} // namespace quorin_shell::menu
