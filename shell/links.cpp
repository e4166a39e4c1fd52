#include "shell/links.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/net/percent_encoding.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/config.hpp"
#include "shell/lib.hpp"

namespace quorin_shell::links {

namespace {

bool is_web(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

// A page resolves a route against its own address, or against a web address when it builds a
// link for the browser; there "\" separates segments as "/" does. Two web addresses, so that a
// route naming a host cannot pass by naming the host of the one it is resolved against.
constexpr std::string_view web_bases[] = {"https://one.invalid/", "https://two.invalid/"};

// Whether `reference`, resolved against `base`, keeps base's scheme, host and port.
bool stays_on(std::string_view reference, const desk::net::url& base) {
    auto resolved = desk::net::url::parse(reference, base);
    return resolved && resolved->scheme() == base.scheme() && resolved->host() == base.host() &&
           resolved->username().empty() && resolved->password().empty();
}

// The path percent-decoded, as a page's router may read it before it resolves it.
std::string decoded(std::string_view path) {
    std::string bytes;
    desk::net::percent::append_decoded(bytes, path);
    std::string text;
    desk::net::percent::append_utf8_repaired(text, bytes);
    return text;
}

} // namespace

desk::json to_json(const OpenPath& open) {
    return desk::json{{"path", open.path}};
}

bool on_app_origin(const desk::net::url& url) {
    return url.scheme() == desk::app_scheme && url.has_host() &&
           url.hostname() == desk::app_host && !url.port_number() && url.username().empty() &&
           url.password().empty();
}

bool in_app(const desk::net::url& url) {
    std::string_view scheme = url.scheme();
    if (scheme == "ipc" || scheme == "data" || scheme == "about")
        return true;
    if (scheme == "blob") {
        auto inner = desk::net::url::parse(url.path());
        return inner && on_app_origin(*inner);
    }
    return on_app_origin(url);
}

std::optional<std::string> route(std::string_view text) {
    if (!text.starts_with('/'))
        return std::nullopt;
    const auto app_base = desk::net::url::parse(desk::app_root_url);
    const auto on_app = desk::net::url::parse(text, *app_base);
    if (!on_app || !on_app_origin(*on_app))
        return std::nullopt;
    auto with_query = [&](std::string path) {
        if (auto query = on_app->query())
            path.append("?").append(*query);
        return path;
    };
    // "//localhost" names the origin itself and leaves no path at all.
    if (!on_app->path().starts_with('/'))
        return std::nullopt;
    // The text itself goes on, so it must stay too, not only the parser's form of it.
    const std::string forms[] = {std::string(text), with_query(std::string(on_app->path())),
                                 with_query(decoded(on_app->path()))};
    for (const auto& form : forms) {
        if (!stays_on(form, *app_base))
            return std::nullopt;
        for (std::string_view web : web_bases) {
            if (!stays_on(form, *desk::net::url::parse(web)))
                return std::nullopt;
        }
    }
    // The page's router reads the route as it was given: "/issues?q=a b" stays that, and so does
    // a fragment.
    return std::string(text);
}

std::string path_for(const desk::net::url& url, std::string_view path) {
    std::string route = path.starts_with('/') ? std::string(path) : std::string("/").append(path);
    if (auto query = url.query()) {
        route += '?';
        route += *query;
    }
    return route;
}

std::optional<std::string> app_path(const desk::net::url& url, std::string_view api_host,
                                    std::string_view scheme) {
    if (is_web(url.scheme()) && url.hostname() == api_host) {
        std::string_view path = url.path();
        if (path.starts_with("/v1/") || path.starts_with("/files/"))
            return std::nullopt;
        return route(path_for(url, path));
    }
    if (url.scheme() != scheme)
        return std::nullopt;
    std::string_view host = url.hostname();
    if (!url.has_host() || host.empty() || host == "open")
        return route(path_for(url, url.path()));
    if (host == "auth")
        return std::nullopt;
    return route(path_for(url, std::string("/").append(host).append(url.path())));
}

std::optional<std::string> app_path(const desk::net::url& url) {
    return app_path(url, config::api_host(), config::spec().scheme);
}

bool allow_navigation(const desk::app& app, const desk::net::url& url, initiator by) {
    if (in_app(url))
        return true;
    const bool hand_on = by == initiator::user;
    if (auto route = app_path(url)) {
        if (hand_on)
            open_in_app(app, std::move(*route));
        return false;
    }
    std::string_view scheme = url.scheme();
    if (scheme == "tel" || scheme == "mailto" ||
        (is_web(scheme) && config::quorin_site(url.hostname()))) {
        if (hand_on)
            open_outside(app, url);
        return false;
    }
    // Another site may start loading: the page-load guard takes it outside from there.
    return is_web(scheme);
}

void new_window(const desk::app& app, const desk::net::url& url) {
    if (auto route = app_path(url))
        open_in_app(app, std::move(*route));
    else if (!in_app(url))
        open_outside(app, url);
}

void open_outside(const desk::app& app, const desk::net::url& url) {
    std::string_view scheme = url.scheme();
    if (!is_web(scheme) && scheme != "mailto" && scheme != "tel")
        return;
    (void)app.plugin<desk::plugins::opener_plugin>().open_url(app, url.href());
}

void send_route(const desk::app& app, std::string route) {
    (void)app.emit_held(main_label, open_event, to_json(OpenPath{std::move(route)}));
}

void open_in_app(const desk::app& app, std::string route) {
    focus_main(app);
    send_route(app, std::move(route));
}

} // namespace quorin_shell::links
