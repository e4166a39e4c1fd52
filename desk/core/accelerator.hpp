#pragma once

#include "desk/util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace desk {

// Modifier bits of a keyboard shortcut. `primary` is the platform's command key: Control on
// Linux, Command on macOS ("CmdOrCtrl" in accelerator texts).
enum class modifier : std::uint8_t {
    primary = 1,
    control = 2,
    alt = 4,
    shift = 8,
    super = 16,
};

// A menu shortcut parsed from its text form: modifiers and a key joined by "+", the key last,
// e.g. "CmdOrCtrl+R", "Alt+Shift+CmdOrCtrl+V", "CmdOrCtrl+=", "CmdOrCtrl++" (the "+" key).
// Modifier names are case-insensitive: CmdOrCtrl/CommandOrControl, Cmd/Command/Super/Meta,
// Ctrl/Control, Alt/Option, Shift. The key is one printable ASCII character (letters are kept
// in upper case) or a named key: F1-F24, Enter, Tab, Space, Backspace, Delete, Escape, Insert,
// Home, End, PageUp, PageDown, Up, Down, Left, Right.
struct accelerator {
    std::uint8_t modifiers = 0;
    std::string key;

    [[nodiscard]] static result<accelerator> parse(std::string_view text);

    [[nodiscard]] bool has(modifier m) const {
        return (modifiers & static_cast<std::uint8_t>(m)) != 0;
    }

    friend bool operator==(const accelerator&, const accelerator&) = default;
};

} // namespace desk
