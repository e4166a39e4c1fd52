#pragma once

#include "desk/net/url.hpp"
#include "desk/util/error.hpp"

#include <string>
#include <string_view>

// The host parser of the URL parser, apart because it is the only piece that talks to the IDNA
// library.
namespace desk::net {

// Parses the host text `input` (between "//"-authority and port) and appends its serialisation
// to `out`. Special schemes get domains (UTS #46 to ASCII), IPv4 and IPv6 addresses; other
// schemes get opaque hosts and IPv6 addresses. `input` must not be empty for special schemes.
[[nodiscard]] result<host_kind> append_host(std::string& out, std::string_view input,
                                            bool is_special);

// The URL Standard's "domain to ASCII" with beStrict false: ASCII input is only lower-cased;
// other input goes through UTS #46 ToASCII (non-transitional, CheckBidi, CheckJoiners, no
// hyphen, STD3 or DNS length rules). `domain` is UTF-8; ill-formed UTF-8 fails.
[[nodiscard]] result<std::string> domain_to_ascii(std::string_view domain);

} // namespace desk::net
