#include "desk/plugins/scheme_handler.hpp"

#include "desk/plugins/files.hpp"

#include <algorithm>
#include <cerrno>
#include <glib.h>
#include <ranges>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace desk::plugins {

namespace {

namespace fs = std::filesystem;

constexpr const char* default_group = "Default Applications";
constexpr const char* added_group = "Added Associations";
constexpr const char* removed_group = "Removed Associations";

// GLib's key-file reader: the one GIO reads these files with, so both see the same values.
using key_file = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

key_file new_key_file() {
    return key_file(g_key_file_new(), &g_key_file_free);
}

std::optional<key_file> load(const fs::path& path) {
    auto file = new_key_file();
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    return file;
}

std::optional<std::string> string_of(GKeyFile* file, const char* group, const char* key) {
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    if (value == nullptr)
        return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
}

std::vector<std::string> list_of(GKeyFile* file, const char* group, const std::string& key) {
    std::vector<std::string> out;
    gchar** values = g_key_file_get_string_list(file, group, key.c_str(), nullptr, nullptr);
    if (values == nullptr)
        return out;
    for (gchar** value = values; *value != nullptr; ++value)
        if (**value != '\0')
            out.emplace_back(*value);
    g_strfreev(values);
    return out;
}

bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program an Exec line starts: its first argument, as GIO splits the line.
std::optional<std::string> exec_program(const std::string& exec) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr))
        return std::nullopt;
    std::string program = argv[0];
    g_strfreev(argv);
    return program;
}

// A desktop entry as far as choosing a handler needs it.
struct entry_file {
    bool hidden = false;  // deleted: it hides the entries of its id in later folders
    bool usable = false;  // see find_scheme_handler
    // Not hidden, and its TryExec or Exec names a program that does not exist (any more).
    bool program_missing = false;
    std::string program;  // when usable
    std::vector<std::string> mime_types;
};

std::optional<entry_file> read_entry(const fs::path& file, const env_lookup& env) {
    auto keys = load(file);
    if (!keys)
        return std::nullopt;
    constexpr const char* group = "Desktop Entry";
    GKeyFile* k = keys->get();
    entry_file entry;
    entry.hidden = g_key_file_get_boolean(k, group, "Hidden", nullptr);
    entry.mime_types = list_of(k, group, "MimeType");
    if (entry.hidden)
        return entry;
    auto try_exec = string_of(k, group, "TryExec");
    auto exec = string_of(k, group, "Exec");
    auto program = exec ? exec_program(*exec) : std::nullopt;
    entry.program_missing = (try_exec && !program_exists(*try_exec, env)) ||
                            (program && !program_exists(*program, env));
    if (string_of(k, group, "Type") != "Application" || !program || entry.program_missing)
        return entry;
    entry.usable = true;
    entry.program = std::move(*program);
    return entry;
}

// The file of desktop id `id` in `folder`: the id itself, or a path in which some of its "-" are
// folder separators ("vendor-app.desktop" in vendor/app.desktop).
std::optional<fs::path> file_of(const fs::path& folder, std::string_view id) {
    std::vector<std::size_t> dashes;
    for (std::size_t i = 0; i < id.size(); ++i)
        if (id[i] == '-')
            dashes.push_back(i);
    // Ids with more dashes than this are looked up by their own name and their first few only.
    dashes.resize(std::min<std::size_t>(dashes.size(), 8));
    for (unsigned mask = 0; mask < (1u << dashes.size()); ++mask) {
        std::string name(id);
        for (std::size_t bit = 0; bit < dashes.size(); ++bit)
            if (mask & (1u << bit))
                name[dashes[bit]] = '/';
        std::error_code ignored;
        auto path = folder / name;
        if (fs::is_regular_file(path, ignored))
            return path;
    }
    return std::nullopt;
}

bool valid_desktop_id(std::string_view id) {
    return id.ends_with(".desktop") && id.find('/') == std::string_view::npos && id != "." &&
           id != "..";
}

