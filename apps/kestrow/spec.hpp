#pragma once

#include "shell/config.hpp"

namespace quorin_kestrow {

// The site description of Quorin Kestrow, handed to the shell first thing at start.
inline constexpr quorin_shell::config::Spec SPEC{
    .name = "Quorin Kestrow",
    .slug = "kestrow",
    .bundle_id = "app.quorin.kestrow.desktop",
    .scheme = "quorin-kestrow",
    .origin = "https://kestrow.quorin.app",
    .user_agent = "QuorinKestrowDesktop",
    .settings_path = "/settings",
    .width = 1360,
    .height = 860,
    .min_width = 760,
    .min_height = 520,
};

} // namespace quorin_kestrow
