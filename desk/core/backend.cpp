#include "desk/core/backend.hpp"

#include <cstdlib>

namespace desk::backend {

std::filesystem::path default_downloads_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return "Downloads";
    return std::filesystem::path(home) / "Downloads";
}

} // namespace desk::backend
