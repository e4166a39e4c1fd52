#include "apps/kestrow/builtin_assets.hpp"

#include "desk/core/embedded_assets.hpp"

namespace quorin_kestrow {

std::unique_ptr<desk::asset_provider> builtin_assets() {
    return std::make_unique<desk::embedded_assets>(web_files());
}

} // namespace quorin_kestrow
