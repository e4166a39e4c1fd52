#pragma once

#include <string>
#include <string_view>

// Where the framework serves the application's own pages. Link policies compare against these
// constants; nothing else in the program spells them out.
namespace desk {

// The custom URI scheme of the asset protocol, and its only host.
inline constexpr std::string_view app_scheme = "desk";
inline constexpr std::string_view app_host = "localhost";

// The origin of every page the framework serves itself. A page is local (the application's own)
// exactly when its origin is this text, byte for byte; every other origin is remote.
inline constexpr std::string_view app_origin = "desk://localhost";

// The root page of the application's origin.
inline constexpr std::string_view app_root_url = "desk://localhost/";

// The address of an application page: app_url("index.html") is "desk://localhost/index.html".
// Leading "/" of the page are dropped so that "/index.html" gives the same address.
inline std::string app_url(std::string_view page) {
    while (!page.empty() && page.front() == '/')
        page.remove_prefix(1);
    return std::string(app_root_url) + std::string(page);
}

inline constexpr bool is_app_origin(std::string_view origin) {
    return origin == app_origin;
}

} // namespace desk
