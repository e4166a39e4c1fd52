#pragma once

// Reads desktop entries back with GLib, the reader desktops actually use, so tests check what
// written entries mean to them rather than how we happened to write them.

#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace desk::plugins::testing {

// The unescaped value of a key in "[Desktop Entry]", or nothing when GLib cannot load the text or
// find the key.
inline std::optional<std::string> glib_value(const std::string& text, const char* key) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    g_autofree gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// The argument vector a launcher starts for an Exec value: field codes expanded first ("%%" to
// "%", "%u" to the shell-quoted URL, others dropped), then the line split as a shell would.
inline std::optional<std::vector<std::string>> glib_launch_argv(const std::string& exec,
                                                                const std::string& url) {
    std::string expanded;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '%' || i + 1 == exec.size()) {
            expanded += exec[i];
            continue;
        }
        char code = exec[++i];
        if (code == '%') {
            expanded += '%';
        } else if (code == 'u') {
            g_autofree gchar* quoted = g_shell_quote(url.c_str());
            expanded += quoted;
        }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        return std::nullopt;
    }
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    return args;
}

} // namespace desk::plugins::testing
