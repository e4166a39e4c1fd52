#pragma once

// Strict JSON text in and out, on top of nlohmann/json (namespace desk::util::json).
//
// Reading is stricter than nlohmann's own parser, because the texts come from outside the
// program (files on disk, HTTP answers, page command arguments):
// - the text is exactly one JSON value, followed by nothing but space, tab, line feed or carriage
//   return; no byte order mark, no comments;
// - a key given twice in any object makes the whole text unreadable;
// - nesting deeper than max_depth arrays and objects is refused, so that no later recursive walk
//   over the value (copying, comparing, writing) can run out of stack;
// - a number too large for a double is refused instead of becoming infinity.
// Integers keep their exact value up to the 64-bit ranges; larger ones become doubles (and so are
// refused by the integer readers).
//
// Writing is compact by default: no blanks, members in the object's own order, strings escaped
// only where JSON requires it (quotation mark, backslash, characters below U+0020 as \" \\ \b \f
// \n \r \t or \u00xx); every other character is written as UTF-8. Bytes that are not valid UTF-8
// are written as U+FFFD, one per maximal ill-formed subsequence, so writing never fails.
//
// Records (structs read from objects or arrays) are in json_record.hpp. Every function here is
// pure and may be called from any thread.

#include "desk/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desk::util::json {

// A parsed value. Object members are kept sorted by key; a parsed object never holds a key twice.
using value = nlohmann::json;

// A value to write: object members stay in the order in which they were added, so the caller
// decides the key order, e.g. json::ordered{{"code", code}, {"verifier", verifier}}.
using ordered = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that parse() accepts.
inline constexpr std::size_t max_depth = 128;

// Parses one JSON text. Messages name the fault and, where it helps, its place as line and column
// (1-based, counted in bytes): "expected value at line 1 column 1", "trailing characters at line 1
// column 12", "unexpected end of input", "duplicate field `channel`".
[[nodiscard]] result<value> parse(std::string_view text);

// As parse(), for a reader of the members `kept` of a top-level object alone: the other members of
// that object are skipped whatever they hold (a key given twice among them or inside their values,
// nesting of any depth), as long as the text is JSON, and the value holds `kept` only. The kept
// members, and a top-level value that is no object, are read as strictly as parse() reads them.
[[nodiscard]] result<value> parse_skipping_others(std::string_view text,
                                                  std::span<const std::string_view> kept);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such member.
[[nodiscard]] const value* member(const value& object, std::string_view key);

// Readers of single values. Their messages say what was found and what was expected, for example
// "invalid type: null, expected a string" or "invalid type: floating point `2.0`, expected i64".
// The integer readers take only numbers written as integers: 2.0, 2e0 and integers outside the
// target range are refused.
[[nodiscard]] result<std::string> read_string(const value& v);
// null gives none; an absent member is the caller's to treat the same way.
[[nodiscard]] result<std::optional<std::string>> read_optional_string(const value& v);
[[nodiscard]] result<bool> read_bool(const value& v);
[[nodiscard]] result<std::int64_t> read_i64(const value& v);
[[nodiscard]] result<std::uint32_t> read_u32(const value& v);

// Compact text, as described above.
[[nodiscard]] std::string dump(const ordered& v);
[[nodiscard]] std::string dump(const value& v);

// Two-space indentation, each member and element on its own line, "key": value with one blank
// after the colon, the closing bracket alone on the last line and no line break after it. Empty
// objects and arrays stay "{}" and "[]".
[[nodiscard]] std::string dump_pretty(const ordered& v);
[[nodiscard]] std::string dump_pretty(const value& v);

namespace detail {

// "invalid type: {what v is}, expected {expected}", for readers of other kinds.
[[nodiscard]] error invalid_type(const value& v, std::string_view expected);

// `text` as the inside of a JSON string (escaped, invalid UTF-8 replaced), for quoting names and
// values in messages so that a message always stays one printable line.
[[nodiscard]] std::string escaped(std::string_view text);

} // namespace detail

} // namespace desk::util::json
