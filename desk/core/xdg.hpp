#pragma once

#include "desk/util/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The per-user folders of the XDG base-directory rules, as the framework and its plug-ins place
// their files: one rule for all of them, so that a folder the page is told about is the folder
// the program writes to.
namespace desk::xdg {

// Reads one environment variable; none when it is unset. Taken as a parameter so that tests can
// describe a whole environment without touching the real one.
using env_lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over this process's environment. getenv is not synchronised with setenv: call it
// while no other thread changes the environment (the program never does after start).
[[nodiscard]] env_lookup process_environment();

// $<name> when it is set to an absolute path; a relative value is ignored, as the XDG rules say.
[[nodiscard]] std::optional<std::filesystem::path> absolute_variable(const env_lookup& env,
                                                                     std::string_view name);

// $<variable> when absolute, else $HOME/<below_home>, else <below_home> relative to the working
// folder (HOME unset or empty).
[[nodiscard]] std::filesystem::path user_folder(const env_lookup& env, std::string_view variable,
                                                std::string_view below_home);

// The application identifier names files and folders, so it must be one plain path component:
// not empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] result<void> check_identifier(std::string_view identifier);

} // namespace desk::xdg
