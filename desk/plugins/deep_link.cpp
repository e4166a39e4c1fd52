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

// A text value of the entry, or an error naming its key.
result<std::string> text_value(std::string_view key, std::string_view text) {
    auto value = desktop_entry::string_value(text);
    if (!value)
        return fail("launcher entry: " + std::string(key) + ": " + value.error().message);
    return value;
}

} // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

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
    auto name = text_value("Name", entry.name);
    auto comment = text_value("Comment", entry.comment);
    auto icon = text_value("Icon", entry.icon);
    auto wm_class = text_value("StartupWMClass", entry.startup_wm_class);
    for (const auto* value : {&name, &comment, &icon, &wm_class}) {
        if (!*value) {
            return std::unexpected(value->error());
        }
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
    std::string categories;
    for (const auto& category : entry.categories) {
        bool word = !category.empty() && std::ranges::all_of(category, [](char c) {
            return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-';
        });
        if (!word) {
            return fail("launcher entry: \"" + category + "\" is not a menu category");
        }
        categories += category + ";";
    }
    std::vector<desktop_entry::key_value> keys{{"Type", "Application"}, {"Name", *name}};
    if (!comment->empty()) {
        keys.push_back({"Comment", *comment});
    }
    keys.push_back({"Exec", *exec});
    if (!icon->empty()) {
        keys.push_back({"Icon", *icon});
    }
    if (!wm_class->empty()) {
        keys.push_back({"StartupWMClass", *wm_class});
    }
    keys.push_back({"MimeType", mime_types});
    if (!categories.empty()) {
        keys.push_back({"Categories", categories});
    }
    keys.push_back({"Terminal", "false"});
    keys.push_back({"NoDisplay", "false"});
    return desktop_entry::render(keys);
}

} // namespace desk::plugins
