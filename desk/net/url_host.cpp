#include "desk/net/url_host.hpp"

#include "desk/net/percent_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unicode/uidna.h>

namespace desk::net {
namespace {

// Bit 1: forbidden host code point; bit 2: forbidden domain code point (a superset).
constexpr std::array<std::uint8_t, 256> forbidden_table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17))
        t[c] = 1 | 2;
    for (int c = 0; c < 0x20; ++c)
        t[c] |= 2;
    t['%'] |= 2;
    t[0x7f] |= 2;
    return t;
}();

bool is_forbidden_host_byte(unsigned char c) {
    return (forbidden_table[c] & 1) != 0;
}
bool is_forbidden_domain_byte(unsigned char c) {
    return (forbidden_table[c] & 2) != 0;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// One dot-separated part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values beyond 32 bits saturate: they fail the range checks either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit = percent::hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix || (radix != 16 && c > '9'))
            return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > 0xffffffffffull)
            value = 0xffffffffffull;
    }
    return value;
}

// Whether a domain must be read as an IPv4 address: its last label (ignoring one trailing
// dot) is a number.
bool ends_in_number(std::string_view s) {
    if (s.empty())
        return false;
    if (s.back() == '.') {
        s.remove_suffix(1);
    }
    auto dot = s.rfind('.');
    auto last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_ascii_digit(c);
        if (digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    if (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    while (true) {
        auto dot = s.find('.');
        if (count == 4)
            return std::nullopt;
        auto n = parse_ipv4_number(s.substr(0, dot));
        if (!n)
            return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos)
            break;
        s.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return std::nullopt;
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0)
            out.push_back('.');
    }
}

using ipv6_address = std::array<std::uint16_t, 8>;

std::optional<ipv6_address> parse_ipv6(std::string_view in) {
    ipv6_address address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1)
                return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && percent::hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(percent::hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6)
                return std::nullopt;
            p -= static_cast<std::size_t>(length);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(static_cast<char>(at(p))))
                    return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(in[p])) {
                    int number = in[p] - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1)
                return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

void append_ipv6(std::string& out, const ipv6_address& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    int best = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    out.push_back('[');
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
}

const UIDNA* uts46() {
    // Immutable after creation and safe to share between threads. Never freed: parsing may
    // happen during static destruction.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* created = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? created : nullptr;
    }();
    return idna;
}

// UTS #46 errors that the URL Standard's beStrict=false turns off (CheckHyphens=false,
// VerifyDnsLength=false).
constexpr std::uint32_t ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Appends the ASCII form of `domain` (UTF-8) to `out`.
result<void> append_domain_ascii(std::string& out, std::string_view domain) {
    std::size_t begin = out.size();
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // The common case in one pass: lower-case and check for forbidden bytes.
        if (domain.empty())
            return fail("empty host");
        bool forbidden = false;
        // The length is returned as computed, not taken from the callback's argument: when the
        // string grows, libstdc++ 12 passes the grown capacity there instead of the size asked
        // for, which would keep uninitialised bytes after the host.
        const std::size_t size = begin + domain.size();
        out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
            for (std::size_t i = 0; i < domain.size(); ++i) {
                auto c = static_cast<unsigned char>(domain[i]);
                forbidden = forbidden || is_forbidden_domain_byte(c);
                buffer[begin + i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
            return size;
        });
        if (forbidden)
            return fail("invalid domain character");
        return {};
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr || domain.size() > 0x0fffffff)
            return fail("invalid international domain name");
        auto capacity = static_cast<std::int32_t>(domain.size() * 4 + 64);
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_BUFFER_OVERFLOW_ERROR;
        std::int32_t length = 0;
        // The first guess is enough for any real name; the second uses the size ICU asks for.
        for (int attempt = 0; attempt < 2 && status == U_BUFFER_OVERFLOW_ERROR; ++attempt) {
            if (attempt == 1)
                capacity = length;
            out.resize(begin + static_cast<std::size_t>(capacity));
            info = UIDNA_INFO_INITIALIZER;
            status = U_ZERO_ERROR;
            length = uidna_nameToASCII_UTF8(idna, domain.data(),
                                            static_cast<std::int32_t>(domain.size()),
                                            out.data() + begin, capacity, &info, &status);
        }
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) {
            out.resize(begin);
            return fail("invalid international domain name");
        }
        out.resize(begin + static_cast<std::size_t>(length));
    }
    if (out.size() == begin)
        return fail("empty host");
    for (std::size_t i = begin; i < out.size(); ++i)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(out[i])))
            return fail("invalid domain character");
    return {};
}

} // namespace

result<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (auto r = append_domain_ascii(out, domain); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

result<host_kind> append_host(std::string& out, std::string_view input, bool is_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return fail("invalid IPv6 address");
        append_ipv6(out, *address);
        return host_kind::ipv6;
    }
    if (!is_special) {
        if (input.empty())
            return host_kind::empty;
        for (char c : input)
            if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
                return fail("invalid host character");
        percent::append_encoded(out, input, percent::c0_control);
        return host_kind::opaque;
    }
    if (input.empty())
        return fail("empty host");

    std::size_t begin = out.size();
    result<void> appended;
    if (input.find('%') == std::string_view::npos) {
        appended = append_domain_ascii(out, input);
    } else {
        std::string decoded;
        percent::append_decoded(decoded, input);
        appended = append_domain_ascii(out, decoded);
    }
    if (!appended)
        return std::unexpected(std::move(appended.error()));

    std::string_view ascii(out.data() + begin, out.size() - begin);
    if (!ends_in_number(ascii))
        return host_kind::domain;
    auto address = parse_ipv4(ascii);
    if (!address)
        return fail("invalid IPv4 address");
    out.resize(begin);
    append_ipv4(out, *address);
    return host_kind::ipv4;
}

} // namespace desk::net
