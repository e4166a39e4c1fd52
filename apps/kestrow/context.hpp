#pragma once

#include "desk/core/context.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorin_kestrow {

// The application context of Quorin Kestrow: constant data only, no file or environment read.
// Start-up builds it once, on a thread of its own, and hands it to the framework.
//
// Beyond what it holds, the context is "none" and "off" throughout by the framework's design: no
// window is declared (the setup step creates "main"), no content-security policy is added to any
// served page, the page has no access to local files by path, and no global object of the
// framework's page interface besides the bridge is installed.
[[nodiscard]] desk::context inner();

// The name under which the program is packaged and installed; its version is the shell's
// quorin_shell::config::app_version.
inline constexpr std::string_view package_name = "quorin-kestrow";
extern const std::string_view description;

// The menu categories of the program's launcher entry, installed and registered alike.
inline constexpr std::array<std::string_view, 2> desktop_categories{"Office", "ProjectManagement"};

// The minisign public-key file that application updates are signed with, as standard base64: a
// build setting, KESTROW_UPDATER_PUBKEY.
extern const std::string_view updater_pubkey;

// The application's update feed on the maker's update service; the updater fills in the
// double-brace placeholders at each request.
[[nodiscard]] std::string update_feed();

// The default window icon: 32 x 32 pixels, 8-bit RGBA.
[[nodiscard]] std::span<const std::uint8_t, 4096> window_icon();

} // namespace quorin_kestrow
