#include "desk/plugins/deep_link.hpp"

#include "desk/plugins/desktop_entry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace desk::plugins {

namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

} // namespace

bool is_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_ascii_alpha(scheme.front())) {
        return false;
    }
    return std::ranges::all_of(scheme, [](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

result<deep_link> deep_link::from_settings(const nlohmann::json& settings) {
    if (settings.is_null()) {
        return deep_link({});
    }
    if (!settings.is_object()) {
        return fail("deep-link settings must be a JSON object");
    }
    auto desktop = settings.find("desktop");
    if (desktop == settings.end()) {
        return deep_link({});
    }
    if (!desktop->is_object()) {
        return fail("deep-link settings: \"desktop\" must be an object");
    }
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end()) {
        return deep_link({});
    }
    if (!schemes->is_array()) {
        return fail("deep-link settings: \"desktop.schemes\" must be an array of strings");
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < schemes->size(); ++i) {
        const auto& item = (*schemes)[i];
        if (!item.is_string() || !is_scheme(item.get_ref<const std::string&>())) {
            return fail("deep-link settings: \"desktop.schemes\"[" + std::to_string(i) +
                        "] is not a URL scheme: " +
                        item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        names.push_back(item.get<std::string>());
    }
    return deep_link(std::move(names));
}

deep_link::deep_link(std::vector<std::string> schemes)
    : m_schemes(std::move(schemes)) {
    for (auto& scheme : m_schemes) {
        scheme = ascii_lowercase(scheme);
    }
}

bool deep_link::handles(std::string_view text) const {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    auto scheme = text.substr(0, colon);
    return is_scheme(scheme) &&
           std::ranges::find(m_schemes, ascii_lowercase(scheme)) != m_schemes.end();
}

std::vector<std::string> deep_link::startup_links(std::span<const std::string> args) const {
    std::vector<std::string> links;
    for (const auto& arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
        if (handles(arg)) {
            links.push_back(arg);
        }
    }
    return links;
}

result<std::string> render_launcher_entry(const launcher_entry& entry) {
    if (entry.name.empty()) {
        return fail("launcher entry needs a name");
    }
    auto name = desktop_entry::string_value(entry.name);
    if (!name) {
        return std::unexpected(name.error());
    }
    auto exec = desktop_entry::exec_value(entry.program, "%u");
    if (!exec) {
        return std::unexpected(exec.error());
    }
    std::string mime_types;
    for (const auto& scheme : entry.schemes) {
        if (!is_scheme(scheme)) {
            return fail("launcher entry: \"" + scheme + "\" is not a URL scheme");
        }
        mime_types += "x-scheme-handler/" + ascii_lowercase(scheme) + ";";
    }
    return desktop_entry::render({{"Type", "Application"},
                                  {"Name", *name},
                                  {"Exec", *exec},
                                  {"MimeType", mime_types},
                                  {"NoDisplay", "false"}});
}

} // namespace desk::plugins
