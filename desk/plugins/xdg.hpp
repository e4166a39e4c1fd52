#pragma once

#include "desk/core/xdg.hpp"
#include "desk/util/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::plugins {

// Reads one environment variable; empty when it is unset. The plug-ins take one of these instead
// of calling getenv themselves so that tests can describe a whole environment without touching
// the real home folder. The folder rules themselves are the framework's (desk/core/xdg.hpp).
using env_lookup = desk::xdg::env_lookup;

// The lookup over this process's environment. getenv is not synchronised with setenv: call it
// while no other thread changes the environment (the program never does after start).
[[nodiscard]] env_lookup process_environment();

// The application identifier names files and folders ("<identifier>.desktop",
// "<identifier>/window-state.json", "<identifier>.sock"), so it must be one plain path
// component: not empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] result<void> check_identifier(std::string_view identifier);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; with HOME unset or empty the relative ".config", as for the other per-user
// folders of the program.
[[nodiscard]] std::filesystem::path config_home(const env_lookup& env);

// The user's data folder, by the same rule: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else the relative ".local/share".
[[nodiscard]] std::filesystem::path data_home(const env_lookup& env);

// The system's data folders, most important first: the absolute entries of $XDG_DATA_DIRS, or
// /usr/local/share and /usr/share when it names none.
[[nodiscard]] std::vector<std::filesystem::path> data_dirs(const env_lookup& env);

// The system's configuration folders by the same rule: $XDG_CONFIG_DIRS, else /etc/xdg.
[[nodiscard]] std::vector<std::filesystem::path> config_dirs(const env_lookup& env);

// A folder for the program's per-session runtime files that only this user can enter:
// $XDG_RUNTIME_DIR when it is an absolute path to a directory owned by the effective user with no
// access for group or others; else "<tmp>/<identifier>-<uid>" (tmp = $TMPDIR when absolute, else
// /tmp), created with mode 0700 and checked to be a real directory (not a link) of ours with that
// mode, since someone else may have created the name first in a shared temporary folder.
[[nodiscard]] result<std::filesystem::path> private_runtime_dir(std::string_view identifier,
                                                                const env_lookup& env);

} // namespace desk::plugins
