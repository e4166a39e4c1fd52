#include "desk/plugins/autostart_plugin.hpp"

#include "desk/core/app.hpp"
#include "desk/core/program.hpp"

namespace desk::plugins {

autostart_plugin::autostart_plugin(env_lookup env, std::filesystem::path program)
    : m_env(std::move(env))
    , m_program(std::move(program)) {}

result<void> autostart_plugin::initialize(app& a) {
    // The path read at start: an update installed over the program file since then leaves
    // /proc/self/exe naming the old, deleted file.
    const auto& program = m_program.empty() ? desk::program_path() : m_program;
    if (program.empty())
        return fail("cannot find this program's executable");
    auto created = autostart::create(a.context().config.identifier, a.context().app_name(),
                                     program.string(), m_env);
    if (!created)
        return std::unexpected(created.error());
    m_entry = std::move(*created);
    return {};
}

result<const autostart*> autostart_plugin::entry() const {
    if (!m_entry)
        return fail("the autostart plug-in is not initialised");
    return &*m_entry;
}

result<bool> autostart_plugin::is_enabled() const {
    auto e = entry();
    if (!e)
        return std::unexpected(e.error());
    return (*e)->is_enabled();
}

result<void> autostart_plugin::enable() const {
    auto e = entry();
    if (!e)
        return std::unexpected(e.error());
    return (*e)->enable();
}

result<void> autostart_plugin::disable() const {
    auto e = entry();
    if (!e)
        return std::unexpected(e.error());
    return (*e)->disable();
}

} // namespace desk::plugins
