#include "desk/core/context.hpp"

namespace desk {

std::string context::app_name() const {
    return config.product_name.empty() ? package.name : config.product_name;
}

std::string context::version_text() const {
    return config.version ? *config.version : package.version.to_string();
}

bool context::devtools_enabled() const {
#ifdef NDEBUG
    constexpr bool debug_build = false;
#else
    constexpr bool debug_build = true;
#endif
    return config.devtools.value_or(debug_build);
}

} // namespace desk
