#include "shell/links.hpp"

#include "desk/core/app_protocol.hpp"
#include "shell/config.hpp"

namespace quorin_shell::links {

namespace {

bool is_web(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

} // namespace

nlohmann::json to_json(const OpenPath& open) {
    return nlohmann::json{{"path", open.path}};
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
    std::string route = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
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
    return path_for(url, "/" + std::string(host) + std::string(url.path()));
}

std::optional<std::string> app_path(const desk::net::url& url) {
    return app_path(url, config::api_host(), config::spec().scheme);
}

} // namespace quorin_shell::links
