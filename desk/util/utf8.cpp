#include "desk/util/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace desk::util {

namespace {

// The length of the well-formed sequence that starts at `at`, or, as a negative number, the
// length of the maximal subpart of an ill-formed one there (the longest run that begins like a
// well-formed sequence, at least one byte).
std::ptrdiff_t sequence_at(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;  // bounds of the second byte, which rule out overlong forms,
    std::uint8_t high = 0xbf; // surrogates and code points above U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size())
            return -static_cast<std::ptrdiff_t>(k);
        const auto next = static_cast<std::uint8_t>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
            return -static_cast<std::ptrdiff_t>(k);
    }
    return static_cast<std::ptrdiff_t>(length);
}

} // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto length = sequence_at(text, i);
        if (length < 0)
            return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto length = sequence_at(text, i);
        if (length > 0) {
            out.append(text.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out.append("\xEF\xBF\xBD"); // U+FFFD
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto length = sequence_at(text, i);
        const auto next = i + static_cast<std::size_t>(length > 0 ? length : 1);
        if (next > bytes)
            break;
        end = i = next;
    }
    return text.substr(0, end);
}

} // namespace desk::util
