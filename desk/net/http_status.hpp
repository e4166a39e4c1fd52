#pragma once

// Texts for failures that a caller of the HTTP client reads from an answer rather than from the
// transfer: an error status, a body that is not what was asked for. They are worded like the
// client's own errors, so that a log line reads the same whichever side found the fault.

#include <cstdint>
#include <string>
#include <string_view>

namespace desk::net {

// The reason phrase registered for `status` (RFC 9110 and the IANA status code registry), or
// empty for an unregistered code.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// "HTTP status client error (404 Not Found) for url (https://…)" for 400 to 499, "HTTP status
// server error (…)" for 500 to 599. An unregistered code reads "(599 <unknown status code>)".
[[nodiscard]] std::string status_error(std::uint16_t status, std::string_view url);

// An answer whose body does not decode as the caller's format.
inline constexpr std::string_view decode_error = "error decoding response body";

} // namespace desk::net
