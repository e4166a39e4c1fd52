#pragma once

#include "desk/util/error.hpp"

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desk::plugins {

// The URL schemes the program handles and the links it was started with. The system starts the
// program with the link as an argument (through the launcher entry that registers it as
// x-scheme-handler/<scheme>); a link that reaches a running program arrives through the
// single-instance hand-over instead.
class deep_link {
public:
    // Reads the plug-in settings {"desktop": {"schemes": ["my-app", ...]}}. No settings (null) or
    // a missing member means no schemes; any other shape, or a text that is not a valid scheme,
    // is an error naming the offending member. Schemes are kept in ASCII lower case.
    [[nodiscard]] static result<deep_link> from_settings(const nlohmann::json& settings);

    explicit deep_link(std::vector<std::string> schemes);

    const std::vector<std::string>& schemes() const { return m_schemes; }

    // Whether the text is an absolute URL of one of the schemes: it begins with the scheme
    // (compared in ASCII lower case) followed by ":".
    [[nodiscard]] bool handles(std::string_view text) const;

    // The program arguments after the first (the program's path) that are links of the schemes,
    // in order and exactly as given.
    [[nodiscard]] std::vector<std::string> startup_links(std::span<const std::string> args) const;

private:
    std::vector<std::string> m_schemes;
};

// What the launcher entry of the program says about it.
struct launcher_entry {
    std::string name{};    // shown in menus and "open with" lists
    std::string comment{}; // the tooltip; none when empty
    std::string program{}; // absolute path of the executable
    std::string icon{};    // an icon theme's name; none when empty
    // The window class of the program's windows, so that a launcher shows them under this entry;
    // none when empty.
    std::string startup_wm_class{};
    std::vector<std::string> categories{}; // menu categories ("Office", ...)
    std::vector<std::string> schemes{};
};

// The text of a .desktop file that registers the program as the handler of its schemes, with the
// link passed as the single argument (%u). The install rules write it to the system's
// applications folder, and the deep-link plug-in to the user's when it registers the running
// program (see register_scheme_handler). Fails on a value the format cannot carry: no name, a
// relative program, a text that is not UTF-8 or holds control characters, a scheme that is none
// or a category that is not a plain word of letters, digits and "-".
[[nodiscard]] result<std::string> render_launcher_entry(const launcher_entry& entry);

// Whether `scheme` is a URL scheme: an ASCII letter, then letters, digits, "+", "-" or ".".
[[nodiscard]] bool is_scheme(std::string_view scheme);

// The text with ASCII letters in lower case, as schemes and desktop names are compared.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

} // namespace desk::plugins
