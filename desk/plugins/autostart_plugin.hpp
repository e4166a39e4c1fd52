#pragma once

#include "desk/core/plugin.hpp"
#include "desk/plugins/autostart.hpp"

#include <filesystem>
#include <optional>

namespace desk::plugins {

// The launch-at-login plug-in ("autostart"): an XDG autostart entry named after the application's
// identifier that starts this program, with no extra argument, when the user logs in. Any thread:
// every call reads or writes the entry afresh.
class autostart_plugin final : public plugin {
public:
    // `program` is the executable the entry starts; empty means this program (desk::program_path).
    explicit autostart_plugin(env_lookup env = process_environment(),
                              std::filesystem::path program = {});

    [[nodiscard]] std::string_view name() const override { return "autostart"; }
    [[nodiscard]] result<void> initialize(app& a) override;

    [[nodiscard]] result<bool> is_enabled() const;
    [[nodiscard]] result<void> enable() const;
    [[nodiscard]] result<void> disable() const;

private:
    [[nodiscard]] result<const autostart*> entry() const;

    env_lookup m_env;
    std::filesystem::path m_program;
    std::optional<autostart> m_entry;
};

} // namespace desk::plugins
