#include "apps/kestrow/context.hpp"

#include "apps/kestrow/builtin_assets.hpp"
#include "apps/kestrow/permissions.hpp"
#include "apps/kestrow/spec.hpp"
#include "shell/updates.hpp"

#include <nlohmann/json.hpp>

namespace quorin_kestrow {

// Defined in the source generated from icons/32x32.rgba.
extern const std::uint8_t window_icon_rgba[4096];

const std::string_view description = "Quorin Kestrow for the desktop: the Quorin Kestrow web "
                                     "application in a window of its own, on the shared Quorin "
                                     "desktop shell.";

const std::string_view updater_pubkey = KESTROW_UPDATER_PUBKEY;

std::string update_feed() {
    return std::string(quorin_shell::updates::default_update_base) + "/v1/" +
           std::string(SPEC.slug) + "/app/{{target}}/{{arch}}/{{current_version}}?channel=stable";
}

std::span<const std::uint8_t, 4096> window_icon() {
    return std::span<const std::uint8_t, 4096>(window_icon_rgba, 4096);
}

desk::context inner() {
    desk::context ctx;
    ctx.config.product_name = std::string(SPEC.name);
    ctx.config.identifier = std::string(SPEC.bundle_id);
    // The deep links' scheme is the site description's; updates come from the feed over HTTPS
    // only, and are checked against the public key.
    ctx.config.plugins.emplace(
        "deep-link", nlohmann::json{{"desktop", {{"schemes", {std::string(SPEC.scheme)}}}}});
    auto updater = nlohmann::json::object();
    updater["endpoints"] = {update_feed()};
    updater["pubkey"] = std::string(updater_pubkey);
    ctx.config.plugins.emplace("updater", std::move(updater));

    ctx.assets = builtin_assets();
    ctx.default_window_icon = {.rgba = window_icon(), .width = 32, .height = 32};
    // The text is a valid version.
    ctx.package = {.name = std::string(SPEC.name),
                   .version = *desk::util::semver::parse(quorin_shell::config::app_version),
                   .authors = "",
                   .description = std::string(description),
                   .package_name = std::string(package_name)};
    ctx.permissions = permissions();
    return ctx;
}

} // namespace quorin_kestrow
