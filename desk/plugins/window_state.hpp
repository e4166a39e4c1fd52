#pragma once

#include "desk/core/backend.hpp"
#include "desk/plugins/files.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desk::plugins {

// Which parts of a window's state are saved and restored.
enum class window_state_flags : unsigned {
    none = 0,
    size = 1u << 0,
    position = 1u << 1,
    maximized = 1u << 2,
    visible = 1u << 3,
    decorations = 1u << 4,
    fullscreen = 1u << 5,
    all = (1u << 6) - 1,
};

constexpr window_state_flags operator|(window_state_flags a, window_state_flags b) {
    return static_cast<window_state_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool has(window_state_flags set, window_state_flags flag) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) ==
           static_cast<unsigned>(flag);
}

// Sizes and positions are in the toolkit's logical units; positions in the coordinates of the
// whole desktop, where monitors left of or above the primary one have negative coordinates.
struct window_size {
    int width = 0;
    int height = 0;
    friend bool operator==(const window_size&, const window_size&) = default;
};

struct window_position {
    int x = 0;
    int y = 0;
    friend bool operator==(const window_position&, const window_position&) = default;
};

using rectangle = desk::rectangle;

// The state of one window; an empty member is not known, not saved or not to be restored.
struct window_state {
    std::optional<window_size> size = std::nullopt;
    std::optional<window_position> position = std::nullopt;
    std::optional<bool> maximized = std::nullopt;
    std::optional<bool> visible = std::nullopt;
    std::optional<bool> decorated = std::nullopt;
    std::optional<bool> fullscreen = std::nullopt;
    friend bool operator==(const window_state&, const window_state&) = default;
};

// The state with only the members that `flags` selects.
[[nodiscard]] window_state select(const window_state& state, window_state_flags flags);

// What the toolkit knows about a window that is about to get its saved state back.
struct restore_limits {
    window_size minimum;                 // the window's minimum inner size
    window_size initial;                 // its size when no saved size is restored
    std::span<const rectangle> monitors; // every monitor's area, in desktop coordinates
};

// The saved state to apply to a new window: the flagged members of `saved`, except a size
// smaller than the window's minimum in either direction, and a position at which the window (of
// its restored or initial size) would not overlap any monitor, such as one saved on a monitor
// that has since been unplugged. With no monitor known no position is restored.
[[nodiscard]] window_state plan_restore(const window_state& saved, window_state_flags flags,
                                        const restore_limits& limits);

// The state to keep for a window whose state is now `current`. A maximised or full-screen window
// has the screen's geometry, which would be useless as its normal size on the next start, so
// then the size and position recorded earlier (if any) are kept instead.
[[nodiscard]] window_state plan_save(const std::optional<window_state>& previous,
                                     const window_state& current, window_state_flags flags);

// The window-state file's JSON: an object from window label to an object with the members
// "width", "height", "x", "y" (integers), "maximized", "visible", "decorated" and "fullscreen"
// (booleans). Parsing never fails: text that is not such an object gives no windows, a window
// entry that is not an object is skipped, and a member of the wrong type or range (a size or
// position needs both of its integers, a size must be positive) is left out.
using window_states = std::map<std::string, window_state, std::less<>>;
[[nodiscard]] window_states parse_window_states(std::string_view text);
[[nodiscard]] std::string serialize_window_states(const window_states& windows);

// The saved states of the program's windows, kept in one file. Used from one thread (the UI
// thread); it does no locking.
class window_state_store {
public:
    // $XDG_CONFIG_HOME/<identifier>/window-state.json (see config_home).
    [[nodiscard]] static result<std::filesystem::path> default_path(std::string_view identifier,
                                                                    const env_lookup& env);

    // Reads the file. A missing, unreadable or corrupt file gives a store with no windows:
    // saved window state is a convenience that must never stop the program. Removes the
    // temporary files that saves killed halfway left beside it, those that carry `mark` (see
    // remove_stale_temporaries); saves make theirs with it.
    [[nodiscard]] static window_state_store load(std::filesystem::path file, temporary_mark mark,
                                                 window_state_flags flags);

    window_state_flags flags() const { return m_flags; }

    // The state to apply to the window with this label, if any was saved (see plan_restore).
    [[nodiscard]] std::optional<window_state> restore(std::string_view label,
                                                      const restore_limits& limits) const;

    // Takes the window's current state into the store (see plan_save); save() writes it.
    void record(std::string_view label, const window_state& current);

    // Writes every window's state to the file atomically.
    [[nodiscard]] result<void> save() const;

private:
    window_state_store(std::filesystem::path file, temporary_mark mark, window_state_flags flags,
                       window_states windows);

    std::filesystem::path m_file;
    temporary_mark m_mark;
    window_state_flags m_flags;
    window_states m_windows;
};

} // namespace desk::plugins
