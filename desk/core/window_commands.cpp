/*
 * Answers page calls about windows and the desktop. window_plugin::handle tries the desktop
 * queries first, then the queries about one window, and resolves or rejects the call with the
 * outcome; it returns false when neither knows the command, leaving the call unanswered. A query
 * about one window finds the window by the call's optional "label", reads its state and facts
 * together, then answers from the flag or value tables, or handles the current-monitor and
 * maximize-toggle commands. Sizes and positions go out multiplied by a scale factor and rounded.
 */
#include "desk/core/detail/window_commands.hpp"

#include "desk/core/detail/app_state.hpp"

#include <algorithm>
#include <cmath>

namespace desk::detail {
namespace {

using json_result = result<desk::json>;

// Every query about one window reads both what the window is and what it may do.
struct window_view {
    backend::window_state state;
    window_facts facts;
};

// Fails with the first error met: facts() is only asked for once state() has succeeded, so one
// failing call answers the query.
result<window_view> view_of(const window_core& core) {
    auto state = core.window->state();
    if (!state)
        return std::unexpected(state.error());
    auto facts = core.window->facts();
    if (!facts)
        return std::unexpected(facts.error());
    return window_view{*state, std::move(*facts)};
}

// A query whose answer is a plain boolean; window_query matches `command` exactly against the
// page's command name.
struct flag_query {
    std::string_view command;
    bool (*read)(const window_view&);
};

constexpr flag_query flag_queries[] = {
    {"is_always_on_top", [](const window_view& w) { return w.facts.traits.always_on_top; }},
    {"is_closable", [](const window_view& w) { return w.facts.traits.closable; }},
    {"is_decorated", [](const window_view& w) { return w.state.decorated; }},
    {"is_enabled", [](const window_view& w) { return w.facts.traits.enabled; }},
    {"is_focused", [](const window_view& w) { return w.state.focused; }},
    {"is_fullscreen", [](const window_view& w) { return w.state.fullscreen; }},
    {"is_maximizable", [](const window_view& w) { return w.facts.traits.maximizable; }},
    {"is_maximized", [](const window_view& w) { return w.state.maximized; }},
    {"is_minimizable", [](const window_view& w) { return w.facts.traits.minimizable; }},
    {"is_minimized", [](const window_view& w) { return w.state.minimized; }},
    {"is_resizable", [](const window_view& w) { return w.facts.traits.resizable; }},
    {"is_visible", [](const window_view& w) { return w.state.visible; }},
};

struct value_query {
    std::string_view command;
    desk::json (*read)(const window_view&);
};

// Sizes and positions go through size_json and position_json, so they come back multiplied by the
// window's scale factor; scale_factor and title are passed on as read.
constexpr value_query value_queries[] = {
    {"inner_size",
     [](const window_view& w) {
         return size_json(w.facts.inner.width, w.facts.inner.height, w.facts.scale_factor);
     }},
    {"outer_size",
     [](const window_view& w) {
         return size_json(w.facts.outer.width, w.facts.outer.height, w.facts.scale_factor);
     }},
    {"inner_position",
     [](const window_view& w) {
         return position_json(w.facts.inner.x, w.facts.inner.y, w.facts.scale_factor);
     }},
    {"outer_position",
     [](const window_view& w) {
         return position_json(w.facts.outer.x, w.facts.outer.y, w.facts.scale_factor);
     }},
    {"scale_factor", [](const window_view& w) { return desk::json(w.facts.scale_factor); }},
    {"title", [](const window_view& w) { return desk::json(w.facts.title); }},
};

// Position and size are both scaled by the same factor, so the area's corners stay consistent with
// each other.
desk::json area_json(const rectangle& area, double scale_factor) {
    desk::json out = desk::json::object();
    out["position"] = position_json(area.x, area.y, scale_factor);
    out["size"] = size_json(area.width, area.height, scale_factor);
    return out;
}

// No monitor becomes JSON null rather than an error, and a monitor without a name gets a null
// name; each monitor's rectangles are scaled by that monitor's own factor.
desk::json monitor_json(const std::optional<monitor_info>& monitor) {
    if (!monitor)
        return nullptr;
    desk::json out = desk::json::object();
    out["name"] = monitor->name ? desk::json(*monitor->name) : desk::json(nullptr);
    out["position"] = position_json(monitor->area.x, monitor->area.y, monitor->scale_factor);
    out["size"] = size_json(monitor->area.width, monitor->area.height, monitor->scale_factor);
    out["work_area"] = area_json(monitor->work_area, monitor->scale_factor);
    out["scale_factor"] = monitor->scale_factor;
    return out;
}

std::optional<monitor_info> primary_of(std::span<const monitor_info> monitors) {
    if (monitors.empty())
        return std::nullopt;
    // When no monitor is flagged primary, the first one listed is taken instead; an empty list
    // gives none.
    auto primary = std::ranges::find_if(monitors, &monitor_info::primary);
    return primary == monitors.end() ? monitors.front() : *primary;
}

json_result cursor_json(backend::platform& platform) {
    auto at = platform.cursor_position();
    if (!at)
        return std::unexpected(at.error());
    // The pointer's monitor sets the scale of its coordinates.
    auto monitors = platform.describe_monitors();
    // A pointer on no listed monitor keeps scale 1. The test is half-open: with an area at x 0 and
    // width 1920, x 1919 is inside and x 1920 is not, so a point on a shared edge belongs to the
    // right-hand monitor.
    double scale = 1;
    for (const auto& monitor : monitors) {
        const auto& a = monitor.area;
        if (at->x >= a.x && at->y >= a.y && at->x < a.x + a.width && at->y < a.y + a.height) {
            scale = monitor.scale_factor;
            break;
        }
    }
    return position_json(at->x, at->y, scale);
}

// Queries that are about the desktop rather than one window; none when `command` is another.
std::optional<json_result> desktop_query(app_state& owner, std::string_view command,
                                         const page_call& call) {
    auto& platform = *owner.platform;
    if (command == "get_all_windows") {
        desk::json labels = desk::json::array();
        // Windows the application still holds after closing are left out of the list.
        for (const auto& core : owner.all_windows())
            if (!core->closed)
                labels.push_back(core->label);
        return labels;
    }
    if (command == "available_monitors") {
        desk::json out = desk::json::array();
        for (const auto& monitor : platform.describe_monitors())
            out.push_back(monitor_json(monitor));
        return out;
    }
    if (command == "primary_monitor")
        return monitor_json(primary_of(platform.describe_monitors()));
    if (command == "monitor_from_point") {
        auto x = call.arg<double>("x");
        if (!x)
            return std::unexpected(x.error());
        auto y = call.arg<double>("y");
        if (!y)
            return std::unexpected(y.error());
        return monitor_json(monitor_at_physical_point(platform.describe_monitors(), *x, *y));
    }
    if (command == "cursor_position")
        return cursor_json(platform);
    if (command == "theme")
        return desk::json(platform.theme() == color_theme::dark ? "dark" : "light");
    // These are answered with an error rather than left unknown, so the call does not fall through
    // to window_query or to another handler.
    if (command == "activity_name" || command == "scene_identifier")
        return fail(call.command + " is not supported on Linux");
    return std::nullopt;
}

// Queries about one window; none when `command` is another.
std::optional<json_result> window_query(app_state& owner, std::string_view command,
                                        const page_call& call) {
    // The command's kind is settled before any window is looked up, so an unknown command returns
    // none without reading "label" or failing on a missing window.
    auto flag = std::ranges::find(flag_queries, command, &flag_query::command);
    auto value = std::ranges::find(value_queries, command, &value_query::command);
    bool toggle = command == "internal_toggle_maximize";
    bool monitor = command == "current_monitor";
    if (flag == std::end(flag_queries) && value == std::end(value_queries) && !toggle && !monitor)
        return std::nullopt;
    auto core = labelled_window(owner, call, "window");
    if (!core)
        return std::unexpected(core.error());
    auto view = view_of(**core);
    if (!view)
        return std::unexpected(view.error());
    if (flag != std::end(flag_queries))
        return desk::json(flag->read(*view));
    if (value != std::end(value_queries))
        return value->read(*view);
    if (monitor)
        return monitor_json(monitor_of_area(owner.platform->describe_monitors(), view->facts.outer));
    // internal_toggle_maximize flips the maximized state only for a resizable window; otherwise it
    // changes nothing and still answers null.
    if (view->facts.traits.resizable)
        if (auto toggled = (*core)->window->set_maximized(!view->state.maximized); !toggled)
            return std::unexpected(toggled.error());
    return desk::json(nullptr);
}

} // namespace

result<std::shared_ptr<window_core>> labelled_window(const app_state& owner,
                                                     const page_call& call,
                                                     std::string_view kind) {
    // The label argument may be absent or null; either way the window that made the call is meant.
    auto label = call.arg<std::optional<std::string>>("label");
    if (!label)
        return std::unexpected(label.error());
    std::string name = label->value_or(call.window);
    auto core = owner.find_window(name);
    // A window that is found but closed, or that lacks its window or web view, is reported exactly
    // like a label that names nothing.
    if (!core || core->closed || !core->window || !core->webview)
        return fail("no " + std::string(kind) + " labelled `" + name + "`");
    return core;
}

// For example 100 at scale 1.25 gives 125; halves round away from zero, so 2.5 gives 3.
int physical(double logical, double scale_factor) {
    return static_cast<int>(std::lround(logical * scale_factor));
}

desk::json size_json(int width, int height, double scale_factor) {
    desk::json out = desk::json::object();
    out["width"] = physical(width, scale_factor);
    out["height"] = physical(height, scale_factor);
    return out;
}

desk::json position_json(double x, double y, double scale_factor) {
    desk::json out = desk::json::object();
    out["x"] = physical(x, scale_factor);
    out["y"] = physical(y, scale_factor);
    return out;
}

std::optional<monitor_info> monitor_of_area(std::span<const monitor_info> monitors,
                                            const rectangle& area) {
    std::optional<monitor_info> best;
    long long best_overlap = 0;
    for (const auto& monitor : monitors) {
        const auto& m = monitor.area;
        // Sums are taken in long long so that x plus width cannot overflow int. For an area at x
        // 1800, width 400, and a monitor at x 0, width 1920: min(2200, 1920) minus max(1800, 0) is
        // an overlap width of 120.
        long long width = std::min<long long>(area.x + area.width, m.x + m.width) -
                          std::max<long long>(area.x, m.x);
        long long height = std::min<long long>(area.y + area.height, m.y + m.height) -
                           std::max<long long>(area.y, m.y);
        // Areas that only touch at an edge give zero and never count; the strict comparison keeps
        // the earlier monitor on a tie.
        if (width > 0 && height > 0 && width * height > best_overlap) {
            best_overlap = width * height;
            best = monitor;
        }
    }
    return best;
}

std::optional<monitor_info> monitor_at_physical_point(std::span<const monitor_info> monitors,
                                                      double x, double y) {
    for (const auto& monitor : monitors) {
        const auto& a = monitor.area;
        const double s = monitor.scale_factor;
        // The point is in physical units while monitor areas are not, so each edge is multiplied
        // by that monitor's factor first: a monitor at x 1920, width 1920, scale 2 covers physical
        // x from 3840 up to 7680. The first monitor containing the point wins.
        if (x >= a.x * s && y >= a.y * s && x < (double(a.x) + a.width) * s &&
            y < (double(a.y) + a.height) * s)
            return monitor;
    }
    return std::nullopt;
}

void answer_with(page_call& call, result<desk::json> outcome) {
    if (outcome)
        call.answer.resolve(std::move(*outcome));
    else
        call.answer.reject(outcome.error().message);
}

bool window_plugin::handle(app&, std::string_view command, page_call& call) {
    auto answered = desktop_query(m_owner, command, call);
    if (!answered)
        answered = window_query(m_owner, command, call);
    if (!answered)
        return false;
    answer_with(call, std::move(*answered));
    return true;
}

} // namespace desk::detail
