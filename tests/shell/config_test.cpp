#include "apps/kestrow/spec.hpp"
#include "shell/config.hpp"
#include "shell/updates.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace {

using quorin_shell::config::Spec;

TEST(ConfigDeathTest, ReadingTheSiteDescriptionBeforeItIsRecordedStopsTheProgram) {
    // A fresh process: other tests of this executable record the description.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so the child must print exactly that one line to
    // stderr and nothing more.
    EXPECT_DEATH((void)quorin_shell::config::spec(),
                 "^quorin_shell::config::set runs before anything else\n$");
}

TEST(Config, TheFirstRecordedDescriptionWins) {
    static constexpr Spec other{
        "Other", "other", "app.other", "other", "https://other.example", "Other", "/", 1, 1, 1, 1};
    // The second set is ignored without an error: spec() still returns the address of SPEC itself,
    // not of other and not of a copy.
    quorin_shell::config::set(quorin_kestrow::SPEC);
    quorin_shell::config::set(other);
    EXPECT_EQ(&quorin_shell::config::spec(), &quorin_kestrow::SPEC);
    EXPECT_EQ(quorin_shell::config::spec().name, "Quorin Kestrow");
}

// Captures the map by value so the lookup outlives the caller's map; any name not in it reads as
// unset.
desk::plugins::env_lookup fake_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        if (auto found = values.find(std::string(name)); found != values.end())
            return found->second;
        return std::nullopt;
    };
}

TEST(Config, EnvUrlTakesOnlyHttpOverridesAndTrimsTrailingSlashes) {
    constexpr std::string_view fallback = "https://kestrow.quorin.app/";
    struct sample {
        std::optional<std::string> value;
        std::string expected;
    };
    const sample samples[] = {
        {std::nullopt, "https://kestrow.quorin.app"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"https://api.example.com///", "https://api.example.com"},
        {"https://API.Example.com:444/Base/", "https://API.Example.com:444/Base"},
        {"https://", "https:"},
        {"http://", "http:"},
        {"HTTPS://api.example.com", "https://kestrow.quorin.app"},
        {"api.example.com", "https://kestrow.quorin.app"},
        {"ftp://api.example.com", "https://kestrow.quorin.app"},
        {" https://api.example.com", "https://kestrow.quorin.app"},
        {"", "https://kestrow.quorin.app"},
        {"https://caf\xc3", "https://kestrow.quorin.app"}, // not UTF-8
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.value.value_or("(unset)"));
        // A new map for each sample, so an unset sample has no QUORIN_API at all rather than an
        // empty one.
        std::map<std::string, std::string> env;
        if (s.value)
            env["QUORIN_API"] = *s.value;
        EXPECT_EQ(quorin_shell::config::env_url("QUORIN_API", fallback, fake_env(env)), s.expected);
    }
}

TEST(Config, HostOfGivesTheLowerCasedHostWithoutThePort) {
    struct sample {
        std::string base;
        std::string host;
    };
    // The host is lowercased and the port dropped. A bare scheme, text that does not parse and a
    // URL with no authority give an empty host, while an unknown scheme written with // still
    // yields its host.
    const sample samples[] = {
        {"https://kestrow.quorin.app", "kestrow.quorin.app"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"https://API.Example.com:444/Base", "api.example.com"},
        {"https:", ""},
        {"not a url", ""},
        {"quorin-kestrow:issues/42", ""},
        {"sc://Opaque.Host/x", "opaque.host"},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.base);
        EXPECT_EQ(quorin_shell::config::host_of(s.base), s.host);
    }
}

TEST(Config, QuorinSiteIsTheMakersDomainOrAHostUnderIt) {
    struct sample {
        std::string host;
        bool ours;
    };
    // The match is case-sensitive and by suffix: the domain itself or anything ending in
    // ".quorin.app" counts, even with an empty label in front. Uppercase input fails, so callers
    // depend on host_of lowercasing first.
    const sample samples[] = {
        {"quorin.app", true},       {"kestrow.quorin.app", true}, {"a.b.c.quorin.app", true},
        {"notquorin.app", false},   {"QUORIN.APP", false},        {"", false},
        {"quorin.app.evil", false}, {".quorin.app", true},        {"app", false},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.host);
        EXPECT_EQ(quorin_shell::config::quorin_site(s.host), s.ours);
    }
}

TEST(Config, TheMakersAddressesAreHttpsOnTheMakersDomain) {
    for (std::string_view address :
         {quorin_kestrow::SPEC.origin, quorin_shell::config::default_auth_base,
          quorin_shell::updates::default_update_base, quorin_shell::config::help_page}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(address.starts_with("https://"));
        EXPECT_TRUE(quorin_shell::config::quorin_site(quorin_shell::config::host_of(address)));
    }
}

// The base addresses are fixed by the first use in a process, so each case runs in its own.
TEST(ConfigDeathTest, BaseAddressesComeFromTheEnvironmentAtFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // First child: both variables set, trailing slashes trimmed, api_host taken from the API base.
    // Setting QUORIN_API again after the first read leaves api_base unchanged.
    EXPECT_EXIT(
        {
            setenv("QUORIN_API", "http://127.0.0.1:8080/", 1);
            setenv("QUORIN_AUTH", "http://127.0.0.1:9090//", 1);
            quorin_shell::config::set(quorin_kestrow::SPEC);
            std::fprintf(stderr, "%s|%s|%s\n", quorin_shell::config::api_base().c_str(),
                         quorin_shell::config::api_host().c_str(),
                         quorin_shell::config::auth_base().c_str());
            setenv("QUORIN_API", "https://later.example", 1);
            std::fprintf(stderr, "%s\n", quorin_shell::config::api_base().c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^http://127.0.0.1:8080\\|127.0.0.1\\|http://127.0.0.1:9090\nhttp://127.0.0.1:8080\n$");
    // Second child: unsetenv is needed because the child inherits the parent's environment; with
    // both variables unset the defaults apply, and the auth base is on a different host from the
    // API base.
    EXPECT_EXIT(
        {
            unsetenv("QUORIN_API");
            unsetenv("QUORIN_AUTH");
            quorin_shell::config::set(quorin_kestrow::SPEC);
            std::fprintf(stderr, "%s|%s|%s\n", quorin_shell::config::api_base().c_str(),
                         quorin_shell::config::api_host().c_str(),
                         quorin_shell::config::auth_base().c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^https://kestrow.quorin.app\\|kestrow.quorin.app\\|https://accounts.quorin.app\n$");
}

} // namespace
