#pragma once

#include "desk/core/context.hpp"
#include "desk/core/plugin.hpp"
#include "desk/plugins/deep_link.hpp"
#include "desk/plugins/xdg.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::plugins {

// The deep-link plug-in ("deep-link"). Its schemes come from the plug-in settings of the
// application context (see deep_link::from_settings); settings it cannot read fail the build.
class deep_link_plugin final : public plugin {
public:
    // The event that brings links delivered to the running program; its payload is a JSON array
    // of the URLs' texts.
    static constexpr std::string_view new_url_event = "deep-link://new-url";

    enum class user_registration { off, on };
    struct options {
        // On: when the plug-in is initialised, the running program becomes the user's handler of
        // those of its schemes that have no usable handler (register_scheme_handler, with
        // launcher()); a failure is one line on standard error and the program goes on.
        user_registration registration = user_registration::off;
        // The menu categories of that launcher entry.
        std::vector<std::string> categories{};
        env_lookup env = process_environment();
        // The executable the entry starts; empty means this program (desk::program_path).
        std::filesystem::path program{};
    };

    deep_link_plugin() = default;
    explicit deep_link_plugin(options with);

    // The launcher entry of the application in `ctx` that starts `program`: named after the
    // application, its package description as the comment, the application identifier as icon
    // name and window class, `categories`, and the schemes of the deep-link settings. Fails on
    // settings the plug-in cannot read.
    [[nodiscard]] static result<launcher_entry> launcher(const context& ctx,
                                                         std::filesystem::path program,
                                                         std::vector<std::string> categories);

    [[nodiscard]] std::string_view name() const override { return "deep-link"; }
    [[nodiscard]] result<void> initialize(app& a) override;

    [[nodiscard]] const std::vector<std::string>& schemes() const;

    // The links the program was started with: its arguments that are URLs of the schemes, in
    // order and as given; nothing when there are none. Any thread, after the build.
    [[nodiscard]] std::optional<std::vector<std::string>> get_current() const;

    // Hands links that reached the running program to the application: emits new_url_event with
    // those of the schemes, in order; nothing when none is.
    [[nodiscard]] result<void> deliver(const app& a, const std::vector<std::string>& urls) const;

private:
    void register_for_user(const app& a) const;

    options m_options;
    std::optional<deep_link> m_links;
    std::vector<std::string> m_startup;
};

} // namespace desk::plugins
