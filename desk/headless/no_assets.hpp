#pragma once

#include "desk/core/asset_provider.hpp"

namespace desk::headless {

// An asset provider without files, for applications built in tests and benchmarks.
class no_assets final : public asset_provider {
public:
    std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return {}; }
    asset_sequence iter() const override {
        return [] { return std::optional<asset>{}; };
    }
    std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

} // namespace desk::headless