// The entry that desktop id `id` stands for: the first usable file of that id, folder by folder
// from the `first` folder on, as GIO resolves ids. A hidden file ends the search: it deletes the
// id.
std::optional<scheme_handler> usable_by_id(const application_places& places, const std::string& id,
                                           const env_lookup& env, std::size_t first = 0) {
    if (!valid_desktop_id(id))
        return std::nullopt;
    for (const auto& folder : places.applications | std::views::drop(first)) {
        auto file = file_of(folder, id);
        if (!file)
            continue;
        auto entry = read_entry(*file, env);
        if (entry && entry->hidden)
            return std::nullopt;
        if (entry && entry->usable)
            return scheme_handler{id, *file, entry->program};
    }
    return std::nullopt;
}

// The user's entry of our own id (the file register_scheme_handler writes), as a start judges
// it. GIO passes over an entry whose program is missing, but xdg-mime and xdg-open take the first
// file of an id without looking at its program: a dead entry there hides a live one of the same
// id (a package's) from them, and a link that reaches it starts nothing.
enum class own_entry {
    other,  // absent, unreadable or live: registered over only where a scheme has no handler
    hidden, // the user deleted the id on purpose: never written over
    dead,   // its program is missing and nothing else stands for the id
    dead_with_twin, // its program is missing, and a usable entry of the id in a later folder
};

own_entry judge_own_entry(const fs::path& file, const std::string& id,
                          const application_places& places, const env_lookup& env) {
    std::error_code ignored;
    if (!fs::is_regular_file(file, ignored))
        return own_entry::other;
    auto entry = read_entry(file, env);
    if (entry && entry->hidden)
        return own_entry::hidden;
    if (!entry || !entry->program_missing)
        return own_entry::other;
    // places.applications[0] is the user's folder, which holds `file`.
    return usable_by_id(places, id, env, 1) ? own_entry::dead_with_twin : own_entry::dead;
}

} // namespace

application_places application_places::from(const env_lookup& env) {
    application_places places;
    places.applications.push_back(data_home(env) / "applications");
    for (const auto& dir : data_dirs(env))
        places.applications.push_back(dir / "applications");

    std::vector<std::string> desktops;
    if (auto current = env("XDG_CURRENT_DESKTOP")) {
        std::string_view rest = *current;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string name(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            name = ascii_lowercase(name);
            if (!name.empty() && name.find('/') == std::string::npos)
                desktops.push_back(std::move(name));
        }
    }
    auto add_lists = [&](const fs::path& folder) {
        for (const auto& desktop : desktops)
            places.lists.push_back(folder / (desktop + "-mimeapps.list"));
        places.lists.push_back(folder / "mimeapps.list");
    };
    add_lists(config_home(env));
    for (const auto& dir : config_dirs(env))
        add_lists(dir);
    for (const auto& folder : places.applications)
        add_lists(folder);
    for (const auto& folder : places.applications)
        places.lists.push_back(folder / "defaults.list");
    return places;
}

bool program_exists(std::string_view program, const env_lookup& env) {
    if (program.empty())
        return false;
    if (program.find('/') != std::string_view::npos)
        return executable_file(fs::path(program));
    std::string_view rest;
    auto path = env("PATH");
    rest = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!dir.empty() && executable_file(fs::path(dir) / program))
            return true;
    }
    return false;
}

