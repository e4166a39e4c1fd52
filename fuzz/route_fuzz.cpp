// Arbitrary bytes as a route the page is handed: as given (a notification's url, a sign-in's
// route), and as the rest of a link of the program's own scheme and of a web address on the API
// host. Checks, beyond "no crash", on every route that passes:
// - it begins with "/", holds no fragment, no blank, no control character and no byte outside
//   ASCII (the URL parser has escaped them), and neither "//" nor "/\" begins it;
// - resolved against another page of the application's origin it stays there, and resolved
//   against a web address it stays on that address's host, also with its path percent-decoded;
// - it passes the check again unchanged.

#include "desk/net/percent_encoding.hpp"
#include "desk/net/url.hpp"
#include "shell/links.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace links = quorin_shell::links;
using desk::net::url;

constexpr std::string_view api_host = "kestrow.quorin.app";
constexpr std::string_view scheme = "quorin-kestrow";

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Where `reference` leads from `base`, as "scheme://host:port", or "" when it does not resolve.
std::string lands_on(std::string_view reference, std::string_view base) {
    auto resolved = url::parse(reference, base);
    if (!resolved)
        return {};
    return std::string(resolved->scheme()) + "://" + std::string(resolved->host());
}

void check_route(const std::string& route) {
    check(route.starts_with('/'));
    check(!route.starts_with("//") && !route.starts_with("/\\"));
    for (unsigned char c : route)
        check(c > 0x20 && c < 0x7f && c != '#');
    check(lands_on(route, "desk://localhost/some/page?x") == "desk://localhost");
    check(lands_on(route, "https://fuzz.example:8443/a/b") == "https://fuzz.example:8443");
    std::string decoded;
    desk::net::percent::append_decoded(decoded, route.substr(0, route.find('?')));
    std::string text;
    desk::net::percent::append_utf8_repaired(text, decoded);
    check(lands_on(text, "https://fuzz.example/") == "https://fuzz.example");
    check(lands_on(text, "desk://localhost/") == "desk://localhost");
    check(links::route(route) == route);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto route = links::route(input))
        check_route(*route);
    const std::string prefixes[] = {std::string(scheme) + "://open", std::string(scheme) + ":",
                                    std::string(scheme) + "://",
                                    "https://" + std::string(api_host)};
    for (const auto& prefix : prefixes) {
        auto link = url::parse(prefix + std::string(input));
        if (!link)
            continue;
        if (auto route = links::app_path(*link, api_host, scheme))
            check_route(*route);
    }
    return 0;
}
