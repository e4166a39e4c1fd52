#pragma once

#include "desk/util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::net {

// What a URL's host is. `none` means the URL has no host at all ("mailto:x", "sc:/p");
// `empty` is a present but empty host ("file:///p", "sc:///p").
enum class host_kind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

// A parsed URL (WHATWG URL Standard). The record is kept as its serialisation plus the offsets
// of its parts, so every accessor is a view into href() and costs nothing. Views stay valid
// until the url is modified or destroyed.
//
// Parts as the record holds them, for byte-for-byte comparison:
// - scheme: lower case, without ":";
// - hostname: the serialised host without the port: special schemes' domains are lower-cased
//   ASCII (international names in their "xn--" form), other schemes' hosts stay as written
//   (percent-encoded where needed), IPv6 addresses are in brackets;
// - path: the serialised path ("/a/b") or the opaque path ("x@y" of "mailto:x@y");
// - query and fragment: without "?" / "#", nullopt when absent (distinct from empty).
class url {
public:
    // Parses an absolute URL. A relative reference fails with "relative URL without a base".
    [[nodiscard]] static result<url> parse(std::string_view input);
    // Parses `input` as a reference resolved against `base`.
    [[nodiscard]] static result<url> parse(std::string_view input, const url& base);
    [[nodiscard]] static result<url> parse(std::string_view input, std::string_view base);

    // The serialisation.
    const std::string& href() const noexcept { return m_href; }

    // Record parts.
    std::string_view scheme() const noexcept { return view(0, m_scheme_end); }
    std::string_view username() const noexcept { return view(m_username_begin, m_username_end); }
    std::string_view password() const noexcept;
    host_kind host_type() const noexcept { return m_host_kind; }
    bool has_host() const noexcept { return m_host_kind != host_kind::none; }
    std::optional<std::uint16_t> port_number() const noexcept;
    bool has_opaque_path() const noexcept { return m_opaque_path; }
    std::string_view path() const noexcept { return view(m_path_begin, path_end()); }
    // The path as its list of segments (empty for an opaque path).
    std::vector<std::string_view> path_segments() const;
    std::optional<std::string_view> query() const noexcept;
    std::optional<std::string_view> fragment() const noexcept;
    bool is_special() const noexcept;

    // The getters of the URL API, with their exact results.
    std::string_view protocol() const noexcept { return view(0, m_scheme_end + 1); }
    std::string_view host() const noexcept { return view(m_host_begin, m_port_end); }
    std::string_view hostname() const noexcept { return view(m_host_begin, m_host_end); }
    std::string_view port() const noexcept;
    std::string_view pathname() const noexcept { return path(); }
    std::string_view search() const noexcept;
    std::string_view hash() const noexcept;
    // The serialised origin: "scheme://host[:port]" for http(s), ws(s) and ftp, the origin of
    // the inner URL for blob:, "null" for every other URL.
    std::string origin() const;

    // Replaces the query, or removes it with nullopt, and re-serialises. Characters that cannot
    // stand in a query ("#", spaces, controls, non-ASCII) are percent-encoded, so the result is
    // always a well-formed URL; an already form-urlencoded query passes unchanged.
    void set_query(std::optional<std::string_view> query);

    friend bool operator==(const url& a, const url& b) noexcept { return a.m_href == b.m_href; }

private:
    friend class url_parser;

    url() = default; // only the parser makes URLs

    std::string_view view(std::uint32_t begin, std::uint32_t end) const noexcept {
        return std::string_view(m_href).substr(begin, end - begin);
    }
    std::uint32_t path_end() const noexcept;

    static constexpr std::uint32_t npos = 0xffffffff;

    std::string m_href;
    // Layout: scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
    // ["?" query] ["#" fragment]. Without a host, username, password and host are empty views
    // at m_scheme_end + 1.
    std::uint32_t m_scheme_end = 0;     // the ":" after the scheme
    std::uint32_t m_username_begin = 0; //
    std::uint32_t m_username_end = 0;   // the ":" before the password, or the "@", or host
    std::uint32_t m_password_end = 0;   // == m_username_end when there is no password
    std::uint32_t m_host_begin = 0;
    std::uint32_t m_host_end = 0;
    std::uint32_t m_port_end = 0; // == m_host_end without a port
    std::uint32_t m_path_begin = 0;
    std::uint32_t m_query_begin = npos;    // the "?"
    std::uint32_t m_fragment_begin = npos; // the "#"
    std::int32_t m_port = -1;
    host_kind m_host_kind = host_kind::none;
    bool m_opaque_path = false;
};

} // namespace desk::net
