#include "desk/plugins/autostart.hpp"

#include "desk/plugins/desktop_entry.hpp"
#include "desk/plugins/files.hpp"

#include <cerrno>
#include <unistd.h>

namespace desk::plugins {

result<autostart> autostart::create(std::string_view identifier, std::string name,
                                    std::string program, const env_lookup& env) {
    if (auto checked = check_identifier(identifier); !checked) {
        return std::unexpected(checked.error());
    }
    if (name.empty()) {
        return fail("autostart entry needs a name");
    }
    auto path = config_home(env) / "autostart" / (std::string(identifier) + ".desktop");
    return autostart(std::move(path), temporary_mark(std::string(identifier)), std::move(name),
                     std::move(program));
}

autostart::autostart(std::filesystem::path path, temporary_mark mark, std::string name,
                     std::string program)
    : m_path(std::move(path))
    , m_mark(std::move(mark))
    , m_name(std::move(name))
    , m_program(std::move(program)) {}

result<bool> autostart::is_enabled() const {
    auto text = read_file(m_path);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return false;
    }
    return desktop_entry::find_value(**text, "Hidden") != "true" &&
           desktop_entry::find_value(**text, "X-GNOME-Autostart-enabled") != "false";
}

result<void> autostart::enable() const {
    auto name = desktop_entry::string_value(m_name);
    if (!name) {
        return fail("cannot write " + m_path.string() + ": name: " + name.error().message);
    }
    auto exec = desktop_entry::exec_value(m_program, "");
    if (!exec) {
        return fail("cannot write " + m_path.string() + ": " + exec.error().message);
    }
    remove_stale_temporaries_of({m_path}, m_mark);
    return write_file_atomically(m_path, m_mark,
                                 desktop_entry::render({{"Type", "Application"},
                                                        {"Name", *name},
                                                        {"Exec", *exec},
                                                        {"X-GNOME-Autostart-enabled", "true"}}));
}

result<void> autostart::disable() const {
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        return fail(system_error_text("cannot remove", m_path, errno));
    }
    return {};
}

} // namespace desk::plugins
