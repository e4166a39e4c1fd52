#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace desk::util {

// The byte-string convention of desk: owned binary data is `bytes`; functions read binary input
// through `byte_view`, so a vector, an array or constant data all pass without a copy. Text stays
// std::string / std::string_view; `as_bytes` views text as its bytes (UTF-8 for our texts).
using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

inline byte_view as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(byte_view data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

} // namespace desk::util
