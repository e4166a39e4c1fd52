#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/bridge.hpp"
#include "desk/core/plugin.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>

// The framework's "window" command group: what a page may ask about the application's windows
// and the desktop they are on.
//
// Wire format. Calls are "plugin:window|<command>" with a JSON object of arguments.
// - `label` (string; absent or null: the caller's own window) names the window of every command
//   below that is about one window. A label that names no open window is answered
//   "no window labelled `<label>`".
// - Sizes are {"width": integer, "height": integer} and positions {"x": integer, "y": integer},
//   in physical pixels (logical units times the scale factor). Positions are on the desktop.
// - inner_size / inner_position: the client area (the menu bar and the web view).
//   outer_size / outer_position: the window with the frame the window manager draws.
// - scale_factor: a number, the physical pixels of one logical unit in the window.
// - title: a string. theme: "light" or "dark", as the toolkit draws.
// - is_always_on_top, is_closable, is_decorated, is_enabled, is_focused, is_fullscreen,
//   is_maximizable, is_maximized, is_minimizable, is_minimized, is_resizable, is_visible:
//   booleans.
// - internal_toggle_maximize: maximises a resizable window, or restores a maximised one; null.
//   A window that is not resizable stays as it is.
// - get_all_windows: the labels of the open windows, an array of strings.
// - Monitors are {"name": string or null, "position": {x, y}, "size": {width, height},
//   "work_area": {"position": {x, y}, "size": {width, height}}, "scale_factor": number}, each
//   area in physical pixels at that monitor's own scale factor. available_monitors: an array of
//   every monitor. primary_monitor: the primary one (the first when the desktop names none), or
//   null without monitors. current_monitor: the monitor holding the largest part of the window,
//   or null when the window is on none. monitor_from_point {x: number, y: number} (physical
//   pixels on the desktop): the monitor holding the point, or null.
// - cursor_position: the pointer's {x, y} on the desktop, in physical pixels.
// - activity_name and scene_identifier name parts of mobile systems: they answer
//   "plugin:window|<command> is not supported on Linux".
namespace desk::detail {

class app_state;
class window_core;

class window_plugin final : public plugin {
public:
    explicit window_plugin(app_state& owner)
        : m_owner(owner) {}
    [[nodiscard]] std::string_view name() const override { return "window"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    app_state& m_owner;
};

// Shared by the window, webview and path groups (main thread).

// Answers the call with the value, or rejects it with the error's message.
void answer_with(page_call& call, result<desk::json> outcome);


// The open window that `label` names, or the caller's own when the call has no label.
[[nodiscard]] result<std::shared_ptr<window_core>> labelled_window(const app_state& owner,
                                                                   const page_call& call,
                                                                   std::string_view kind);

// Logical units to physical pixels.
[[nodiscard]] int physical(double logical, double scale_factor);
[[nodiscard]] desk::json size_json(int width, int height, double scale_factor);
[[nodiscard]] desk::json position_json(double x, double y, double scale_factor);

// The monitor holding the largest part of `area` (logical units); none when it overlaps none.
[[nodiscard]] std::optional<monitor_info> monitor_of_area(std::span<const monitor_info> monitors,
                                                          const rectangle& area);
// The monitor whose physical area holds the physical point (x, y).
[[nodiscard]] std::optional<monitor_info>
monitor_at_physical_point(std::span<const monitor_info> monitors, double x, double y);

} // namespace desk::detail
