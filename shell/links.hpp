#pragma once

// The link policy: every address the page tries to reach (navigating, asking for a new window,
// the open_external command) and every link that comes from outside is judged here. An address
// stays in the window, becomes an in-app route that the page's router shows (event
// "quorin://open"), goes to the system's default application (web, mail and telephone
// addresses), or goes nowhere.
//
// Every comparison is byte for byte on the parts of the URL as the URL parser gives them: the
// scheme in lower case; for http and https the host in lower case; other schemes' hosts as
// written ("quorin-kestrow://Open/x" has the host "Open").
//
// The module keeps no state. The operations that take the application may be called from the
// main thread and from tasks.

#include "desk/core/app.hpp"
#include "desk/net/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorin_shell::links {

// The event that hands an in-app route to the page, and its payload: {"path": route}, where a
// route begins with "/" and may carry "?" and a query, never a fragment.
inline constexpr std::string_view open_event = "quorin://open";
struct OpenPath {
    std::string path;
};
[[nodiscard]] desk::json to_json(const OpenPath& open);

// Whether `url` is on the application's own origin, the one under which the framework serves its
// pages: scheme, host and port exactly those of desk::app_origin, and no user name or password.
[[nodiscard]] bool on_app_origin(const desk::net::url& url);

// Whether `url` belongs to the application itself: the schemes ipc, data and about, a blob of the
// application's own origin, and the application's own origin (on_app_origin). Nothing served by
// http(s) is the application's, whatever its host: a "*.localhost" name reaches any local
// process.
[[nodiscard]] bool in_app(const desk::net::url& url);

// The one check of every route that goes to the page, from a link, a notification or a sign-in:
// `text` begins with "/" and, resolved against the application's root address, stays on its
// origin; then the route is `text` itself, unchanged (its query and fragment as given). Refused
// (none) as well when the page could still reach another origin with it: resolved against a web
// address (where "\" separates like "/"), or with its path percent-decoded ("/%2F%2Fhost").
[[nodiscard]] std::optional<std::string> route(std::string_view text);

// The in-app route that `url` stands for, or none: a web address on the API host (except the
// API's own paths under "/v1/" and "/files/", whatever the scheme or port), or a link of the
// program's own scheme (its host becomes the route's first segment; the hosts "open" and none
// add nothing; the sign-in return host "auth" is no route). The route must pass route(), so
// "quorin-kestrow://open//elsewhere.example" stands for none. The first form reads the API host
// and the scheme from the shell's configuration.
[[nodiscard]] std::optional<std::string> app_path(const desk::net::url& url);
[[nodiscard]] std::optional<std::string>
app_path(const desk::net::url& url, std::string_view api_host, std::string_view scheme);

// `path` as a route ("/" put in front when it lacks one) followed by the URL's query, when it
// has one (also an empty one), exactly as the URL holds it. The fragment is dropped. The result
// is not checked: app_path passes it through route().
[[nodiscard]] std::string path_for(const desk::net::url& url, std::string_view path);

// Who caused a navigation: the user's own input (a click, a key press) or anything else (the
// page's scripts, a frame, a redirect, a page that loads by itself).
enum class initiator { page, user };

// The main window's navigation policy: true lets the web view load `url`. An in-app route is
// handed to the page instead, web addresses on the maker's domain and mail and telephone
// addresses go to the system; other web addresses may start loading (the page-load guard takes
// them outside); everything else is refused. Only a navigation the user caused hands anything
// on: the web view cannot tell the window's own page from a frame of another site, and a
// frame's scripts must not be able to send routes to the page or open other programs.
[[nodiscard]] bool allow_navigation(const desk::app& app, const desk::net::url& url, initiator by);

// The page asked for a new window for `url`: a route goes to the page, an address that is not
// the application's own to the system, anything else nowhere. No window is ever opened.
void new_window(const desk::app& app, const desk::net::url& url);

// Opens an http, https, mailto or tel address with the system's default application; every
// other scheme is dropped without a message, and so is a failure to open.
void open_outside(const desk::app& app, const desk::net::url& url);

// Hands `route` to the page as open_event. Every route goes this way: while window "main" has
// no page that listens for the event (the program is starting, or the page loads again) the
// routes wait, and the page gets them once, in the order they came, when it listens; the
// sign-in outcomes wait in the same line (see desk::app::emit_held).
void send_route(const desk::app& app, std::string route);

// Brings the main window forward and hands `route` to the page (send_route).
void open_in_app(const desk::app& app, std::string route);

} // namespace quorin_shell::links
