#include "desk/net/url.hpp"

#include "desk/net/percent_encoding.hpp"
#include "desk/net/url_host.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace desk::net {
namespace {

enum class scheme_type : std::uint8_t { not_special, http, https, ws, wss, ftp, file };

scheme_type classify(std::string_view s) noexcept {
    switch (s.size()) {
    case 2:
        return s == "ws" ? scheme_type::ws : scheme_type::not_special;
    case 3:
        return s == "wss"   ? scheme_type::wss
               : s == "ftp" ? scheme_type::ftp
                            : scheme_type::not_special;
    case 4:
        return s == "http"   ? scheme_type::http
               : s == "file" ? scheme_type::file
                             : scheme_type::not_special;
    case 5:
        return s == "https" ? scheme_type::https : scheme_type::not_special;
    default:
        return scheme_type::not_special;
    }
}

int default_port(scheme_type t) noexcept {
    switch (t) {
    case scheme_type::http:
    case scheme_type::ws:
        return 80;
    case scheme_type::https:
    case scheme_type::wss:
        return 443;
    case scheme_type::ftp:
        return 21;
    default:
        return -1;
    }
}

bool is_alpha(int c) noexcept {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}
char to_lower(int c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

bool iequals(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) != lower[i])
            return false;
    return true;
}

