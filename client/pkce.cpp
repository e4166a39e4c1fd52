#include "client/pkce.hpp"

#include "desk/net/form_urlencoded.hpp"
#include "desk/net/url.hpp"
#include "desk/util/base64.hpp"
#include "desk/util/crypto.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quorin_client::pkce {

namespace {

constexpr std::size_t verifier_bytes = 32;
constexpr std::size_t code_length = 64;

bool is_code(std::string_view code) {
    return code.size() == code_length && std::ranges::all_of(code, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A route that stays inside the application: "//host" would name another site.
bool is_route(std::string_view to) {
    return to.starts_with('/') && (to.size() == 1 || to[1] != '/');
}

// What may stand between "auth" and the "#": nothing, "/", or either followed by a query.
bool is_return_head(std::string_view head) {
    if (head.starts_with('/'))
        head.remove_prefix(1);
    return head.empty() || head.starts_with('?');
}

} // namespace

Pkce Pkce::make() {
    return from_verifier(desk::util::base64url_encode(desk::util::random_bytes(verifier_bytes)));
}

Pkce Pkce::from_verifier(std::string verifier) {
    auto digest = desk::util::sha256(desk::util::as_bytes(verifier));
    auto challenge = desk::util::base64url_encode(digest);
    return {std::move(verifier), std::move(challenge)};
}

desk::result<std::string> sign_in_url(std::string_view base, std::string_view app,
                                      std::string_view challenge) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    auto url = desk::net::url::parse(std::string(base) + "/login/");
    if (!url)
        return std::unexpected(std::move(url.error()));

    // Appended to a query the base may already carry, as further pairs.
    std::string query(url->query().value_or(""));
    desk::net::form_pairs pairs{
        {"app", std::string(app)}, {"native", "1"}, {"challenge", std::string(challenge)}};
    if (!query.empty())
        query += '&';
    query += desk::net::serialize_form_urlencoded(pairs);
    url->set_query(query);
    return url->href();
}

std::optional<AuthReturn> parse_auth_return(std::string_view url, std::string_view scheme) {
    if (!url.starts_with(scheme) || !url.substr(scheme.size()).starts_with("://auth"))
        return std::nullopt;
    auto rest = url.substr(scheme.size() + std::string_view("://auth").size());

    auto hash = rest.find('#');
    if (hash == std::string_view::npos || !is_return_head(rest.substr(0, hash)))
        return std::nullopt;

    std::optional<std::string> code;
    std::optional<std::string> to;
    for (auto& [name, value] : desk::net::parse_form_urlencoded(rest.substr(hash + 1))) {
        if (name == "code")
            code = std::move(value);
        else if (name == "to")
            to = std::move(value);
    }
    if (!code || !is_code(*code))
        return std::nullopt;
    if (!to || !is_route(*to))
        to.emplace(1, '/');
    return AuthReturn{std::move(*code), std::move(*to)};
}

} // namespace quorin_client::pkce
