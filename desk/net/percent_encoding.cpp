#include "desk/net/percent_encoding.hpp"

namespace desk::net::percent {

void append_utf8_repaired(std::string& out, std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    int needed = 0;
    int seen = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    std::size_t start = 0; // first byte of the sequence being read
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
            } else {
                out.append(replacement);
            }
            start = i;
            ++i;
            continue;
        }
        if (b < lower || b > upper) {
            // The maximal subpart read so far is one error; this byte starts afresh.
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.append(replacement);
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        ++i;
        if (++seen == needed) {
            out.append(bytes.data() + start, i - start);
            needed = seen = 0;
        }
    }
    if (needed != 0)
        out.append(replacement);
}

} // namespace desk::net::percent
