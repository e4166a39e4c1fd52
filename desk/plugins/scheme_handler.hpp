#pragma once

#include "desk/plugins/deep_link.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which program the desktop starts for a link of a URL scheme, and making this program that
// handler for the user, by the freedesktop.org Desktop Entry and MIME Applications Associations
// specifications: desktop entries claim "x-scheme-handler/<scheme>" in MimeType, and the
// "mimeapps.list" files name the default. A desktop installs programs that way rather than
// registering them when they first run, so a program that is merely run registers itself.
namespace desk::plugins {

// Where desktop entries and the default choices are looked up.
struct application_places {
    // Folders of desktop entries, most important first: $XDG_DATA_HOME/applications, then
    // "applications" in each of $XDG_DATA_DIRS. An entry shadows those of the same desktop id in
    // later folders.
    std::vector<std::filesystem::path> applications;
    // The list files, most important first: in $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS and then the
    // applications folders, "<desktop>-mimeapps.list" for each desktop of $XDG_CURRENT_DESKTOP
    // (in lower case) before "mimeapps.list"; last, the older "defaults.list" of each
    // applications folder.
    std::vector<std::filesystem::path> lists;

    [[nodiscard]] static application_places from(const env_lookup& env);
};

// An installed desktop entry that handles links of a scheme.
struct scheme_handler {
    std::string desktop_id; // "vendor-app.desktop" for applications/vendor/app.desktop
    std::filesystem::path file;
    std::string program; // what its Exec line starts
};

// The entry the desktop starts for links of `scheme` (in lower case): the first usable entry that
// a list names for "x-scheme-handler/<scheme>" under "Default Applications", going through the
// lists in order; else the first usable one under "Added Associations"; else the first usable
// entry, folder by folder, that claims the type in its MimeType key and that no list removes
// ("Removed Associations"). Usable means what GIO and xdg-mime accept: a Type=Application entry,
// not Hidden, whose TryExec (when it has one) and Exec programs exist, so an entry whose program
// has been deleted is passed over. None when no entry is usable. A file that cannot be read or
// parsed counts as absent.
[[nodiscard]] std::optional<scheme_handler>
find_scheme_handler(std::string_view scheme, const application_places& places,
                    const env_lookup& env);

// Whether the program of an Exec or TryExec key exists: a path (with a "/") must name an
// executable file, a bare name an executable file in one of the folders of $PATH.
[[nodiscard]] bool program_exists(std::string_view program, const env_lookup& env);

enum class registration { kept, written, removed };

// Makes `entry` the user's handler of those of its schemes that have no usable handler (see
// find_scheme_handler): writes it as $XDG_DATA_HOME/applications/<identifier>.desktop, then names
// it under "Default Applications" of $XDG_CONFIG_HOME/mimeapps.list for those schemes, keeping
// everything else of that file. A scheme whose handler is usable, whichever copy of which
// program it starts, is left alone; so is everything when every scheme has one (kept).
//
// The user's entry of that id is also mended when it is dead: not Hidden, and its TryExec or Exec
// names a program that no longer exists. GIO passes over such an entry, but xdg-open takes the
// first file of an id and starts nothing. When a usable entry of the id in a later folder (a
// package's) then stands for it and every scheme has a handler, the dead file is removed
// (removed); otherwise the entry is written over it even when every scheme has a handler
// (written). Mending leaves a live entry and entries of other ids alone; a Hidden entry of the id
// (the user deleted it) is neither mended nor written over: nothing is written then (kept).
//
// Writes or removes no other file. Fails, having changed nothing, when those folders are not
// absolute paths (no home folder) or mimeapps.list, when it is to be changed, cannot be read as a
// list file; fails when a write or the removal fails.
[[nodiscard]] result<registration> register_scheme_handler(std::string_view identifier,
                                                           const launcher_entry& entry,
                                                           const env_lookup& env);

} // namespace desk::plugins
