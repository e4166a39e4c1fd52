#pragma once

// The proof key of a browser sign-in (RFC 7636, method S256), the address of the sign-in page and
// the reading of the link the sign-in service sends the browser back to.
//
// Sign-in runs in the system browser: the program keeps the verifier, sends the challenge in the
// sign-in address, and later proves with the verifier that it started the sign-in. Everything here
// is pure (no state, no I/O) and may be called from any thread.

#include "desk/util/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorin_client::pkce {

// One proof-key pair, made whole and never changed.
struct Pkce {
    // 43 characters of base64url without padding; from make(), 32 random bytes.
    std::string verifier;
    // base64url without padding of the SHA-256 digest of the verifier's bytes: 43 characters.
    std::string challenge;

    // A pair with a fresh verifier from the process's cryptographically secure generator.
    [[nodiscard]] static Pkce make();

    // The pair of a given verifier. Any text is accepted; the program passes only verifiers made
    // by make().
    [[nodiscard]] static Pkce from_verifier(std::string verifier);

    friend bool operator==(const Pkce&, const Pkce&) = default;
};

// What a sign-in return link carries.
struct AuthReturn {
    // The one-time hand-off code: exactly 64 characters, each 0-9 or a-f.
    std::string code;
    // The in-app route to open after sign-in: never empty, begins with "/", never with "//"
    // unless it is exactly "/".
    std::string to;

    friend bool operator==(const AuthReturn&, const AuthReturn&) = default;
};

// The sign-in page for `challenge`: `base` without its trailing slashes, then "/login/", parsed as
// a URL (and so normalised), with the query app, native=1 and challenge appended in that order,
// form-urlencoded. Fails with the URL parser's message when that text is not a URL.
[[nodiscard]] desk::result<std::string> sign_in_url(std::string_view base, std::string_view app,
                                                    std::string_view challenge);

// Reads `url` as "{scheme}://auth", an optional "/", an optional ignored query, then a fragment of
// form-urlencoded pairs among which `code` (required, the last one counts) and `to` (optional).
// The prefix is compared byte for byte. None for anything that is not such a link or whose code
// is malformed; a missing or unusable route becomes "/" and never refuses the link.
[[nodiscard]] std::optional<AuthReturn> parse_auth_return(std::string_view url,
                                                          std::string_view scheme);

} // namespace quorin_client::pkce
