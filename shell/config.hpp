#pragma once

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

} // namespace quorin_shell::config