bool is_single_dot(std::string_view s) noexcept {
    return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Classes of the bytes that end runs in the authority, host and path states, for scanning a
// run with one table lookup per byte.
enum delimiter : std::uint8_t {
    slash = 1,
    question_mark = 2,
    number_sign = 4,
    backslash = 8,
    at_sign = 16,
    colon = 32,
    bracket = 64,
};

constexpr std::array<std::uint8_t, 256> delimiters = [] {
    std::array<std::uint8_t, 256> t{};
    t['/'] = slash;
    t['?'] = question_mark;
    t['#'] = number_sign;
    t['\\'] = backslash;
    t['@'] = at_sign;
    t[':'] = colon;
    t['['] = t[']'] = bracket;
    return t;
}();

// The bytes that end the authority, the host and each path segment.
constexpr std::uint8_t segment_end(bool special) noexcept {
    return slash | question_mark | number_sign | (special ? backslash : 0);
}

// The first index from `from` on whose byte is in `mask`, or in.size().
std::size_t scan_to(std::string_view in, std::size_t from, std::uint8_t mask) noexcept {
    while (from < in.size() && (delimiters[static_cast<unsigned char>(in[from])] & mask) == 0)
        ++from;
    return from;
}

// The first segment of a list path ("/a/b" -> "a").
std::string_view first_segment(std::string_view path) noexcept {
    if (path.empty())
        return {};
    auto end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

enum class state : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

constexpr int eof = -1;
constexpr std::size_t unset = static_cast<std::size_t>(-1);

// The URL record while it is being parsed. A list path is kept serialised ("/a/b", "" for the
// empty list), which makes appending and popping segments string operations.
struct parse_record {
    std::string input; // the input without tabs and newlines, when it had any
    std::string scheme;
    scheme_type type = scheme_type::not_special;
    std::string username;
    std::string password;
    std::string host;
    host_kind kind = host_kind::none;
    int port = -1;
    std::string path;
    bool opaque_path = false;
    std::string query;
    bool has_query = false;
    std::string fragment;
    bool has_fragment = false;

    // Empties the record for the next parse. A thread's scratch record keeps its buffers, but
    // not the memory of one huge URL.
    void reset() {
        for (std::string* s :
             {&input, &scheme, &username, &password, &host, &path, &query, &fragment})
            release_or_clear(*s);
        type = scheme_type::not_special;
        kind = host_kind::none;
        port = -1;
        opaque_path = false;
        has_query = false;
        has_fragment = false;
    }

    static void release_or_clear(std::string& s) {
        constexpr std::size_t keep = 64 * 1024;
        if (s.capacity() > keep)
            std::string().swap(s);
        else
            s.clear();
    }

    void copy_authority(const url& base) {
        username = base.username();
        password = base.password();
        host = base.hostname();
        kind = base.host_type();
        port = base.port_number() ? *base.port_number() : -1;
    }
    void copy_path(const url& base) {
        path = base.path();
        opaque_path = base.has_opaque_path();
    }
    void copy_query(const url& base) {
        auto q = base.query();
        has_query = q.has_value();
        query = q.value_or(std::string_view{});
    }
    void clear_query() {
        has_query = false;
        query.clear();
    }

    void shorten_path() {
        auto second = path.find('/', 1);
        if (type == scheme_type::file && !path.empty() && second == std::string::npos &&
            is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
            return;
        auto last = path.rfind('/');
        if (last != std::string::npos)
            path.resize(last);
    }
};

} // namespace

class url_parser {
public:
    static result<url> parse(std::string_view input, const url* base);

private:
    static result<url> build(const parse_record& r);
};

result<url> url_parser::parse(std::string_view raw, const url* base) {
    thread_local parse_record r;
    r.reset();

    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20)
        --e;
    std::string_view in = raw.substr(b, e - b);
    auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    if (std::any_of(in.begin(), in.end(), is_tab_or_newline)) {
        r.input.assign(in);
        std::erase_if(r.input, is_tab_or_newline);
        in = r.input;
    }
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : eof; };

    state st = state::scheme_start;
    bool special = false;
    bool at_sign_seen = false;
    bool password_token_seen = false;
    bool inside_brackets = false;
    bool segment_open = false;
    std::size_t segment_start = 0;
    std::size_t buffer_start = unset;
    std::uint32_t port_value = 0;
    bool port_digits = false;

    auto parse_host_into_record = [&](std::string_view text) -> result<void> {
        r.host.clear();
        auto kind = append_host(r.host, text, special);
        if (!kind)
            return std::unexpected(std::move(kind.error()));
        r.kind = *kind;
        return {};
    };

    // "?" starts the (empty) query, "#" the (empty) fragment; anything else is not handled here.
    auto enter_query_or_fragment = [&](int c) {
        if (c == '?') {
            r.query.clear();
            r.has_query = true;
            st = state::query;
        } else if (c == '#') {
            r.has_fragment = true;
            st = state::fragment;
        } else {
            return false;
        }
        return true;
    };

    for (std::size_t p = 0; p <= n; ++p) {
        const int c = at(p);
        switch (st) {
        case state::scheme_start:
            if (is_alpha(c)) {
                r.scheme.push_back(to_lower(c));
                st = state::scheme;
            } else {
                st = state::no_scheme;
                --p;
            }
            break;

        case state::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                std::size_t end = p + 1;
                while (end < n && (is_alpha(in[end]) || is_digit(in[end]) || in[end] == '+' ||
                                   in[end] == '-' || in[end] == '.'))
                    ++end;
                for (; p < end; ++p)
                    r.scheme.push_back(to_lower(static_cast<unsigned char>(in[p])));
                --p;
            } else if (c == ':') {
                r.type = classify(r.scheme);
                special = r.type != scheme_type::not_special;
                if (r.type == scheme_type::file) {
                    st = state::file;
                } else if (special && base != nullptr && base->scheme() == r.scheme) {
                    st = state::special_relative_or_authority;
                } else if (special) {
                    st = state::special_authority_slashes;
                } else if (at(p + 1) == '/') {
                    st = state::path_or_authority;
                    ++p;
                } else {
                    r.opaque_path = true;
                    st = state::opaque_path;
                }
            } else {
                // Not a scheme after all: start over reading a relative reference.
                r.scheme.clear();
                st = state::no_scheme;
                p = unset;
            }
            break;

        case state::no_scheme:
            if (base == nullptr)
                return fail("relative URL without a base");
            if (base->has_opaque_path()) {
                if (c != '#')
                    return fail("relative URL against a URL with an opaque path");
                r.scheme = base->scheme();
                r.type = classify(r.scheme);
                special = r.type != scheme_type::not_special;
                r.copy_path(*base);
                r.copy_query(*base);
                r.has_fragment = true;
                st = state::fragment;
            } else if (base->scheme() != "file") {
                st = state::relative;
                --p;
            } else {
                st = state::file;
                --p;
            }
            break;

        case state::special_relative_or_authority:
            if (c == '/' && at(p + 1) == '/') {
                st = state::special_authority_ignore_slashes;
                ++p;
            } else {
                st = state::relative;
                --p;
            }
            break;

        case state::path_or_authority:
            if (c == '/') {
                st = state::authority;
            } else {
                st = state::path;
                --p;
            }
            break;

        case state::relative:
            r.scheme = base->scheme();
            r.type = classify(r.scheme);
            special = r.type != scheme_type::not_special;
            if (c == '/' || (special && c == '\\')) {
                st = state::relative_slash;
            } else {
                r.copy_authority(*base);
                r.copy_path(*base);
                r.copy_query(*base);
                if (!enter_query_or_fragment(c) && c != eof) {
                    r.clear_query();
                    r.shorten_path();
                    st = state::path;
                    --p;
                }
            }
            break;

        case state::relative_slash:
            if (special && (c == '/' || c == '\\')) {
                st = state::special_authority_ignore_slashes;
            } else if (c == '/') {
                st = state::authority;
            } else {
                r.copy_authority(*base);
                st = state::path;
                --p;
            }
            break;

        case state::special_authority_slashes:
            st = state::special_authority_ignore_slashes;
            if (c == '/' && at(p + 1) == '/')
                ++p;
            else
                --p;
            break;

        case state::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                st = state::authority;
                --p;
            }
            break;

        case state::authority:
            if (buffer_start == unset)
                buffer_start = p;
            if (c == '@') {
                if (at_sign_seen)
                    (password_token_seen ? r.password : r.username) += "%40";
                at_sign_seen = true;
                for (std::size_t i = buffer_start; i < p; ++i) {
                    auto ch = static_cast<unsigned char>(in[i]);
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent::append_byte(password_token_seen ? r.password : r.username, ch,
                                         percent::userinfo);
                }
                buffer_start = p + 1;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer_start == p)
                    return fail("empty host");
                p = buffer_start - 1;
                st = state::host;
                buffer_start = unset;
            } else {
                p = scan_to(in, p + 1, segment_end(special) | at_sign) - 1;
            }
            break;

        case state::host:
            if (buffer_start == unset)
                buffer_start = p;
            if (c == ':' && !inside_brackets) {
                if (buffer_start == p)
                    return fail("empty host");
                if (auto ok = parse_host_into_record(in.substr(buffer_start, p - buffer_start));
                    !ok)
                    return std::unexpected(std::move(ok.error()));
                st = state::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (special && buffer_start == p)
                    return fail("empty host");
                if (auto ok = parse_host_into_record(in.substr(buffer_start, p - buffer_start));
                    !ok)
                    return std::unexpected(std::move(ok.error()));
                st = state::path_start;
                --p;
            } else if (c == '[') {
                inside_brackets = true;
            } else if (c == ']') {
                inside_brackets = false;
            } else {
                p = scan_to(in, p + 1, segment_end(special) | colon | bracket) - 1;
            }
            break;

        case state::port:
            if (is_digit(c)) {
                port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 100000);
                port_digits = true;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (port_digits) {
                    if (port_value > 65535)
                        return fail("invalid port number");
                    int value = static_cast<int>(port_value);
                    r.port = value == default_port(r.type) ? -1 : value;
                }
                st = state::path_start;
                --p;
            } else {
                return fail("invalid port number");
            }
            break;

        case state::file:
            r.scheme = "file";
            r.type = scheme_type::file;
            special = true;
            r.host.clear();
            r.kind = host_kind::empty;
            if (c == '/' || c == '\\') {
                st = state::file_slash;
            } else if (base != nullptr && base->scheme() == "file") {
                r.host = base->hostname();
                r.kind = base->host_type();
                r.copy_path(*base);
                r.copy_query(*base);
                if (!enter_query_or_fragment(c) && c != eof) {
                    r.clear_query();
                    if (!starts_with_windows_drive_letter(in.substr(p)))
                        r.shorten_path();
                    else
                        r.path.clear();
                    st = state::path;
                    --p;
                }
            } else {
                st = state::path;
                --p;
            }
            break;

        case state::file_slash:
            if (c == '/' || c == '\\') {
                st = state::file_host;
            } else {
                if (base != nullptr && base->scheme() == "file") {
                    r.host = base->hostname();
                    r.kind = base->host_type();
                    auto base_first = first_segment(base->path());
                    if (!starts_with_windows_drive_letter(in.substr(p)) &&
                        is_normalized_windows_drive_letter(base_first)) {
                        r.path = "/";
                        r.path += base_first;
                    }
                }
                st = state::path;
                --p;
            }
            break;

        case state::file_host:
            if (buffer_start == unset)
                buffer_start = p;
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                auto text = in.substr(buffer_start, p - buffer_start);
                if (is_windows_drive_letter(text)) {
                    // "file://C:/x": the drive letter is the first path segment, not a host.
                    st = state::path;
                    p = buffer_start - 1;
                } else if (text.empty()) {
                    r.host.clear();
                    r.kind = host_kind::empty;
                    st = state::path_start;
                    --p;
                } else {
                    if (auto ok = parse_host_into_record(text); !ok)
                        return std::unexpected(std::move(ok.error()));
                    if (r.host == "localhost") {
                        r.host.clear();
                        r.kind = host_kind::empty;
                    }
                    st = state::path_start;
                    --p;
                }
                buffer_start = unset;
            }
            break;

        case state::path_start:
            if (special) {
                st = state::path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (!enter_query_or_fragment(c) && c != eof) {
                st = state::path;
                if (c != '/')
                    --p;
            }
            break;

        case state::path: {
            const bool slash = c == '/' || (special && c == '\\');
            if (!segment_open) {
                r.path.push_back('/');
                segment_start = r.path.size();
                segment_open = true;
            }
            if (c == eof || slash || c == '?' || c == '#') {
                std::string_view segment(r.path.data() + segment_start,
                                         r.path.size() - segment_start);
                if (is_double_dot(segment)) {
                    r.path.resize(segment_start - 1);
                    r.shorten_path();
                    if (!slash)
                        r.path.push_back('/');
                } else if (is_single_dot(segment)) {
                    r.path.resize(segment_start - 1);
                    if (!slash)
                        r.path.push_back('/');
                } else if (r.type == scheme_type::file && segment_start == 1 &&
                           is_windows_drive_letter(segment)) {
                    r.path[segment_start + 1] = ':';
                }
                segment_open = false;
                enter_query_or_fragment(c);
            } else {
                // Copy the run of bytes up to the next delimiter in one go.
                std::size_t q = scan_to(in, p, segment_end(special));
                percent::append_encoded(r.path, in.substr(p, q - p), percent::path);
                p = q - 1;
            }
            break;
        }

        case state::opaque_path:
            if (enter_query_or_fragment(c) || c == eof)
                break;
            if (c == ' ') {
                // A space right before the query or fragment is escaped so that the
                // serialisation keeps it (it would be trimmed as trailing space otherwise).
                int next = at(p + 1);
                r.path += (next == '?' || next == '#') ? "%20" : " ";
            } else {
                percent::append_byte(r.path, static_cast<unsigned char>(c), percent::c0_control);
            }
            break;

        case state::query: {
            auto end = in.find('#', p);
            if (end == std::string_view::npos)
                end = n;
            percent::append_encoded(r.query, in.substr(p, end - p),
                                    special ? percent::special_query : percent::query);
            if (end < n) {
                r.has_fragment = true;
                st = state::fragment;
            }
            p = end;
            break;
        }

        case state::fragment:
            if (p < n)
                percent::append_encoded(r.fragment, in.substr(p), percent::fragment);
            p = n;
            break;
        }
    }

    return build(r);
}