std::optional<scheme_handler> find_scheme_handler(std::string_view scheme,
                                                  const application_places& places,
                                                  const env_lookup& env) {
    const std::string type = "x-scheme-handler/" + std::string(scheme);
    std::vector<std::string> added;
    std::set<std::string, std::less<>> removed;
    for (const auto& list : places.lists) {
        auto keys = load(list);
        if (!keys)
            continue;
        for (const auto& id : list_of(keys->get(), default_group, type))
            if (auto handler = usable_by_id(places, id, env))
                return handler;
        for (auto& id : list_of(keys->get(), added_group, type))
            added.push_back(std::move(id));
        for (auto& id : list_of(keys->get(), removed_group, type))
            removed.insert(std::move(id));
    }
    for (const auto& id : added)
        if (auto handler = usable_by_id(places, id, env))
            return handler;

    // The entries that claim the type: whether an id claims it is read from its first file, as
    // the desktop's type index is; which file then stands for the id, from usable_by_id.
    std::set<std::string, std::less<>> seen;
    for (const auto& folder : places.applications) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder, error), end;
        std::vector<std::pair<std::string, fs::path>> found;
        for (; !error && it != end; it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error))
                continue;
            std::string id = path.lexically_relative(folder).string();
            std::ranges::replace(id, '/', '-');
            found.emplace_back(std::move(id), path);
        }
        // Directory order is the file system's; by id, the choice is the same on every run.
        std::ranges::sort(found);
        for (const auto& [id, path] : found) {
            if (!seen.insert(id).second || removed.contains(id))
                continue;
            auto entry = read_entry(path, env);
            if (!entry || std::ranges::find(entry->mime_types, type) == entry->mime_types.end())
                continue;
            if (auto handler = usable_by_id(places, id, env))
                return handler;
        }
    }
    return std::nullopt;
}

result<registration> register_scheme_handler(std::string_view identifier,
                                             const launcher_entry& entry, const env_lookup& env) {
    if (auto checked = check_identifier(identifier); !checked)
        return std::unexpected(checked.error());
    const auto applications = data_home(env) / "applications";
    const auto config = config_home(env);
    // Relative folders would be below whatever the working folder happens to be.
    if (!applications.is_absolute() || !config.is_absolute())
        return fail("there is no home folder to register in (HOME and the XDG folders are unset)");
    // Temporary files that killed writes of these two left beside them, before anything is decided.
    // Both folders are shared with every other program's writers: only our marked names go.
    const temporary_mark mark{std::string(identifier)};
    remove_stale_temporaries_of(
        {applications / (std::string(identifier) + ".desktop"), config / "mimeapps.list"}, mark);

    // Rendered first: an entry that cannot be written changes nothing.
    auto text = render_launcher_entry(entry);
    if (!text)
        return std::unexpected(text.error());

    const auto places = application_places::from(env);
    std::vector<std::string> unhandled;
    for (auto scheme : entry.schemes) {
        scheme = ascii_lowercase(scheme);
        if (!find_scheme_handler(scheme, places, env))
            unhandled.push_back(std::move(scheme));
    }
    // A dead entry of our id counted as absent above, as GIO reads it, so mending it changes
    // nothing of that judgement. It is removed only when nothing is left to register: a scheme
    // still unhandled gets our entry written over it instead.
    const std::string id = std::string(identifier) + ".desktop";
    const auto entry_path = applications / id;
    const auto own = judge_own_entry(entry_path, id, places, env);
    if (own == own_entry::hidden)
        return registration::kept;
    if (own == own_entry::dead_with_twin && unhandled.empty()) {
        if (::unlink(entry_path.c_str()) != 0 && errno != ENOENT)
            return fail(system_error_text("cannot remove", entry_path, errno));
        return registration::removed;
    }
    if (unhandled.empty() && own != own_entry::dead)
        return registration::kept;

    const auto list_path = config / "mimeapps.list";
    auto keys = new_key_file();
    if (!unhandled.empty()) {
        auto list = read_file(list_path);
        if (!list)
            return std::unexpected(list.error());
        if (*list &&
            !g_key_file_load_from_data(
                keys.get(), (*list)->data(), (*list)->size(),
                GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr))
            return fail(list_path.string() + " is not a list file; it is left as it is");
    }

    // The entry first: the list never names an entry that is not there.
    if (auto written = write_file_atomically(entry_path, mark, *text); !written)
        return std::unexpected(written.error());
    if (unhandled.empty())
        return registration::written;
    for (const auto& scheme : unhandled)
        g_key_file_set_string(keys.get(), default_group, ("x-scheme-handler/" + scheme).c_str(),
                              id.c_str());
    gsize size = 0;
    gchar* data = g_key_file_to_data(keys.get(), &size, nullptr);
    std::string updated(data, size);
    g_free(data);
    if (auto written = write_file_atomically(list_path, mark, updated); !written)
        return std::unexpected(written.error());
    return registration::written;
}

} // namespace desk::plugins
