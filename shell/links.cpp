#include "shell/links.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/config.hpp"
#include "shell/lib.hpp"

namespace quorin_shell::links {

namespace {

bool is_web(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

} // namespace

desk::json to_json(const OpenPath& open) {
    return desk::json{{"path", open.path}};
}

bool in_app(const desk::net::url& url) {
    std::string_view scheme = url.scheme();
    if (scheme == "ipc" || scheme == "blob" || scheme == "data" || scheme == "about")
        return true;
    if (scheme == desk::app_scheme)
        return true;
    return is_web(scheme) && url.hostname() == desk::local_app_host;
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
        return path_for(url, path);
    }
    if (url.scheme() != scheme)
        return std::nullopt;
    std::string_view host = url.hostname();
    if (!url.has_host() || host.empty() || host == "open")
        return path_for(url, url.path());
    if (host == "auth")
        return std::nullopt;
    return path_for(url, std::string("/").append(host).append(url.path()));
}

std::optional<std::string> app_path(const desk::net::url& url) {
    return app_path(url, config::api_host(), config::spec().scheme);
}

bool allow_navigation(const desk::app& app, const desk::net::url& url) {
    if (in_app(url))
        return true;
    if (auto route = app_path(url)) {
        open_in_app(app, std::move(*route));
        return false;
    }
    std::string_view scheme = url.scheme();
    if (scheme == "tel" || scheme == "mailto") {
        open_outside(app, url);
        return false;
    }
    if (is_web(scheme) && config::quorin_site(url.hostname())) {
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

void open_in_app(const desk::app& app, std::string route) {
    focus_main(app);
    (void)app.emit(open_event, to_json(OpenPath{std::move(route)}));
}

} // namespace quorin_shell::links
