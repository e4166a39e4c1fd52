#pragma once

#include "desk/core/plugin.hpp"
#include "desk/plugins/deep_link.hpp"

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
    std::optional<deep_link> m_links;
    std::vector<std::string> m_startup;
};

} // namespace desk::plugins
