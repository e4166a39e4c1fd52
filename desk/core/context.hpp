#pragma once

#include "desk/core/acl.hpp"
#include "desk/core/asset_provider.hpp"
#include "desk/util/semver.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace desk {

// The settings of the configuration that the framework acts on.
struct app_config {
    std::string product_name;
    std::string identifier;
    // Overrides the package version when set.
    std::optional<std::string> version;
    // A content-security policy to add to served pages; none adds nothing.
    std::optional<std::string> csp;
    // Plug-in name -> that plug-in's settings.
    std::map<std::string, nlohmann::json, std::less<>> plugins;
    // The web views' developer tools (WebKit's inspector); none: on in debug builds of the
    // framework, off in release builds.
    std::optional<bool> devtools;
};

struct package_info {
    std::string name;
    util::semver version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// An RGBA image used in place: the bytes are constant data of the program, never copied.
struct image {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Everything the application is built from. The builder takes it over; afterwards it is read
// from any thread and never changes.
struct context {
    app_config config;
    std::unique_ptr<asset_provider> assets;
    image default_window_icon;
    package_info package;
    permission_table permissions;

    // The product name, or the package name when the configuration has none.
    [[nodiscard]] std::string app_name() const;
    // The configured version, or the package version.
    [[nodiscard]] std::string version_text() const;
    // Whether the web views have developer tools (see app_config::devtools).
    [[nodiscard]] bool devtools_enabled() const;
};

} // namespace desk
