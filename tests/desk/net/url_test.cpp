#include "desk/net/url.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desk::net {
namespace {

using segments = std::vector<std::string_view>;

TEST(url, record_parts_are_normalised_as_callers_compare_them) {
    struct expectation {
        const char* input;
        std::string_view scheme;
        host_kind kind;
        std::string_view hostname;
        std::optional<std::uint16_t> port;
        std::string_view path;
        std::optional<std::string_view> query;
        std::optional<std::string_view> fragment;
    };
    const expectation cases[] = {
        {"HTTPS://Example.COM:443/a?b#c", "https", host_kind::domain, "example.com", std::nullopt,
         "/a", "b", "c"},
        {"http://Example.com:8080", "http", host_kind::domain, "example.com", 8080, "/",
         std::nullopt, std::nullopt},
        {"quorin-kestrow://Open/x", "quorin-kestrow", host_kind::opaque, "Open", std::nullopt, "/x",
         std::nullopt, std::nullopt},
        {"QUORIN-KESTROW:issues/42", "quorin-kestrow", host_kind::none, "", std::nullopt,
         "issues/42", std::nullopt, std::nullopt},
        {"mailto:Someone@Example.org?subject=x", "mailto", host_kind::none, "", std::nullopt,
         "Someone@Example.org", "subject=x", std::nullopt},
        {"http://[0:0::1]:80/", "http", host_kind::ipv6, "[::1]", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"http://0x7f.1/", "http", host_kind::ipv4, "127.0.0.1", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"https://B\xC3\xBC"
         "cher.example/",
         "https", host_kind::domain, "xn--bcher-kva.example", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"file:///C:/x", "file", host_kind::empty, "", std::nullopt, "/C:/x", std::nullopt,
         std::nullopt},
        {"sc://h:0?#", "sc", host_kind::opaque, "h", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = url::parse(c.input);
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->scheme(), c.scheme);
        EXPECT_EQ(u->host_type(), c.kind);
        EXPECT_EQ(u->hostname(), c.hostname);
        EXPECT_EQ(u->port_number(), c.port);
        EXPECT_EQ(u->path(), c.path);
        EXPECT_EQ(u->query(), c.query);
        EXPECT_EQ(u->fragment(), c.fragment);
    }
}

TEST(url, url_api_getters_follow_the_serialisation) {
    auto u = url::parse("HTTP://u:p@[::1]:8080/a/./b/../c?q=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "http://u:p@[::1]:8080/a/c?q=1#frag");
    EXPECT_EQ(u->protocol(), "http:");
    EXPECT_EQ(u->username(), "u");
    EXPECT_EQ(u->password(), "p");
    EXPECT_EQ(u->host(), "[::1]:8080");
    EXPECT_EQ(u->hostname(), "[::1]");
    EXPECT_EQ(u->port(), "8080");
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->search(), "?q=1");
    EXPECT_EQ(u->hash(), "#frag");
    EXPECT_EQ(u->origin(), "http://[::1]:8080");

    // Empty query and fragment are present in the record but invisible to search and hash.
    auto empty = url::parse("sc:x?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->href(), "sc:x?#");
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
}

TEST(url, path_segments_and_an_empty_first_segment_without_host) {
    auto u = url::parse("http://x/a//b/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->path_segments(), (segments{"a", "", "b", ""}));

    // Without the "/." the href would read "sc://x", a URL with host x.
    auto no_host = url::parse("sc:/.//x");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->href(), "sc:/.//x");
    EXPECT_EQ(no_host->pathname(), "//x");
    EXPECT_EQ(no_host->path_segments(), (segments{"", "x"}));
    EXPECT_EQ(url::parse(no_host->href())->href(), no_host->href());

    auto opaque = url::parse("mailto:a@b/c");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_TRUE(opaque->path_segments().empty());
}

TEST(url, failures_carry_short_messages) {
    const std::pair<const char*, const char*> cases[] = {
        {"/just/a/path", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/p", "empty host"},
        {"http://x:99999/", "invalid port number"},
        {"http://x:1a/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://a%3Cb/", "invalid domain character"},
        {"http://\xE2\x80\x8D.example/", "invalid international domain name"},
        {"http://\xFF/", "invalid international domain name"},
        {"sc://a<b/", "invalid host character"},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto u = url::parse(input);
        ASSERT_FALSE(u) << u->href();
        EXPECT_EQ(u.error().message, message);
    }
    auto against_opaque = url::parse("x", *url::parse("mailto:a@b"));
    ASSERT_FALSE(against_opaque);
    EXPECT_EQ(against_opaque.error().message, "relative URL against a URL with an opaque path");
    auto bad_base = url::parse("x", std::string_view("nope"));
    ASSERT_FALSE(bad_base);
    EXPECT_EQ(bad_base.error().message, "invalid base URL: relative URL without a base");
}

TEST(url, set_query_replaces_the_query_and_keeps_the_fragment) {
    auto sign_in = url::parse("HTTPS://Example.org:443/login/");
    ASSERT_TRUE(sign_in);
    sign_in->set_query("app=kestrow&native=1&challenge=Ab-_");
    EXPECT_EQ(sign_in->href(), "https://example.org/login/?app=kestrow&native=1&challenge=Ab-_");
    EXPECT_EQ(sign_in->query(), "app=kestrow&native=1&challenge=Ab-_");

    auto u = url::parse("http://x/p?old#frag");
    ASSERT_TRUE(u);
    u->set_query("a=b");
    EXPECT_EQ(u->href(), "http://x/p?a=b#frag");
    EXPECT_EQ(u->fragment(), "frag");
    u->set_query(std::nullopt);
    EXPECT_EQ(u->href(), "http://x/p#frag");
    EXPECT_EQ(u->query(), std::nullopt);
    EXPECT_EQ(u->pathname(), "/p");

    // A "#" or space in the new query cannot end the query early or break the href.
    u->set_query("a b#c'");
    EXPECT_EQ(u->href(), "http://x/p?a%20b%23c%27#frag");
    EXPECT_EQ(url::parse(u->href())->href(), u->href());

    auto opaque = url::parse("sc:opaque#f");
    ASSERT_TRUE(opaque);
    opaque->set_query("x'y");
    EXPECT_EQ(opaque->href(), "sc:opaque?x'y#f");
    EXPECT_EQ(opaque->pathname(), "opaque");
}

TEST(url, first_long_host_on_a_thread_is_serialised_exactly) {
    // Each thread parses into its own scratch record; the first host that outgrows a fresh
    // string's inline buffer (16 to 29 bytes) once came back with uninitialised bytes.
    std::optional<result<url>> parsed;
    std::thread([&] { parsed = url::parse("https://Auth.Example.com/login/"); }).join();
    ASSERT_TRUE(*parsed) << (*parsed).error().message;
    EXPECT_EQ((*parsed)->href(), "https://auth.example.com/login/");
    EXPECT_EQ((*parsed)->hostname(), "auth.example.com");
}

TEST(url, resolves_references_against_a_parsed_base) {
    auto base = url::parse("quorin-kestrow://open/issues/42?x#y");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"43", "quorin-kestrow://open/issues/43"},
        {"../projects", "quorin-kestrow://open/projects"},
        {"?z", "quorin-kestrow://open/issues/42?z"},
        {"#z", "quorin-kestrow://open/issues/42?x#z"},
        {"//Other/p", "quorin-kestrow://Other/p"},
        {"https://a.example/", "https://a.example/"},
    };
    for (const auto& [input, href] : cases) {
        SCOPED_TRACE(input);
        auto u = url::parse(input, *base);
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->href(), href);
    }
}

} // namespace
} // namespace desk::net
