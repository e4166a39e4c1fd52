// Arbitrary bytes as a sign-in return link, both as the whole link and as the fragment of one
// (which reaches the pair parsing and the checks of code and route far more often). Checks,
// beyond "no crash":
// - an accepted link has a 64-digit lower-case hex code and a route that begins with "/" and,
//   unless it is exactly "/", not with "//";
// - writing the accepted code and route into a fresh link reads back the same.

#include "client/pkce.hpp"
#include "desk/net/form_urlencoded.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quorin_client::pkce::AuthReturn;
using quorin_client::pkce::parse_auth_return;

constexpr std::string_view scheme = "quorin-kestrow";

void check(bool condition) {
    if (!condition)
        std::abort();
}

void check_return(const AuthReturn& r) {
    check(r.code.size() == 64);
    for (char c : r.code)
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    check(r.to.starts_with('/'));
    check(r.to == "/" || !r.to.starts_with("//"));

    std::string link = "quorin-kestrow://auth/?ignored#to=";
    desk::net::append_form_urlencoded(link, r.to);
    link += "&code=" + r.code;
    const auto again = parse_auth_return(link, scheme);
    check(again.has_value() && *again == r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto r = parse_auth_return(input, scheme))
        check_return(*r);
    if (auto r = parse_auth_return("quorin-kestrow://auth#" + std::string(input), scheme))
        check_return(*r);
    return 0;
}
