#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/plugin.hpp"
#include "desk/core/xdg.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The framework's "path" command group: POSIX path text, and the user's and the application's
// folders.
//
// Wire format. Calls are "plugin:path|<command>" with a JSON object of arguments; every path is
// a string and every answer a string unless said otherwise. The text functions follow the POSIX
// rules that page authors know from Node's path.posix; they never touch the file system.
// - basename {path, ext?}: the last component, trailing "/" ignored ("" for "/"); with `ext`
//   (string or null), a component that ends with `ext` and is longer loses it.
// - dirname {path}: all but the last component ("." when there is none, "/" for the root).
// - extname {path}: the last component's extension from its last "." ("" when it has none, when
//   that "." starts the component, as in ".bashrc", and for ".."); "file.tar.gz" gives ".gz".
// - is_absolute {path}: true when the path starts with "/".
// - normalize {path}: "." and empty components dropped, ".." resolved ("/.." is "/"); a trailing
//   "/" kept; "" gives ".".
// - join {paths: [string]}: the non-empty paths joined with "/" and normalised ("." for none).
// - resolve {paths: [string]}: the absolute path that the paths lead to from the program's
//   working folder, read right to left until one is absolute; normalised, without a trailing "/".
// - resolve_directory {directory, path?}: the absolute path of a folder, with `path` (string or
//   null) joined to it. `directory` is one of (XDG base-directory and user-directory rules; a
//   variable counts only when it is an absolute path; "<identifier>" is the application's):
//     home            $HOME
//     data, local_data  $XDG_DATA_HOME, else $HOME/.local/share
//     config          $XDG_CONFIG_HOME, else $HOME/.config
//     cache           $XDG_CACHE_HOME, else $HOME/.cache
//     app_data, app_local_data  <data>/<identifier> (where the application keeps its state)
//     app_config      <config>/<identifier>
//     app_cache       <cache>/<identifier>
//     app_log         ($XDG_STATE_HOME, else $HOME/.local/state)/<identifier>/logs
//     download        the desktop's Downloads folder, else $HOME/Downloads
//     desktop, document, audio, picture, video, public, template
//                     the folders the desktop names (XDG user directories)
//     temp            $TMPDIR, else /tmp
//     runtime         $XDG_RUNTIME_DIR
//   With HOME unset the folders below it are taken relative to the working folder, as the
//   program itself places them. A folder that cannot be known (HOME or XDG_RUNTIME_DIR unset, a
//   user directory the desktop does not name) is answered with an error saying so; the folders
//   are neither created nor checked.
namespace desk::detail {

class app_state;

// Where the base folders come from; tests describe them without a desktop.
struct folder_sources {
    xdg::env_lookup env;
    std::string identifier;
    std::filesystem::path cwd; // absolute: the working folder relative folders are taken from
    std::function<std::filesystem::path()> downloads;
    std::function<std::optional<std::filesystem::path>(user_directory)> user_dir;
};

// The absolute folder that `directory` names; an unknown name fails with "unknown directory".
[[nodiscard]] result<std::filesystem::path> base_directory(std::string_view directory,
                                                           const folder_sources& sources);

// POSIX normalisation of path text (see normalize above).
[[nodiscard]] std::string normalize_path(std::string_view path);

class path_plugin final : public plugin {
public:
    explicit path_plugin(app_state& owner)
        : m_owner(owner) {}
    [[nodiscard]] std::string_view name() const override { return "path"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    app_state& m_owner;
};

} // namespace desk::detail
