#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Percent-encoding as the URL parser and application/x-www-form-urlencoded use it. Every set
// works on bytes of UTF-8 text: a byte of a non-ASCII character is always in the set.
namespace desk::net::percent {

enum encode_set : std::uint8_t {
    c0_control = 1 << 0,
    fragment = 1 << 1,
    query = 1 << 2,
    special_query = 1 << 3,
    path = 1 << 4,
    userinfo = 1 << 5,
    form = 1 << 6, // application/x-www-form-urlencoded, space handled by the caller
};

namespace detail {

consteval std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool c0 = c < 0x20 || c > 0x7e;
        bool frag = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        bool q = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        bool sq = q || c == '\'';
        bool p = q || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        bool ui = p || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                  (c >= '[' && c <= '^') || c == '|';
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool fm = !(alnum || c == '*' || c == '-' || c == '.' || c == '_');
        t[c] = (c0 ? c0_control : 0) | (frag ? fragment : 0) | (q ? query : 0) |
               (sq ? special_query : 0) | (p ? path : 0) | (ui ? userinfo : 0) | (fm ? form : 0);
    }
    return t;
}

inline constexpr std::array<std::uint8_t, 256> table = make_table();
inline constexpr char hex_upper[] = "0123456789ABCDEF";

} // namespace detail

inline bool in_set(unsigned char c, encode_set set) noexcept {
    return (detail::table[c] & set) != 0;
}

inline void append_encoded_byte(std::string& out, unsigned char c) {
    char buf[3] = {'%', detail::hex_upper[c >> 4], detail::hex_upper[c & 15]};
    out.append(buf, 3);
}

inline void append_byte(std::string& out, unsigned char c, encode_set set) {
    if (in_set(c, set))
        append_encoded_byte(out, c);
    else
        out.push_back(static_cast<char>(c));
}

// Appends `text` to `out`, every byte in `set` as "%XX"; copies runs of plain bytes at once.
inline void append_encoded(std::string& out, std::string_view text, encode_set set) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (in_set(c, set)) {
            out.append(text.data() + run, i - run);
            append_encoded_byte(out, c);
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

inline int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the bytes of `text` with every "%" followed by two hex digits decoded; any other
// "%" stays as it is.
inline void append_decoded(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
}

// Appends `bytes` decoded as UTF-8 without BOM: every ill-formed sequence (its maximal
// subpart, as the Encoding Standard's decoder finds it) becomes U+FFFD.
void append_utf8_repaired(std::string& out, std::string_view bytes);

} // namespace desk::net::percent
