#pragma once

#include "desk/plugins/files.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace desk::plugins {

// Launch at login through an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop
// (see config_home). The session starts the program with no extra argument. Every call looks at
// the file afresh, so a change made by the desktop's own settings is seen at once.
class autostart {
public:
    // `name` is what session settings show for the entry; `program` is the absolute path of the
    // executable to start.
    [[nodiscard]] static result<autostart> create(std::string_view identifier, std::string name,
                                                  std::string program, const env_lookup& env);

    const std::filesystem::path& path() const { return m_path; }

    // The entry exists and neither "Hidden=true" nor "X-GNOME-Autostart-enabled=false" turns it
    // off. A file that cannot be read is an error.
    [[nodiscard]] result<bool> is_enabled() const;

    // Writes the entry atomically, replacing any earlier one (also a disabled one), after removing
    // the temporary files that writes killed halfway left beside it.
    [[nodiscard]] result<void> enable() const;

    // Removes the entry; an entry that is already absent is success.
    [[nodiscard]] result<void> disable() const;

private:
    autostart(std::filesystem::path path, temporary_mark mark, std::string name,
              std::string program);

    std::filesystem::path m_path;
    // The autostart folder is the desktop's, shared with every other program's entries.
    temporary_mark m_mark;
    std::string m_name;
    std::string m_program;
};

} // namespace desk::plugins
