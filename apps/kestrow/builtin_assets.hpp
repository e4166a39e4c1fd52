#pragma once

#include "desk/core/asset_provider.hpp"

#include <memory>
#include <span>

namespace desk {
struct embedded_asset;
}

namespace quorin_kestrow {

// The web files built into the program, generated from apps/kestrow/web at build time, plus the
// generated version file "/desktop-bundle.json".
[[nodiscard]] std::span<const desk::embedded_asset> web_files();

// A provider of those files for the application context.
[[nodiscard]] std::unique_ptr<desk::asset_provider> builtin_assets();

} // namespace quorin_kestrow
