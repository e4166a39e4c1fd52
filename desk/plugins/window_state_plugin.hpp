#pragma once

#include "desk/core/plugin.hpp"
#include "desk/plugins/window_state.hpp"

#include <optional>

namespace desk::plugins {

// The window-state plug-in ("window-state"): gives every window the state saved for its label in
// an earlier run as the window is created, follows the window's changes, and writes the file (see
// window_state_store::default_path) when a window goes, closed or at the end of the run.
//
// A saved "visible: false" is not restored: a window created hidden because it was hidden at
// the end of the last run would leave the program with nothing on screen.
//
// Main thread only, like the window hooks that drive it.
class window_state_plugin final : public plugin {
public:
    explicit window_state_plugin(window_state_flags flags = window_state_flags::all,
                                 env_lookup env = process_environment());

    [[nodiscard]] std::string_view name() const override { return "window-state"; }
    [[nodiscard]] result<void> initialize(app& a) override;

    void did_create_window(app& a, const window& w) override;
    void did_change_window(app& a, const window& w) override;
    void will_destroy_window(app& a, const window& w) override;

private:
    window_state_flags m_flags;
    env_lookup m_env;
    std::optional<window_state_store> m_store;
};

// The window's state as the store keeps it; nothing when the window cannot tell.
[[nodiscard]] std::optional<window_state> current_state(const window& w);

} // namespace desk::plugins
