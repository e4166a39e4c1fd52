#include "desk/util/json.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace desk::util::json {

namespace {

constexpr auto replace_invalid = value::error_handler_t::replace;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// " at line L column C" for the byte at `offset`; both counts start at 1, columns count bytes.
std::string place(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const auto column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where a number that the parser accepted at the start of `text` (after blanks) ends. The scan
// follows the JSON number grammar greedily, as the parser's own scanner does, so "01" ends after
// the "0" and "1.5.3" after "1.5".
std::size_t number_end(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        while (i < text.size() && is_digit(text[i]))
            ++i;
    };
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i < text.size() && text[i] == '-')
        ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else
        digits();
    if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        ++i;
        digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && is_digit(text[j])) {
            i = j;
            digits();
        }
    }
    return i;
}

// What went wrong, from the text of an nlohmann parse error. Its shape is
// "... syntax error while parsing <context> - <detail>[; expected <token>]", where <detail> is
// the scanner's complaint ("invalid string: ...", "invalid number; ...", "invalid literal") or
// the unexpected token.
std::string syntax_fault(std::string_view what) {
    const auto dash = what.find(" - ");
    const auto detail = dash == std::string_view::npos ? std::string_view{} : what.substr(dash + 3);
    constexpr std::string_view context_mark = "while parsing ";
    auto context = std::string_view{};
    if (const auto at = what.find(context_mark); at != std::string_view::npos && at < dash)
        context = what.substr(at + context_mark.size(), dash - at - context_mark.size());

    if (detail.starts_with("invalid string: control character"))
        return "control character in string";
    if (detail.starts_with("invalid string: ill-formed UTF-8"))
        return "invalid utf-8 in string";
    if (detail.starts_with("invalid string: surrogate"))
        return "unpaired surrogate in string escape";
    if (detail.starts_with("invalid string:"))
        return "invalid escape in string";
    if (detail.starts_with("invalid number"))
        return "invalid number";
    if (context == "object key")
        return "key must be a string";
    if (context == "object separator")
        return "expected `:`";
    if (context == "array")
        return "expected `,` or `]`";
    if (context == "object")
        return "expected `,` or `}`";
    return "expected value";
}

// An input iterator over the text that records how far the parser has read, so that the end of
// the top-level value is known without asking nlohmann's scanner.
class tracking_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    tracking_iterator(const char* at, const char** furthest)
        : m_at(at)
        , m_furthest(furthest) {}

    reference operator*() const { return *m_at; }
    tracking_iterator& operator++() {
        *m_furthest = ++m_at;
        return *this;
    }
    tracking_iterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const tracking_iterator& a, const tracking_iterator& b) {
        return a.m_at == b.m_at;
    }

private:
    const char* m_at;
    const char** m_furthest;
};

