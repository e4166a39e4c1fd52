/*
 * Provides XDG folder lookups for the plug-ins. Most functions delegate to desk::xdg. folder_list
 * parses colon-separated folder lists and falls back to defaults. private_runtime_dir prefers
 * $XDG_RUNTIME_DIR when it is a directory owned by the effective user with no group or other
 * permission bits. Otherwise it creates <$TMPDIR or /tmp>/<identifier>-<euid> with mode 0700 and
 * verifies it with lstat before returning it.
 */
#include "desk/plugins/xdg.hpp"

#include "desk/core/xdg.hpp"
#include "desk/plugins/files.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace desk::plugins {

namespace {

using desk::xdg::absolute_variable;

// The absolute entries of a colon-separated list of folders, or `fallback` when there are none.
std::vector<std::filesystem::path> folder_list(const env_lookup& env, std::string_view variable,
                                               std::vector<std::filesystem::path> fallback) {
    std::vector<std::filesystem::path> folders;
    std::string_view rest;
    auto value = env(variable);
    if (value)
        rest = *value;
    // Example: "/a::b:/c" yields the entries "/a", "", "b" and "/c", and only /a and /c are kept.
    // With a trailing colon, the loop ends once rest is empty.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!entry.empty() && entry.front() == '/')
            folders.emplace_back(entry);
    }
    // An unset or empty variable, or one holding only relative entries, gives the fallback list.
    return folders.empty() ? fallback : folders;
}

bool private_to_us(const struct stat& info) {
    // Masking with 077 requires every group and other permission bit to be clear: mode 0700
    // passes, while 0750 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

env_lookup process_environment() {
    return desk::xdg::process_environment();
}

result<void> check_identifier(std::string_view identifier) {
    return desk::xdg::check_identifier(identifier);
}

std::filesystem::path config_home(const env_lookup& env) {
    return desk::xdg::user_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path data_home(const env_lookup& env) {
    return desk::xdg::user_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::vector<std::filesystem::path> data_dirs(const env_lookup& env) {
    return folder_list(env, "XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
}

std::vector<std::filesystem::path> config_dirs(const env_lookup& env) {
    return folder_list(env, "XDG_CONFIG_DIRS", {"/etc/xdg"});
}

result<std::filesystem::path> private_runtime_dir(std::string_view identifier,
                                                  const env_lookup& env) {
    if (auto checked = check_identifier(identifier); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto dir = absolute_variable(env, "XDG_RUNTIME_DIR")) {
        struct stat info {};
        if (::stat(dir->c_str(), &info) == 0 && private_to_us(info)) {
            return *dir;
        }
    }
    // Example: with TMPDIR unset, identifier "app" and effective uid 1000, this gives
    // /tmp/app-1000.
    auto dir = absolute_variable(env, "TMPDIR").value_or("/tmp") /
               (std::string(identifier) + "-" + std::to_string(::geteuid()));
    // EEXIST is accepted so a folder left by an earlier run is reused; the checks below still
    // apply to it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(system_error_text("cannot create the runtime folder", dir, errno));
    }
    // lstat: a link planted under our name must not redirect us into someone else's folder.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail(system_error_text("cannot inspect the runtime folder", dir, errno));
    }
    // An existing folder that belongs to another user or is open to others is refused; its mode is
    // not changed.
    if (!private_to_us(info)) {
        return fail("runtime folder " + dir.string() + " is not a private directory of this user");
    }
    return dir;
}

} // namespace desk::plugins
