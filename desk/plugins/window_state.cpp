/*
 * Converts window states to and from the window-state file's JSON, and decides what is restored
 * and what is kept. select filters a state by the flags. plan_restore also drops sizes below the
 * window's minimum and positions that reach no monitor. plan_save keeps the earlier geometry while
 * a window is maximised or full-screen. window_state_store holds the parsed map keyed by label.
 * load clears stale temporaries and then parses the file, record feeds the map through plan_save,
 * and save writes the whole map atomically with the store's mark.
 */
#include "desk/plugins/window_state.hpp"

#include "desk/plugins/files.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// select calls this once for each member, with the matching flag.
template <class T>
std::optional<T> keep_if(const std::optional<T>& value, bool wanted) {
    return wanted ? value : std::nullopt;
}

// The test is a strict overlap of the two rectangles, so shared edges do not count. Example: a
// monitor at x=0 with width 1920 and a window at x=1920 with width 800 give left=1920 and
// right=min(1920,2720)=1920; left<right is false, so they do not overlap. A window of zero width
// or height never overlaps anything.
bool overlaps(const rectangle& monitor, window_position at, window_size size) {
    // 64-bit: a saved position near the int limits plus a width must not overflow.
    auto left = std::max<std::int64_t>(monitor.x, at.x);
    auto right = std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width,
                                        std::int64_t{at.x} + size.width);
    auto top = std::max<std::int64_t>(monitor.y, at.y);
    auto bottom = std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height,
                                         std::int64_t{at.y} + size.height);
    return left < right && top < bottom;
}

// nlohmann stores non-negative integers as unsigned, so that case is range-checked separately. For
// example, 3000000000 exceeds INT_MAX and gives nothing. Fractions such as 10.5 fail
// is_number_integer and are also left out.
std::optional<int> integer_member(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    }
    auto value = found->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<bool> boolean_member(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

window_state parse_window(const json& object) {
    window_state state;
    auto width = integer_member(object, "width");
    auto height = integer_member(object, "height");
    // A lone width, a zero or a negative value leaves the size unknown rather than half-set.
    if (width && height && *width > 0 && *height > 0) {
        state.size = window_size{*width, *height};
    }
    auto x = integer_member(object, "x");
    auto y = integer_member(object, "y");
    // Negative coordinates are accepted, since monitors left of or above the primary one have
    // them.
    if (x && y) {
        state.position = window_position{*x, *y};
    }
    // A missing or non-boolean member leaves the flag empty, which means unknown.
    state.maximized = boolean_member(object, "maximized");
    state.visible = boolean_member(object, "visible");
    state.decorated = boolean_member(object, "decorated");
    state.fullscreen = boolean_member(object, "fullscreen");
    return state;
}

// Empty members are left out of the object rather than written as null, which parse_window would
// read back as unknown anyway.
json window_json(const window_state& state) {
    auto object = json::object();
    if (state.size) {
        object["width"] = state.size->width;
        object["height"] = state.size->height;
    }
    if (state.position) {
        object["x"] = state.position->x;
        object["y"] = state.position->y;
    }
    auto put = [&](const char* name, const std::optional<bool>& value) {
        if (value) {
            object[name] = *value;
        }
    };
    put("maximized", state.maximized);
    put("visible", state.visible);
    put("decorated", state.decorated);
    put("fullscreen", state.fullscreen);
    return object;
}

} // namespace

// The decorations flag selects the member named decorated; every other flag matches its member by
// name.
window_state select(const window_state& state, window_state_flags flags) {
    using enum window_state_flags;
    return {
        .size = keep_if(state.size, has(flags, size)),
        .position = keep_if(state.position, has(flags, position)),
        .maximized = keep_if(state.maximized, has(flags, maximized)),
        .visible = keep_if(state.visible, has(flags, visible)),
        .decorated = keep_if(state.decorated, has(flags, decorations)),
        .fullscreen = keep_if(state.fullscreen, has(flags, fullscreen)),
    };
}

