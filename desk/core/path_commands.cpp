/*
 * Answers the path plug-in's page commands: string path arithmetic in POSIX style and the lookup
 * of named base folders. path_plugin::handle keeps only the names in path_commands and hands them
 * to path_query, which reads the call's arguments and answers with a string or a bool. The pure
 * helpers all funnel through normalize_components, either directly or through normalize_path.
 * Named folders come from the directory_rules table: each rule derives a path from a
 * folder_sources snapshot (environment, identifier, working folder, platform queries), and
 * base_directory makes a relative result absolute against the working folder.
 */
#include "desk/core/detail/path_commands.hpp"

#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/window_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <ranges>
#include <vector>

namespace desk::detail {
namespace {

// The components of `path` with "." and empty ones dropped and ".." resolved; a ".." that would
// climb above the start is kept only when `above_start` (a relative path).
std::string normalize_components(std::string_view path, bool above_start) {
    // Example: "a/../../b" with above_start keeps "../b", because the first ".." pops "a" and the
    // second finds nothing to pop; without above_start it gives "b". A ".." never pops an earlier
    // kept "..", so "../.." stays whole.
    std::vector<std::string_view> kept;
    for (auto part : std::views::split(path, '/')) {
        std::string_view component(part.begin(), part.end());
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (above_start)
                kept.push_back(component);
            continue;
        }
        kept.push_back(component);
    }
    // Trailing slashes and the leading one are not rebuilt here; callers add them back.
    std::string out;
    for (auto component : kept) {
        if (!out.empty())
            out += '/';
        out += component;
    }
    return out;
}

std::string basename_of(std::string_view path) {
    // Trailing slashes are ignored: "/usr/lib/" gives "lib", "file" gives "file", and a path of
    // slashes only gives "".
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return "";
    path = path.substr(0, end + 1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname_of(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    // The slash before the last component, trailing slashes aside.
    std::size_t end = std::string_view::npos;
    bool trailing = true;
    // The scan stops at index 1, so a leading slash is never the cut point. Examples: "/a/b/" cuts
    // at 2 and gives "/a", "a/b" gives "a", "/a" finds no cut and gives "/", "a" gives ".". With
    // an unsigned index, a one-character path skips the loop.
    for (std::size_t i = path.size() - 1; i >= 1; --i) {
        if (path[i] == '/') {
            if (!trailing) {
                end = i;
                break;
            }
        } else {
            trailing = false;
        }
    }
    if (end == std::string_view::npos)
        return rooted ? "/" : ".";
    // Only "//name" reaches this: the cut is at index 1 after a leading slash.
    if (rooted && end == 1)
        return "//"; // POSIX leaves the meaning of a leading "//" to the system: kept as given
    return std::string(path.substr(0, end));
}

std::string extname_of(std::string_view path) {
    std::string name = basename_of(path);
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file (".bashrc"), not an extension.
    if (dot == std::string::npos || dot == 0 || name == "..")
        return "";
    return name.substr(dot);
}

// Empty parts are skipped, so no "//" is built from them. {"a", "", "../b"} becomes "a/../b" and
// normalizes to "b"; all-empty input normalizes "" to ".".
std::string join_paths(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        if (path.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += path;
    }
    return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& paths, const std::string& cwd) {
    std::string resolved;
    bool absolute = false;
    // Walks from the last path back to the first and then to cwd (at i == -1), prepending each
    // one, and stops at the first absolute path. {"/x", "y", "/z", "w"} builds "w/" and then
    // "/z/w/", and stops there with "/z/w"; "/x" and "y" are never read. Empty entries are
    // skipped.
    for (auto i = static_cast<std::ptrdiff_t>(paths.size()) - 1; i >= -1 && !absolute; --i) {
        const std::string& path = i >= 0 ? paths[static_cast<std::size_t>(i)] : cwd;
        if (path.empty())
            continue;
        resolved = path + "/" + resolved;
        absolute = path.front() == '/';
    }
    // A relative result may keep leading ".." parts, and one that cancels out completely becomes
    // "."; an absolute one cannot climb above "/". Trailing slashes are not kept.
    std::string normal = normalize_components(resolved, !absolute);
    if (absolute)
        return "/" + normal;
    return normal.empty() ? "." : normal;
}

// A base folder name and the capture-free function that derives it. Function pointers let the
// table stay constexpr.
struct directory_rule {
    std::string_view name;
    result<std::filesystem::path> (*find)(const folder_sources&);
};

std::filesystem::path data_home(const folder_sources& s) {
    return xdg::user_folder(s.env, "XDG_DATA_HOME", ".local/share");
}
std::filesystem::path config_home(const folder_sources& s) {
    return xdg::user_folder(s.env, "XDG_CONFIG_HOME", ".config");
}
std::filesystem::path cache_home(const folder_sources& s) {
    return xdg::user_folder(s.env, "XDG_CACHE_HOME", ".cache");
}
std::filesystem::path state_home(const folder_sources& s) {
    return xdg::user_folder(s.env, "XDG_STATE_HOME", ".local/state");
}

result<std::filesystem::path> app_folder(const folder_sources& s,
                                         const std::filesystem::path& base) {
    // An identifier that xdg::check_identifier rejects fails every app_* folder with its error.
    if (auto checked = xdg::check_identifier(s.identifier); !checked)
        return std::unexpected(checked.error());
    return base / s.identifier;
}

template <user_directory kind>
result<std::filesystem::path> user_dir(const folder_sources& s) {
    // Indexed by the enum's value, so the order of this array must follow user_directory's.
    constexpr std::array names = {"desktop", "documents", "music", "pictures",
                                  "public",  "templates", "videos"};
    if (auto found = s.user_dir(kind))
        return *found;
    return fail(std::string("the desktop names no ") + names[static_cast<std::size_t>(kind)] +
                " folder");
}

// Looked up by exact name with a linear search; directory_names lists the rules in this order for
// error messages. app_data and app_local_data resolve to the same folder, and so do data and
// local_data.
constexpr directory_rule directory_rules[] = {
    {"app_cache", [](const folder_sources& s) { return app_folder(s, cache_home(s)); }},
    {"app_config", [](const folder_sources& s) { return app_folder(s, config_home(s)); }},
    {"app_data", [](const folder_sources& s) { return app_folder(s, data_home(s)); }},
    {"app_local_data", [](const folder_sources& s) { return app_folder(s, data_home(s)); }},
    {"app_log",
     [](const folder_sources& s) -> result<std::filesystem::path> {
         auto folder = app_folder(s, state_home(s));
         if (!folder)
             return folder;
         return *folder / "logs";
     }},
    {"audio", user_dir<user_directory::music>},
    {"cache", [](const folder_sources& s) -> result<std::filesystem::path> { return cache_home(s); }},
    {"config",
     [](const folder_sources& s) -> result<std::filesystem::path> { return config_home(s); }},
    {"data", [](const folder_sources& s) -> result<std::filesystem::path> { return data_home(s); }},
    {"desktop", user_dir<user_directory::desktop>},
    {"document", user_dir<user_directory::documents>},
    {"download",
     [](const folder_sources& s) -> result<std::filesystem::path> { return s.downloads(); }},
    {"home",
     [](const folder_sources& s) -> result<std::filesystem::path> {
         auto home = s.env("HOME");
         // An empty HOME fails just as an unset one does.
         if (!home || home->empty())
             return fail("the home folder is unknown: HOME is not set");
         return std::filesystem::path(*home);
     }},
    {"local_data",
     [](const folder_sources& s) -> result<std::filesystem::path> { return data_home(s); }},
    {"picture", user_dir<user_directory::pictures>},
    {"public", user_dir<user_directory::public_share>},
    {"runtime",
     [](const folder_sources& s) -> result<std::filesystem::path> {
         if (auto dir = xdg::absolute_variable(s.env, "XDG_RUNTIME_DIR"))
             return *dir;
         return fail("the runtime folder is unknown: XDG_RUNTIME_DIR is not set to an "
                     "absolute path");
     }},
    {"temp",
     [](const folder_sources& s) -> result<std::filesystem::path> {
         // TMPDIR counts only when xdg::absolute_variable accepts it; otherwise "/tmp".
         return xdg::absolute_variable(s.env, "TMPDIR").value_or("/tmp");
     }},
    {"template", user_dir<user_directory::templates>},
    {"video", user_dir<user_directory::videos>},
};

std::string directory_names() {
    std::string out;
    for (const auto& rule : directory_rules)
        out += (out.empty() ? "" : ", ") + std::string(rule.name);
    return out;
}

// The program's working folder: where it was started, as an absolute path.
std::filesystem::path working_folder(const launch_info& launch) {
    // Relative launch paths are dropped, not resolved. If current_path fails it leaves its result
    // empty, and "/" is used instead.
    std::filesystem::path cwd = launch.cwd;
    if (cwd.is_absolute())
        return cwd;
    std::error_code ignored;
    auto current = std::filesystem::current_path(ignored);
    return current.empty() ? std::filesystem::path("/") : current;
}

// The downloads and user_dir lambdas defer the platform queries until a rule actually calls them.
folder_sources sources_of(app_state& owner) {
    auto platform = owner.platform;
    return folder_sources{
        .env = xdg::process_environment(),
        .identifier = owner.context.config.identifier,
        .cwd = working_folder(platform->launch()),
        .downloads = [platform] { return platform->downloads_dir(); },
        .user_dir = [platform](user_directory kind) { return platform->user_dir(kind); },
    };
}

result<desk::json> path_query(app_state& owner, std::string_view command, const page_call& call) {
    if (command == "join" || command == "resolve") {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths)
            return std::unexpected(paths.error());
        if (command == "join")
            return join_paths(*paths);
        return resolve_paths(*paths, working_folder(owner.platform->launch()).string());
    }
    if (command == "resolve_directory") {
        auto directory = call.arg<std::string>("directory");
        if (!directory)
            return std::unexpected(directory.error());
        auto below = call.arg<std::optional<std::string>>("path");
        if (!below)
            return std::unexpected(below.error());
        // The name is checked before sources_of reads the environment, and the error names the
        // page's command and lists every known folder.
        if (std::ranges::find(directory_rules, *directory, &directory_rule::name) ==
            std::end(directory_rules))
            return fail("invalid args `directory` for command `" + call.command +
                        "`: unknown directory `" + *directory + "`; known: " + directory_names());
        auto base = base_directory(*directory, sources_of(owner));
        if (!base)
            return std::unexpected(base.error());
        // Without `path` the base folder is returned as it is; with one, join_paths normalizes the
        // combination, so "../x" can climb out of the base.
        if (!*below)
            return base->string();
        return join_paths({base->string(), **below});
    }
    auto path = call.arg<std::string>("path");
    if (!path)
        return std::unexpected(path.error());
    if (command == "basename") {
        auto ext = call.arg<std::optional<std::string>>("ext");
        if (!ext)
            return std::unexpected(ext.error());
        std::string name = basename_of(*path);
        // The suffix is removed only when it is shorter than the name: "a.txt" with ".txt" gives
        // "a", while ".txt" with ".txt" stays ".txt".
        if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return name;
    }
    if (command == "dirname")
        return dirname_of(*path);
    if (command == "extname")
        return extname_of(*path);
    if (command == "is_absolute")
        return path->starts_with('/');
    // handle() lets only listed names reach path_query, so the one left here is "normalize".
    return normalize_path(*path);
}

constexpr std::string_view path_commands[] = {
    "basename", "dirname",  "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};

} // namespace

// Keeps whether the path is absolute and whether it ends with a slash. "/a/./b/../" gives "/a/",
// "a/.." gives ".", "a/../" gives "./", and "" gives ".".
std::string normalize_path(std::string_view path) {
    if (path.empty())
        return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::string normal = normalize_components(path, !absolute);
    if (normal.empty())
        return absolute ? "/" : trailing ? "./" : ".";
    if (trailing)
        normal += '/';
    return absolute ? "/" + normal : normal;
}

result<std::filesystem::path> base_directory(std::string_view directory,
                                             const folder_sources& sources) {
    auto rule = std::ranges::find(directory_rules, directory, &directory_rule::name);
    if (rule == std::end(directory_rules))
        return fail("unknown directory `" + std::string(directory) + "`; known: " +
                    directory_names());
    auto folder = rule->find(sources);
    if (!folder)
        return folder;
    // Relative folders (HOME unset) are where the program's own relative paths lead.
    return std::filesystem::path(normalize_path((sources.cwd / *folder).string()));
}

bool path_plugin::handle(app&, std::string_view command, page_call& call) {
    // Returning false for other names lets the caller answer "not found".
    if (std::ranges::find(path_commands, command) == std::end(path_commands))
        return false;
    answer_with(call, path_query(m_owner, command, call));
    return true;
}

} // namespace desk::detail
