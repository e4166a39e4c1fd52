// Parses arbitrary input as an absolute URL and against a few bases. Every successful parse must
// serialise to an href that parses again to the same href, and the URL API's getters must
// describe that href.

#include "desk/net/url.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(const desk::result<desk::net::url>& parsed) {
    if (!parsed)
        return;
    const auto& u = *parsed;
    auto again = desk::net::url::parse(u.href());
    if (!again || again->href() != u.href())
        std::abort();
    std::string rebuilt(u.protocol());
    if (u.has_host()) {
        rebuilt += "//";
        if (!u.username().empty() || !u.password().empty()) {
            rebuilt += u.username();
            if (!u.password().empty()) {
                rebuilt += ':';
                rebuilt += u.password();
            }
            rebuilt += '@';
        }
        rebuilt += u.host();
    } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
        rebuilt += "/.";
    }
    rebuilt += u.pathname();
    if (u.query())
        rebuilt += '?', rebuilt += *u.query();
    if (u.fragment())
        rebuilt += '#', rebuilt += *u.fragment();
    if (rebuilt != u.href())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::array<desk::net::url, 5> bases = [] {
        auto make = [](std::string_view s) { return *desk::net::url::parse(s); };
        return std::array{make("http://user:pw@example.org:8080/a/b/c?q#f"),
                          make("file:///C:/dir/file"), make("sc://host/p/q"),
                          make("mailto:someone@example.org"), make("sc:/a/b")};
    }();
    check(desk::net::url::parse(input));
    for (const auto& base : bases)
        check(desk::net::url::parse(input, base));
    return 0;
}
