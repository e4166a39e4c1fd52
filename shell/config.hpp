#pragma once

#include "desk/plugins/xdg.hpp"

#include <string>
#include <string_view>

namespace quorin_shell::config {

// The site description: the constant record the application hands to the shell first thing at
// start. The shell keeps only a reference to it; every part of the shell reads it through spec().
struct Spec {
    std::string_view name;          // display name; opens every diagnostic line
    std::string_view slug;          // short product name in queries, endpoints, signed messages
    std::string_view bundle_id;     // names the program's data folder and keychain service
    std::string_view scheme;        // the program's own URL scheme
    std::string_view origin;        // the web application's origin, no trailing "/"
    std::string_view user_agent;    // user-agent product token, sent with "/" and the version
    std::string_view settings_path; // in-app route of the settings page
    double width;                   // inner size of window "main", logical units
    double height;
    double min_width;
    double min_height;
};

// Records `spec`, which must live for the whole run. Only the first call counts; later calls do
// nothing. Thread-safe, though the program calls it once, before any other thread exists.
void set(const Spec& spec);

// The recorded site description. Reading it before set() is a programming error: the program
// stops with "quorin_shell::config::set runs before anything else".
[[nodiscard]] const Spec& spec();

// The maker's registrable domain: hosts on it, or under it, belong to the maker.
inline constexpr std::string_view maker_domain = "quorin.app";
// The maker's sign-in service, used unless QUORIN_AUTH overrides it.
inline constexpr std::string_view default_auth_base = "https://accounts.quorin.app";
// The maker's help page for the program.
inline constexpr std::string_view help_page = "https://quorin.app/help/";
// The program's version text: after the user-agent token and a "/", and in update queries.
inline constexpr std::string_view app_version = "0.2.1";

// An override address from the environment variable `name`: taken when it is set, valid UTF-8
// and begins with "https://" or "http://" exactly (compared byte for byte, so "HTTPS://" or a
// leading blank do not qualify); otherwise `default_url`. Every trailing "/" of the result is
// removed. The second form reads the environment through `env` (tests).
[[nodiscard]] std::string env_url(std::string_view name, std::string_view default_url);
[[nodiscard]] std::string env_url(std::string_view name, std::string_view default_url,
                                  const desk::plugins::env_lookup& env);

// The lower-cased (ASCII rules) host of the absolute URL `base`, without its port; empty when
// `base` does not parse or has no host.
[[nodiscard]] std::string host_of(std::string_view base);

// The base address of the maker's API: QUORIN_API, else Spec::origin. Computed once, by the
// first caller on any thread, from the environment at that moment; fixed for the rest of the run.
[[nodiscard]] const std::string& api_base();
// host_of(api_base()), computed once. Names the keychain account and marks the web
// application's own links.
[[nodiscard]] const std::string& api_host();
// The base address of the sign-in service: QUORIN_AUTH, else default_auth_base. Computed once.
[[nodiscard]] std::string auth_base();

// Whether `host` (as the URL parser gives it; nothing is lower-cased here) is the maker's domain
// or a host under it.
[[nodiscard]] bool quorin_site(std::string_view host);

} // namespace quorin_shell::config