result<url> url_parser::build(const parse_record& r) {
    const bool has_host = r.kind != host_kind::none;
    // An upper bound: every separator that may appear, and five digits of port.
    std::size_t size = r.scheme.size() + 1 + r.path.size() + 2;
    if (has_host)
        size += 2 + r.username.size() + 1 + r.password.size() + 1 + r.host.size() + 6;
    if (r.has_query)
        size += 1 + r.query.size();
    if (r.has_fragment)
        size += 1 + r.fragment.size();
    if (size >= url::npos)
        return fail("URL too long");

    url u;
    u.m_href.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
        char* out = buffer;
        auto put = [&](std::string_view text) {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        };
        auto here = [&] { return static_cast<std::uint32_t>(out - buffer); };

        put(r.scheme);
        u.m_scheme_end = here();
        *out++ = ':';
        if (has_host) {
            put("//");
            u.m_username_begin = here();
            put(r.username);
            u.m_username_end = here();
            if (!r.password.empty()) {
                *out++ = ':';
                put(r.password);
            }
            u.m_password_end = here();
            if (!r.username.empty() || !r.password.empty())
                *out++ = '@';
            u.m_host_begin = here();
            put(r.host);
            u.m_host_end = here();
            if (r.port >= 0) {
                *out++ = ':';
                out = std::to_chars(out, out + 5, r.port).ptr;
            }
            u.m_port_end = here();
        } else {
            u.m_username_begin = u.m_username_end = u.m_password_end = here();
            u.m_host_begin = u.m_host_end = u.m_port_end = here();
            // Without this, a path starting with an empty segment would read back as a host.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/')
                put("/.");
        }
        u.m_path_begin = here();
        put(r.path);
        if (r.has_query) {
            u.m_query_begin = here();
            *out++ = '?';
            put(r.query);
        }
        if (r.has_fragment) {
            u.m_fragment_begin = here();
            *out++ = '#';
            put(r.fragment);
        }
        return static_cast<std::size_t>(out - buffer);
    });
    u.m_port = r.port;
    u.m_host_kind = r.kind;
    u.m_opaque_path = r.opaque_path;
    return u;
}