window_state plan_restore(const window_state& saved, window_state_flags flags,
                          const restore_limits& limits) {
    auto plan = select(saved, flags);
    // Example: with a minimum of 400x300, a saved 350x600 is dropped and the window keeps its
    // initial size.
    if (plan.size &&
        (plan.size->width < limits.minimum.width || plan.size->height < limits.minimum.height)) {
        plan.size.reset();
    }
    // The overlap test uses the restored size when there is one, and otherwise the initial size.
    // With no monitors, any_of is false, so the position is always dropped.
    if (plan.position) {
        auto size = plan.size.value_or(limits.initial);
        bool on_screen = std::ranges::any_of(limits.monitors, [&](const rectangle& monitor) {
            return overlaps(monitor, *plan.position, size);
        });
        if (!on_screen) {
            plan.position.reset();
        }
    }
    return plan;
}

window_state plan_save(const std::optional<window_state>& previous, const window_state& current,
                       window_state_flags flags) {
    auto plan = select(current, flags);
    // Example: a window maximised at 1920x1080 whose previous entry was 800x600 at 100,100 keeps
    // 800x600 at 100,100 and maximized=true. Without a previous entry, both size and position
    // become empty.
    if (current.maximized.value_or(false) || current.fullscreen.value_or(false)) {
        auto earlier = previous ? select(*previous, flags) : window_state{};
        plan.size = earlier.size;
        plan.position = earlier.position;
    }
    return plan;
}

window_states parse_window_states(std::string_view text) {
    // With exceptions off, invalid text parses to a discarded value, which is not an object, so an
    // empty map results.
    auto document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    window_states windows;
    if (!document.is_object()) {
        return windows;
    }
    for (const auto& [label, value] : document.items()) {
        if (value.is_object()) {
            windows.emplace(label, parse_window(value));
        }
    }
    return windows;
}

std::string serialize_window_states(const window_states& windows) {
    auto document = json::object();
    for (const auto& [label, state] : windows) {
        document[label] = window_json(state);
    }
    // Labels come from the program, but a replacement keeps a label with broken UTF-8 from
    // making the whole save fail.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// An identifier that check_identifier rejects returns its error, and no path is built.
result<std::filesystem::path> window_state_store::default_path(std::string_view identifier,
                                                               const env_lookup& env) {
    if (auto checked = check_identifier(identifier); !checked) {
        return std::unexpected(checked.error());
    }
    return config_home(env) / std::string(identifier) / "window-state.json";
}

window_state_store window_state_store::load(std::filesystem::path file, temporary_mark mark,
                                            window_state_flags flags) {
    // Leftovers from a killed save are removed before the file is read.
    remove_stale_temporaries_of({file}, mark);
    auto text = read_file(file);
    window_states windows;
    // The map is parsed only when the read succeeded and produced text; a read error or an empty
    // result leaves it with no windows.
    if (text && *text) {
        windows = parse_window_states(**text);
    }
    return window_state_store(std::move(file), std::move(mark), flags, std::move(windows));
}

window_state_store::window_state_store(std::filesystem::path file, temporary_mark mark,
                                       window_state_flags flags, window_states windows)
    : m_file(std::move(file))
    , m_mark(std::move(mark))
    , m_flags(flags)
    , m_windows(std::move(windows)) {}

std::optional<window_state> window_state_store::restore(std::string_view label,
                                                        const restore_limits& limits) const {
    auto found = m_windows.find(label);
    if (found == m_windows.end()) {
        return std::nullopt;
    }
    return plan_restore(found->second, m_flags, limits);
}

// The stored entry is passed as the previous state so plan_save can keep its geometry while the
// window is maximised; the new plan then replaces the entry.
void window_state_store::record(std::string_view label, const window_state& current) {
    auto found = m_windows.find(label);
    auto previous = found == m_windows.end() ? std::nullopt : std::optional(found->second);
    m_windows.insert_or_assign(std::string(label), plan_save(previous, current, m_flags));
}

// Each save writes every window's entry, not just the one last recorded.
result<void> window_state_store::save() const {
    return write_file_atomically(m_file, m_mark, serialize_window_states(m_windows));
}

} // namespace desk::plugins
