/*
 * Checks the shell's link rules with tables of rows, each pairing an input text with the expected
 * answer, and every loop names the failing row's text. in_app decides whether a parsed address
 * belongs to the application's own origin or to a document that has no origin. route accepts a
 * path-and-query text only when no way of resolving it could leave that origin. app_path maps web
 * addresses on a given API host, and links of the program's own scheme, to such routes. The parsed
 * helper turns row texts into url values, so every url-taking test also depends on url::parse
 * accepting its rows.
 */
#include "shell/links.hpp"

#include <gtest/gtest.h>

namespace {

using desk::net::url;
namespace links = quorin_shell::links;

// Records a failure naming the text when it does not parse, yet still hands back a url (a parsed
// fallback) so the row's own expectation can run and report too.
url parsed(std::string_view text) {
    auto u = url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : *url::parse("about:invalid");
}

TEST(Links, InAppAcceptsOnlyTheApplicationsOwnOriginAndDocumentsWithoutOne) {
    const std::pair<std::string_view, bool> rows[] = {
        {"desk://localhost/index.html", true},
        {"desk://localhost/", true},
        {"desk://localhost", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"data:text/plain,hello", true},
        {"blob:desk://localhost/5f0c2d7e", true},
        {"ipc://localhost/command", true},
        // Scheme, host and port are compared whole.
        {"desk://localhost:8080/", false},
        {"desk://LOCALHOST/", false},
        {"desk://elsewhere.example/", false},
        {"desk://user@localhost/", false},
        {"desk:/index.html", false},
        // A "*.localhost" name reaches whatever listens on the loopback: never the application.
        {"http://desk.localhost/issues", false},
        {"HTTPS://DESK.LOCALHOST/", false},
        {"http://desk.localhost:41234/", false},
        {"http://localhost/", false},
        {"blob:http://127.0.0.1:8080/5f0c2d7e", false},
        {"blob:https://desk.localhost/5f0c2d7e", false},
        {"https://kestrow.quorin.app/issues", false},
        {"file:///etc/hostname", false},
        {"mailto:support@example.com", false},
        {"tel:+15550100", false},
        {"quorin-kestrow://open/issues/42", false},
        {"ftp://desk.localhost/", false},
    };
    // Each row is checked on its own, so one wrong answer does not hide the others.
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(links::in_app(parsed(text)), expected) << text;
}

// A route is returned as the very text given, with no normalising of dots, escapes or fragments.
// It is refused whenever the text does not start with a single "/", or when any reading of it
// (tabs or newlines dropped, backslashes taken as slashes, escapes such as %2F or %5C decoded)
// would start a host part.
TEST(Links, ARouteIsAPathAndQueryThatStaysOnTheApplicationsOrigin) {
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {"/", "/"},
        {"/issues/42?tab=activity", "/issues/42?tab=activity"},
        {"/x?", "/x?"},
        {"/?tab=inbox", "/?tab=inbox"},
        // Handed on as the text it is: the page's router reads it as it was given.
        {"/issues/42#comment-3", "/issues/42#comment-3"},
        {"/a/../b/./c", "/a/../b/./c"},
        {"/search?q=a b", "/search?q=a b"},
        {"/is\tsues", "/is\tsues"},
        {"/files/a%2Fb", "/files/a%2Fb"},
        {"/a\\b", "/a\\b"},
        {"/@elsewhere.example", "/@elsewhere.example"},
        // Not a path.
        {"", std::nullopt},
        {"issues/42", std::nullopt},
        {"?tab=inbox", std::nullopt},
        {" /issues", std::nullopt},
        {"\\elsewhere.example", std::nullopt},
        {"https://elsewhere.example/", std::nullopt},
        {"desk://localhost/issues", std::nullopt},
        // Another origin, however the page resolves it: against its own address, against a web
        // address, or with the path decoded first.
        {"//elsewhere.example", std::nullopt},
        {"//elsewhere.example/issues?x=1", std::nullopt},
        {"/\\elsewhere.example", std::nullopt},
        {"/\t/elsewhere.example", std::nullopt},
        {"/\n/elsewhere.example", std::nullopt},
        {"/%09/elsewhere.example", std::nullopt},
        {"/%2F%2Felsewhere.example", std::nullopt},
        {"/%5Celsewhere.example", std::nullopt},
        {"/%2f/elsewhere.example", std::nullopt},
        // ... also when the host it names is the one of the address it is resolved against.
        {"/./\\/localhost/x", std::nullopt},
        {"/.//localhost/x", std::nullopt},
        // Naming the application's own origin is no route either: against a web address it
        // names another host.
        {"//localhost/x?y", std::nullopt},
        {"//localhost", std::nullopt},
        {"//localhost?x", std::nullopt},
    };
    // Besides the table, every accepted route is fed back in: route must be idempotent, so a route
    // that passed once passes again unchanged.
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(links::route(text), expected) << text;
        if (expected) {
            EXPECT_EQ(links::route(*expected), expected) << "a route passes again unchanged";
        }
    }
}

