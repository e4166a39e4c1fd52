#include "desk/util/base64.hpp"

#include <array>
#include <string>

namespace desk::util {
namespace {

struct alphabet {
    std::string_view name;
    std::string_view symbols;
    bool padded;
    // symbol -> 6-bit value, or `invalid`
    std::array<std::uint8_t, 256> values;
};

constexpr std::uint8_t invalid = 0xff;

constexpr alphabet make_alphabet(std::string_view name, std::string_view symbols, bool padded) {
    alphabet result{name, symbols, padded, {}};
    result.values.fill(invalid);
    for (std::size_t i = 0; i < symbols.size(); ++i)
        result.values[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    return result;
}

constexpr alphabet standard = make_alphabet(
    "base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr alphabet url_safe = make_alphabet(
    "base64url", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode(byte_view data, const alphabet& a) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += a.symbols[v >> 18];
        out += a.symbols[v >> 12 & 63];
        out += a.symbols[v >> 6 & 63];
        out += a.symbols[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0)
        return out;
    const std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += a.symbols[v >> 18];
    out += a.symbols[v >> 12 & 63];
    if (rest == 2)
        out += a.symbols[v >> 6 & 63];
    if (a.padded)
        out.append(3 - rest, '=');
    return out;
}

result<bytes> decode(std::string_view text, const alphabet& a) {
    std::size_t padding = 0;
    if (a.padded) {
        if (text.size() % 4 != 0)
            return fail(std::string(a.name) + ": length " + std::to_string(text.size()) +
                        " is not a multiple of 4");
        while (padding < text.size() && text[text.size() - 1 - padding] == '=')
            ++padding;
        if (padding > 2)
            return fail(std::string(a.name) + ": " + std::to_string(padding) +
                        " padding characters");
    }
    const std::string_view symbols = text.substr(0, text.size() - padding);
    // One symbol alone carries 6 bits, not enough for a byte.
    if (symbols.size() % 4 == 1)
        return fail(std::string(a.name) + ": truncated text of " + std::to_string(text.size()) +
                    " characters");

    bytes out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::uint8_t v = a.values[static_cast<unsigned char>(symbols[i])];
        if (v == invalid)
            return fail(std::string(a.name) + ": invalid character at offset " + std::to_string(i));
        bits = bits << 6 | v;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    // The bits after the last whole byte (2 or 4 of them) must be zero, or several texts would
    // decode to the same bytes.
    if (bits != 0)
        return fail(std::string(a.name) + ": non-zero bits after the last byte");
    return out;
}

} // namespace

std::string base64_encode(byte_view data) {
    return encode(data, standard);
}

result<bytes> base64_decode(std::string_view text) {
    return decode(text, standard);
}

std::string base64url_encode(byte_view data) {
    return encode(data, url_safe);
}

result<bytes> base64url_decode(std::string_view text) {
    return decode(text, url_safe);
}

} // namespace desk::util
