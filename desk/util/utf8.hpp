#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace desk::util {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed part replaced by U+FFFD, one for each maximal subpart (the longest
// run of bytes that begins like a well-formed sequence, else a single byte), as the Unicode
// Standard recommends (section 3.9) and as WHATWG's UTF-8 decode does.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// The longest start of `text` that holds at most `bytes` bytes and does not end inside a UTF-8
// sequence: a character is kept whole or left out. Bytes that are not UTF-8 count one by one.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept;

} // namespace desk::util