// For a web address, the host is compared ignoring case while the path keeps it ("/Issues"), the
// fragment is dropped and an empty path becomes "/". Paths below /v1/ and /files/ stay the API's,
// but "/v1" and "/files" themselves map. For the program's scheme, the host "open" (or none) is
// dropped, "auth" is refused, and any other host becomes the first segment, as in "//issues/42"
// giving "/issues/42". Spaces are percent-encoded ("/a b?c d" gives "/a%20b?c%20d"), and the
// result must still pass route.
TEST(Links, AppPathMapsTheApiHostAndTheProgramsOwnLinksToRoutes) {
    constexpr std::string_view api_host = "kestrow.quorin.app";
    constexpr std::string_view scheme = "quorin-kestrow";
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        // The web application's own addresses, whatever the scheme or port.
        {"https://kestrow.quorin.app/issues/42?tab=activity#comment-3", "/issues/42?tab=activity"},
        {"https://kestrow.quorin.app", "/"},
        {"http://kestrow.quorin.app:8080/issues", "/issues"},
        {"HTTPS://Kestrow.Quorin.App/Issues", "/Issues"},
        {"https://kestrow.quorin.app/search?q=a%20b&x", "/search?q=a%20b&x"},
        {"https://kestrow.quorin.app/x?", "/x?"},
        // ... but not the API's own paths, nor other hosts.
        {"https://kestrow.quorin.app/v1/issues", std::nullopt},
        {"https://kestrow.quorin.app/files/report.pdf", std::nullopt},
        {"https://kestrow.quorin.app/v1", "/v1"},
        {"https://kestrow.quorin.app/files", "/files"},
        {"https://kestrow.quorin.app/v1x", "/v1x"},
        {"https://kestrow.quorin.app//elsewhere.example", std::nullopt},
        {"https://kestrow.quorin.app/\\elsewhere.example/x", std::nullopt},
        {"https://kestrow.quorin.app/%5Celsewhere.example", std::nullopt},
        {"https://kestrow.quorin.app:/\\/./localhost?", std::nullopt},
        {"https://kestrow.quorin.app/\\localhost", std::nullopt},
        {"https://app.kestrow.quorin.app/issues", std::nullopt},
        {"https://quorin.app/issues", std::nullopt},
        {"ftp://kestrow.quorin.app/issues", std::nullopt},
        // Links of the program's own scheme.
        {"quorin-kestrow://open/issues/42", "/issues/42"},
        {"quorin-kestrow://issues/42", "/issues/42"},
        {"quorin-kestrow:issues/42", "/issues/42"},
        {"quorin-kestrow://open", "/"},
        {"quorin-kestrow://open?", "/?"},
        {"quorin-kestrow://open/a?b=%20c#fragment", "/a?b=%20c"},
        {"quorin-kestrow://Open/x", "/Open/x"},
        {"quorin-kestrow:///projects", "/projects"},
        {"quorin-kestrow:?tab=inbox", "/?tab=inbox"},
        {"quorin-kestrow://auth?code=abc#/issues/1", std::nullopt},
        {"quorin-kestrow://auth", std::nullopt},
        // ... unless the route would leave the application's origin.
        {"quorin-kestrow://open//elsewhere.example", std::nullopt},
        {"quorin-kestrow:/\\elsewhere.example", std::nullopt},
        {"quorin-kestrow:%2F%2Felsewhere.example", std::nullopt},
        {"quorin-kestrow://open/%09/elsewhere.example", std::nullopt},
        {"quorin-kestrow://open/a b?c d", "/a%20b?c%20d"},
        // Anything else.
        {"mailto:support@quorin.app", std::nullopt},
        {"desk://localhost/index.html", std::nullopt},
        {"other-scheme://open/x", std::nullopt},
    };
    // The API host and the scheme are passed in rather than fixed, which is what lets the next
    // test give an empty host.
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(links::app_path(parsed(text), api_host, scheme), expected) << text;
}

// An empty API host turns off the web mapping only; links of the program's scheme still map, since
// they do not use the host.
TEST(Links, AnEmptyApiHostMatchesNoWebAddress) {
    EXPECT_EQ(links::app_path(parsed("https://kestrow.quorin.app/x"), "", "quorin-kestrow"),
              std::nullopt);
    EXPECT_EQ(links::app_path(parsed("quorin-kestrow://open/x"), "", "quorin-kestrow"), "/x");
}

TEST(Links, OpenPathIsWrittenAsAnObjectWithOneMember) {
    // The text is compared whole, so the object must hold exactly one member, "path", carrying the
    // route unchanged.
    EXPECT_EQ(links::to_json({"/issues/42?tab=a"}).dump(), R"({"path":"/issues/42?tab=a"})");
}

} // namespace