result<url> url::parse(std::string_view input) {
    return url_parser::parse(input, nullptr);
}

result<url> url::parse(std::string_view input, const url& base) {
    return url_parser::parse(input, &base);
}

result<url> url::parse(std::string_view input, std::string_view base) {
    auto parsed_base = url_parser::parse(base, nullptr);
    if (!parsed_base)
        return fail("invalid base URL: " + parsed_base.error().message);
    return url_parser::parse(input, &*parsed_base);
}

std::string_view url::password() const noexcept {
    if (m_password_end == m_username_end)
        return {};
    return view(m_username_end + 1, m_password_end);
}

std::optional<std::uint16_t> url::port_number() const noexcept {
    if (m_port < 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(m_port);
}

std::uint32_t url::path_end() const noexcept {
    if (m_query_begin != npos)
        return m_query_begin;
    if (m_fragment_begin != npos)
        return m_fragment_begin;
    return static_cast<std::uint32_t>(m_href.size());
}

std::vector<std::string_view> url::path_segments() const {
    std::vector<std::string_view> segments;
    if (m_opaque_path)
        return segments;
    std::string_view rest = path();
    while (!rest.empty()) {
        rest.remove_prefix(1); // the "/" before each segment
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash);
    }
    return segments;
}

std::optional<std::string_view> url::query() const noexcept {
    if (m_query_begin == npos)
        return std::nullopt;
    auto end =
        m_fragment_begin != npos ? m_fragment_begin : static_cast<std::uint32_t>(m_href.size());
    return view(m_query_begin + 1, end);
}

