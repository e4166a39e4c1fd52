#pragma once

#include "desk/core/plugin.hpp"

#include <filesystem>
#include <string_view>

namespace desk::plugins {

// The opener plug-in ("opener"): hands URLs to the user's default applications and shows files in
// the file manager, through the platform. Any thread (the work is carried out on the main
// thread while the caller waits).
class opener_plugin final : public plugin {
public:
    [[nodiscard]] std::string_view name() const override { return "opener"; }

    // `url` must be an absolute URL ("scheme:..."): a bare path or option-like text is refused
    // rather than left to the desktop's guesswork.
    [[nodiscard]] result<void> open_url(const app& a, std::string_view url) const;

    // Shows the file or folder at the absolute `path` selected in the file manager, without
    // waiting for the file manager's answer.
    [[nodiscard]] result<void> reveal_item_in_dir(const app& a,
                                                  const std::filesystem::path& path) const;
};

} // namespace desk::plugins
