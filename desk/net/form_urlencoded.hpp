#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// application/x-www-form-urlencoded, as query strings and fragments carry name/value pairs.
namespace desk::net {

using form_pairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", each piece at its first "=", reads "+" as a space, decodes percent escapes and
// replaces invalid UTF-8 by U+FFFD; empty pieces are skipped. Never fails.
[[nodiscard]] form_pairs parse_form_urlencoded(std::string_view input);

// Joins "name=value" pairs with "&". ASCII letters and digits and "*", "-", ".", "_" stay, a
// space becomes "+", every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string serialize_form_urlencoded(const form_pairs& pairs);

// One name or value as serialize_form_urlencoded writes it, appended to `out`.
void append_form_urlencoded(std::string& out, std::string_view text);

} // namespace desk::net
