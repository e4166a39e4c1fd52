#pragma once

#include "desk/util/error.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Pieces of the freedesktop.org Desktop Entry format shared by the launcher entry of the deep
// links and the autostart entry: writing values safely and reading back a key.
namespace desk::plugins::desktop_entry {

// A value of type string or localestring (Name=...): backslash, line feed, tab and carriage
// return are escaped, and so are spaces at either end (readers trim them). Fails on text that is
// not UTF-8 or holds other control characters, which the format cannot carry.
[[nodiscard]] result<std::string> string_value(std::string_view text);

// The value of an Exec key that starts the program at `program` (an absolute path), followed by
// `field_codes` (e.g. "%u") when not empty. A path of letters, digits and "/._-+,:@" only is
// written bare; any other is double-quoted, with the double quote, backquote, dollar sign and
// backslash escaped inside the quotes and "%" doubled. The result is then escaped as a string
// value, so no character of the path can split it into several arguments, expand, or add a key.
[[nodiscard]] result<std::string> exec_value(std::string_view program,
                                             std::string_view field_codes);

// A file of the single group "[Desktop Entry]" with these keys in order; the values must already
// be escaped (see string_value and exec_value).
struct key_value {
    std::string_view key;
    std::string_view value;
};
[[nodiscard]] std::string render(std::span<const key_value> keys);
[[nodiscard]] std::string render(std::initializer_list<key_value> keys);

// The raw value of `key` in the group "[Desktop Entry]" of a desktop file's text (blanks around
// "=" and at the ends trimmed, no unescaping), or nothing when the group has no such key. Later
// groups, comments and localised variants ("Key[de]") are skipped.
[[nodiscard]] std::optional<std::string> find_value(std::string_view text, std::string_view key);

} // namespace desk::plugins::desktop_entry
