#include "desk/net/form_urlencoded.hpp"

#include "desk/net/percent_encoding.hpp"

namespace desk::net {
namespace {

std::string decode_part(std::string_view part, std::string& scratch) {
    scratch.clear();
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '+') {
            scratch.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && percent::hex_value(part[i + 1]) >= 0 &&
                   percent::hex_value(part[i + 2]) >= 0) {
            scratch.push_back(static_cast<char>(percent::hex_value(part[i + 1]) * 16 +
                                                percent::hex_value(part[i + 2])));
            i += 2;
        } else {
            scratch.push_back(c);
        }
    }
    std::string out;
    out.reserve(scratch.size());
    percent::append_utf8_repaired(out, scratch);
    return out;
}

} // namespace

form_pairs parse_form_urlencoded(std::string_view input) {
    form_pairs pairs;
    std::string scratch;
    while (!input.empty()) {
        auto amp = input.find('&');
        auto piece = input.substr(0, amp);
        input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        auto name = piece.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(decode_part(name, scratch), decode_part(value, scratch));
    }
    return pairs;
}

void append_form_urlencoded(std::string& out, std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            out.push_back('+');
        else
            percent::append_byte(out, c, percent::form);
    }
}

std::string serialize_form_urlencoded(const form_pairs& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [name, value] = pairs[i];
        if (i != 0)
            out.push_back('&');
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

} // namespace desk::net