// Builds the value from nlohmann's SAX events, refusing what nlohmann's own DOM builder lets
// through: repeated keys and excessive nesting. Any refusal stops the parser at once.
//
// With `kept`, the members of a top-level object whose keys are not in it are skipped: their
// events pass without building anything, so nothing in them is refused but what the parser itself
// refuses (the JSON grammar, a number too large for a double).
class builder {
public:
    builder(std::string_view text, const char* const& furthest,
            std::optional<std::span<const std::string_view>> kept = std::nullopt)
        : m_text(text)
        , m_furthest(furthest)
        , m_kept(kept) {}

    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(value::number_integer_t n) { return add(n); }
    bool number_unsigned(value::number_unsigned_t n) { return add(n); }
    bool number_float(value::number_float_t n, const value::string_t&) { return add(n); }
    bool string(value::string_t& s) { return add(std::move(s)); }
    bool binary(value::binary_t&) { return refuse("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(value::object()); }
    bool start_array(std::size_t) { return open(value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(value::string_t& k) {
        if (m_skipped_depth > 0)
            return true;
        if (m_kept && m_open.size() == 1 && std::ranges::find(*m_kept, k) == m_kept->end()) {
            m_skip_value = true;
            return true;
        }
        auto& members = m_open.back()->get_ref<value::object_t&>();
        auto [at, inserted] = members.try_emplace(std::move(k));
        if (!inserted)
            return refuse("duplicate field `" + detail::escaped(at->first) + "`");
        m_slot = &at->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const value::exception& e) {
        // `position` counts the bytes read so far, plus one once the end of the text was read.
        if (e.id == 406)
            return refuse("number out of range" + place(m_text, position - 1));
        if (position > m_text.size())
            return refuse("unexpected end of input");
        return refuse(syntax_fault(e.what()) + place(m_text, position - 1));
    }

    [[nodiscard]] result<value> finish(bool parsed) {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        if (!parsed)
            return fail("unreadable JSON");
        const auto end = m_root_is_number ? number_end(m_text)
                                          : static_cast<std::size_t>(m_furthest - m_text.data());
        const auto rest = std::find_if_not(m_text.begin() + end, m_text.end(), is_blank);
        if (rest != m_text.end())
            return fail("trailing characters" + place(m_text, rest - m_text.begin()));
        return std::move(m_root);
    }

private:
    // Whether the value that begins now is skipped, or lies inside one that is.
    bool skipping() {
        if (m_skipped_depth > 0)
            return true;
        return std::exchange(m_skip_value, false);
    }

    bool add(value v) {
        if (skipping())
            return true;
        if (m_open.empty()) {
            m_root_is_number = v.is_number();
            m_root = std::move(v);
        } else if (m_open.back()->is_array()) {
            m_open.back()->get_ref<value::array_t&>().push_back(std::move(v));
        } else {
            *m_slot = std::move(v);
        }
        return true;
    }

    // The new container's address stays valid while it is open: only the innermost open
    // container grows, so no vector that holds an open container reallocates.
    bool open(value container) {
        if (skipping()) {
            ++m_skipped_depth;
            return true;
        }
        if (m_open.size() == max_depth)
            return refuse("nesting deeper than " + std::to_string(max_depth) + " levels" +
                          place(m_text, m_furthest - m_text.data() - 1));
        value* target = nullptr;
        if (m_open.empty()) {
            m_root = std::move(container);
            target = &m_root;
        } else if (m_open.back()->is_array()) {
            auto& items = m_open.back()->get_ref<value::array_t&>();
            items.push_back(std::move(container));
            target = &items.back();
        } else {
            *m_slot = std::move(container);
            target = m_slot;
        }
        m_open.push_back(target);
        return true;
    }

    bool close() {
        if (m_skipped_depth > 0)
            --m_skipped_depth;
        else
            m_open.pop_back();
        return true;
    }

    bool refuse(std::string message) {
        m_error = error{std::move(message)};
        return false;
    }

    std::string_view m_text;
    const char* const& m_furthest;
    value m_root;
    std::vector<value*> m_open;
    value* m_slot = nullptr;
    bool m_root_is_number = false;
    std::optional<error> m_error;
    std::optional<std::span<const std::string_view>> m_kept;
    bool m_skip_value = false;       // the next value is a skipped member's
    std::size_t m_skipped_depth = 0; // open containers inside a skipped member
};

std::string integer_text(const value& v) {
    return v.is_number_unsigned() ? std::to_string(v.get<value::number_unsigned_t>())
                                  : std::to_string(v.get<value::number_integer_t>());
}

std::unexpected<error> invalid_integer(const value& v, std::string_view expected) {
    return fail("invalid value: integer `" + integer_text(v) + "`, expected " +
                std::string(expected));
}

std::string describe(const value& v) {
    switch (v.type()) {
    case value::value_t::null:
        return "null";
    case value::value_t::boolean:
        return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value::value_t::number_integer:
    case value::value_t::number_unsigned:
        return "integer `" + integer_text(v) + "`";
    case value::value_t::number_float:
        return "floating point `" + dump(v) + "`";
    case value::value_t::string:
        return "string \"" + detail::escaped(v.get_ref<const value::string_t&>()) + "\"";
    case value::value_t::array:
        return "array";
    case value::value_t::object:
        return "object";
    case value::value_t::binary:
    case value::value_t::discarded:
        break;
    }
    return "value";
}

} // namespace

namespace {

result<value> parse_with(std::string_view text,
                         std::optional<std::span<const std::string_view>> kept) {
    // nlohmann skips a leading byte order mark; JSON texts exchanged between systems must not
    // carry one (RFC 8259, section 8.1).
    if (text.starts_with('\xEF'))
        return fail("expected value" + place(text, 0));
    const char* furthest = text.data();
    builder sax(text, furthest, kept);
    const auto* begin = text.data();
    const auto* end = begin + text.size();
    bool parsed = false;
    try {
        // Not strict: the parser stops after the top-level value, and the builder checks the rest
        // itself, so that trailing text gets its own message.
        parsed =
            value::sax_parse(tracking_iterator(begin, &furthest), tracking_iterator(end, &furthest),
                             &sax, value::input_format_t::json, false);
    } catch (const value::exception& e) {
        return fail(e.what());
    }
    return sax.finish(parsed);
}

} // namespace

result<value> parse(std::string_view text) {
    return parse_with(text, std::nullopt);
}

result<value> parse_skipping_others(std::string_view text, std::span<const std::string_view> kept) {
    return parse_with(text, kept);
}

const value* member(const value& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto at = object.find(key);
    return at == object.end() ? nullptr : &*at;
}

result<std::string> read_string(const value& v) {
    if (!v.is_string())
        return std::unexpected(detail::invalid_type(v, "a string"));
    return v.get<std::string>();
}

result<std::optional<std::string>> read_optional_string(const value& v) {
    if (v.is_null())
        return std::nullopt;
    auto text = read_string(v);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

result<bool> read_bool(const value& v) {
    if (!v.is_boolean())
        return std::unexpected(detail::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

result<std::int64_t> read_i64(const value& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<value::number_unsigned_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid_integer(v, "i64");
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer())
        return v.get<value::number_integer_t>();
    return std::unexpected(detail::invalid_type(v, "i64"));
}

result<std::uint32_t> read_u32(const value& v) {
    if (!v.is_number_integer())
        return std::unexpected(detail::invalid_type(v, "u32"));
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned()) {
        const auto n = v.get<value::number_unsigned_t>();
        if (n > top)
            return invalid_integer(v, "u32");
        return static_cast<std::uint32_t>(n);
    }
    const auto n = v.get<value::number_integer_t>();
    if (n < 0 || n > static_cast<std::int64_t>(top))
        return invalid_integer(v, "u32");
    return static_cast<std::uint32_t>(n);
}

std::string dump(const ordered& v) {
    return v.dump(-1, ' ', false, replace_invalid);
}

std::string dump(const value& v) {
    return v.dump(-1, ' ', false, replace_invalid);
}

std::string dump_pretty(const ordered& v) {
    return v.dump(2, ' ', false, replace_invalid);
}

std::string dump_pretty(const value& v) {
    return v.dump(2, ' ', false, replace_invalid);
}

namespace detail {

error invalid_type(const value& v, std::string_view expected) {
    return error{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

std::string escaped(std::string_view text) {
    auto quoted = dump(value(std::string(text)));
    return quoted.substr(1, quoted.size() - 2);
}

} // namespace detail

} // namespace desk::util::json
