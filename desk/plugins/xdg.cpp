#include "desk/plugins/xdg.hpp"

#include "desk/plugins/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace desk::plugins {

namespace {

std::optional<std::filesystem::path> absolute_variable(const env_lookup& env,
                                                       std::string_view name) {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

// $<variable> when absolute, else $HOME/<below_home>, else <below_home> relative to the working
// folder.
std::filesystem::path user_folder(const env_lookup& env, std::string_view variable,
                                  std::string_view below_home) {
    if (auto dir = absolute_variable(env, variable)) {
        return *dir;
    }
    auto home = env("HOME");
    if (!home || home->empty()) {
        return below_home;
    }
    return std::filesystem::path(*home) / below_home;
}

// The absolute entries of a colon-separated list of folders, or `fallback` when there are none.
std::vector<std::filesystem::path> folder_list(const env_lookup& env, std::string_view variable,
                                               std::vector<std::filesystem::path> fallback) {
    std::vector<std::filesystem::path> folders;
    std::string_view rest;
    auto value = env(variable);
    if (value)
        rest = *value;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!entry.empty() && entry.front() == '/')
            folders.emplace_back(entry);
    }
    return folders.empty() ? fallback : folders;
}

bool private_to_us(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

env_lookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

result<void> check_identifier(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return fail("application identifier \"" + std::string(identifier) +
                    "\" cannot name a file");
    }
    return {};
}

std::filesystem::path config_home(const env_lookup& env) {
    return user_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path data_home(const env_lookup& env) {
    return user_folder(env, "XDG_DATA_HOME", ".local/share");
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
    auto dir = absolute_variable(env, "TMPDIR").value_or("/tmp") /
               (std::string(identifier) + "-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(system_error_text("cannot create the runtime folder", dir, errno));
    }
    // lstat: a link planted under our name must not redirect us into someone else's folder.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail(system_error_text("cannot inspect the runtime folder", dir, errno));
    }
    if (!private_to_us(info)) {
        return fail("runtime folder " + dir.string() + " is not a private directory of this user");
    }
    return dir;
}

} // namespace desk::plugins
