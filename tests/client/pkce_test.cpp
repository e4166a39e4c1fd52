/*
 * Tests the PKCE helpers: making verifier and challenge pairs, building the sign-in URL from a
 * base address, app name and challenge, and parsing the link that returns a sign-in code. Pairs
 * must be 43-character unpadded base64url text and must be rebuilt the same from their verifier. A
 * sign-in URL that cannot be built must carry the URL parser's own error for the trimmed base plus
 * "/login/". The return-link parser is driven by a table of accepted and rejected links.
 */
#include "client/pkce.hpp"
#include "desk/net/url.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quorin_client::pkce {
namespace {

// True for the empty string as well. The alphabet is base64url with no "=" padding.
bool is_base64url(const std::string& text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

TEST(Pkce, FreshPairsAreUnpaddedBase64UrlAndDiffer) {
    auto a = Pkce::make();
    auto b = Pkce::make();
    for (const auto& text : {a.verifier, a.challenge, b.verifier, b.challenge}) {
        // 43 is the unpadded base64url length of 32 bytes: 256 bits / 6 bits per character = 42.7,
        // rounded up to 43.
        EXPECT_EQ(text.size(), 43u) << text;
        EXPECT_TRUE(is_base64url(text)) << text;
    }
    EXPECT_NE(a.verifier, b.verifier);
    // Rebuilding from the verifier gives an equal pair, so the challenge depends on the verifier
    // alone.
    EXPECT_EQ(Pkce::from_verifier(a.verifier), a);
}

TEST(Pkce, ChallengeIsTheS256Value) {
    // RFC 7636, appendix B.
    auto pair = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pair.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pair.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Any text is taken: SHA-256 of nothing.
    EXPECT_EQ(Pkce::from_verifier("").challenge, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(SignInUrl, TrimsTheBaseNormalisesAndAppendsTheQuery) {
    struct sign_in_case {
        std::string base;
        std::string app;
        std::string expected;
    };
    // The challenge is appended exactly as passed, after app and native=1.
    const std::string query = "?app=kestrow&native=1&challenge=E9Melhoa2Ow-cM_";
    // Trailing slashes are trimmed and a path is kept. Scheme and host are lowercased and the
    // default port 443 is dropped. In the app name a space becomes "+", while "&", "=", "/" and
    // non-ASCII bytes are percent-encoded and "*-._" stay as they are.
    const sign_in_case cases[] = {
        {"https://auth.example.com", "kestrow", "https://auth.example.com/login/" + query},
        {"https://auth.example.com///", "kestrow", "https://auth.example.com/login/" + query},
        {"https://auth.example.com/sso/", "kestrow", "https://auth.example.com/sso/login/" + query},
        {"HTTPS://Auth.EXAMPLE.com:443", "kestrow", "https://auth.example.com/login/" + query},
        {"http://127.0.0.1:8080", "kestrow", "http://127.0.0.1:8080/login/" + query},
        // A query the base already carries is kept; the pairs follow it.
        {"https://auth.example.com/?x=1&", "kestrow",
         "https://auth.example.com/?x=1&/login/&" + query.substr(1)},
        {"https://auth.example.com", "a b&c=d/\xC3\xA9*-._",
         "https://auth.example.com/login/?app=a+b%26c%3Dd%2F%C3%A9*-._&native=1&challenge="
         "E9Melhoa2Ow-cM_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto url = sign_in_url(c.base, c.app, "E9Melhoa2Ow-cM_");
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, c.expected);
    }
}

TEST(SignInUrl, BaseThatFormsNoUrlFailsWithTheParsersMessage) {
    // No text, a bare slash, no scheme, a space in the host and an unclosed bracket.
    for (std::string base : {"", "/", "auth.example.com", "https://exa mple.com", "http://[::1"}) {
        SCOPED_TRACE(base);
        auto url = sign_in_url(base, "kestrow", "c");
        ASSERT_FALSE(url) << *url;
        // Trims the same way the function does, so both "" and "/" turn into "/login/". That is
        // the text the parser must reject with the same error.
        while (base.ends_with('/'))
            base.pop_back();
        auto parsed = desk::net::url::parse(base + "/login/");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(url.error(), parsed.error());
        EXPECT_FALSE(url.error().message.empty());
    }
}

TEST(ParseAuthReturn, ReadsCodeAndRoute) {
    // 64 lowercase hex characters. The cases show the decoded code must be exactly 64 characters
    // from 0-9 and a-f.
    const std::string code = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string other = std::string(64, 'f');
    struct return_case {
        std::string link;
        std::optional<AuthReturn> expected;
    };
    // The scheme and the host "auth" must match exactly, in lower case, with no port and with a
    // path that is empty or "/". Pairs are read from the fragment and the query is ignored. The
    // last pair of a name wins, so a bad last code fails even after a good one. A decoded route
    // must start with a single "/", or it becomes "/", and invalid percent-encoded bytes turn into
    // U+FFFD.
    const return_case cases[] = {
        // Accepted forms.
        {"quorin-kestrow://auth#code=" + code + "&to=/issues/7", AuthReturn{code, "/issues/7"}},
        {"quorin-kestrow://auth/?source=web#to=/a&code=" + code, AuthReturn{code, "/a"}},
        {"quorin-kestrow://auth/#code=" + code, AuthReturn{code, "/"}},
        {"quorin-kestrow://auth?x#code=" + code, AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#&&code=" + code + "&&x=1&", AuthReturn{code, "/"}},
        // The last pair of a name wins, for the code too.
        {"quorin-kestrow://auth#code=" + other + "&code=" + code, AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=zz&code=" + code, AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&code=zz", std::nullopt},
        {"quorin-kestrow://auth#to=/a&to=/b&code=" + code, AuthReturn{code, "/b"}},
        // Routes: decoded, and replaced by "/" unless they stay inside the application.
        {"quorin-kestrow://auth#code=" + code + "&to=%2Fissues%3Fq%3Da+b",
         AuthReturn{code, "/issues?q=a b"}},
        {"quorin-kestrow://auth#code=" + code + "&to=/", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=//evil", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=%2F%2Fevil", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=issues", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=https://evil.example/", AuthReturn{code, "/"}},
        {"quorin-kestrow://auth#code=" + code + "&to=/%FF", AuthReturn{code, "/\xEF\xBF\xBD"}},
        // Not return links.
        {"quorin-kestrow://auth?code=" + code, std::nullopt},
        {"quorin-kestrow://auth/extra#code=" + code, std::nullopt},
        {"quorin-kestrow://authx#code=" + code, std::nullopt},
        {"quorin-kestrow://auth:80#code=" + code, std::nullopt},
        {"quorin-kestrow://auth//#code=" + code, std::nullopt},
        {"QUORIN-KESTROW://auth#code=" + code, std::nullopt},
        {"quorin-kestrow://AUTH#code=" + code, std::nullopt},
        {" quorin-kestrow://auth#code=" + code, std::nullopt},
        {"quorin-kestrowx://auth#code=" + code, std::nullopt},
        {"other://auth#code=" + code, std::nullopt},
        {"quorin-kestrow://auth#to=/a", std::nullopt},
        {"quorin-kestrow://auth#", std::nullopt},
        {"quorin-kestrow://auth", std::nullopt},
        // Malformed codes.
        {"quorin-kestrow://auth#code=" + code.substr(1), std::nullopt},
        {"quorin-kestrow://auth#code=" + code + "0", std::nullopt},
        {"quorin-kestrow://auth#code=" + code.substr(1) + "A", std::nullopt},
        {"quorin-kestrow://auth#code=" + code.substr(1) + "g", std::nullopt},
        {"quorin-kestrow://auth#code=" + code.substr(1) + "+", std::nullopt},
        {"quorin-kestrow://auth#code=", std::nullopt},
        // The code is checked once decoded.
        {"quorin-kestrow://auth#code=" + code.substr(1) + "%66",
         AuthReturn{code.substr(1) + "f", "/"}},
        {"quorin-kestrow://auth#code=" + code.substr(1) + "%46", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // The expected scheme is passed in, not fixed inside the parser.
        auto got = parse_auth_return(c.link, "quorin-kestrow");
        // ASSERT stops the case when the two disagree, so *c.expected below is dereferenced only
        // when it holds a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

} // namespace
} // namespace quorin_client::pkce