std::optional<std::string_view> url::fragment() const noexcept {
    if (m_fragment_begin == npos)
        return std::nullopt;
    return view(m_fragment_begin + 1, static_cast<std::uint32_t>(m_href.size()));
}

bool url::is_special() const noexcept {
    return classify(scheme()) != scheme_type::not_special;
}

std::string_view url::port() const noexcept {
    if (m_port_end == m_host_end)
        return {};
    return view(m_host_end + 1, m_port_end);
}

std::string_view url::search() const noexcept {
    auto q = query();
    if (!q || q->empty())
        return {};
    return view(m_query_begin, m_fragment_begin != npos
                                   ? m_fragment_begin
                                   : static_cast<std::uint32_t>(m_href.size()));
}

std::string_view url::hash() const noexcept {
    auto f = fragment();
    if (!f || f->empty())
        return {};
    return view(m_fragment_begin, static_cast<std::uint32_t>(m_href.size()));
}

std::string url::origin() const {
    switch (classify(scheme())) {
    case scheme_type::http:
    case scheme_type::https:
    case scheme_type::ws:
    case scheme_type::wss:
    case scheme_type::ftp: {
        std::string out(scheme());
        out += "://";
        out += host();
        return out;
    }
    default:
        break;
    }
    if (scheme() == "blob") {
        auto inner = url::parse(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
    }
    return "null";
}

void url::set_query(std::optional<std::string_view> new_query) {
    std::string fragment_part;
    if (m_fragment_begin != npos)
        fragment_part = m_href.substr(m_fragment_begin);
    m_href.resize(path_end());
    m_query_begin = npos;
    if (new_query) {
        m_query_begin = static_cast<std::uint32_t>(m_href.size());
        m_href += '?';
        percent::append_encoded(m_href, *new_query,
                                is_special() ? percent::special_query : percent::query);
    }
    if (m_fragment_begin != npos) {
        m_fragment_begin = static_cast<std::uint32_t>(m_href.size());
        m_href += fragment_part;
    }
}

} // namespace desk::net
