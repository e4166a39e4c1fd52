#include "desk/util/semver.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Version texts arrive from the update feed. A parsed version must write back to a text that
// parses to the same version.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto version = desk::util::semver::parse(text);
    if (!version)
        return 0;
    auto again = desk::util::semver::parse(version->to_string());
    if (!again || *again != *version || version->to_string() != text)
        std::abort();
    return 0;
}
