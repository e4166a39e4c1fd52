#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

#include <string>
#include <string_view>

namespace desk::util {

// Base64 of RFC 4648 in two forms:
//  - standard (section 4): alphabet A-Z a-z 0-9 + /, always padded with "=" to a multiple of four;
//  - URL-safe (section 5): alphabet A-Z a-z 0-9 - _, never padded.
// Decoding is strict, so that one byte string has exactly one accepted text: a character outside
// the alphabet (white space and line breaks included), padding that is missing, misplaced or
// present in the URL-safe form, an impossible length and non-zero bits left over after the last
// byte all fail. Every function is pure and thread-safe.

[[nodiscard]] std::string base64_encode(byte_view data);
[[nodiscard]] result<bytes> base64_decode(std::string_view text);

[[nodiscard]] std::string base64url_encode(byte_view data);
[[nodiscard]] result<bytes> base64url_decode(std::string_view text);

} // namespace desk::util
