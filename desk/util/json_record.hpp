#pragma once

// Records: structs read from a JSON object (or an array of their fields) and written back as an
// object, described once by a table of fields bound to members.
//
//     struct Current {
//         std::string version, sha256, signature, file;
//     };
//
//     // Found by argument-dependent lookup, so it lives in the namespace of the struct.
//     constexpr auto json_record(desk::util::json::tag<Current>) {
//         namespace json = desk::util::json;
//         return json::record<Current>("Current", json::field("version", &Current::version),
//                                      json::field("sha256", &Current::sha256),
//                                      json::field("signature", &Current::signature),
//                                      json::field("file", &Current::file));
//     }
//
//     desk::result<Current> current = json::parse_as<Current>(text);
//     std::string text = json::dump(json::encode(*current));
//
// Reading an object: unknown keys are ignored (see other_members); a field declared with field()
// must be present, except that a std::optional member may be absent or null (none); a field
// declared with field_or_default() may be absent and then keeps the member's default. A value of
// the wrong kind fails with the field reader's message; when values are fine but a field is
// missing the message is "missing field `key`" for the first missing field in declaration order.
// Repeated keys never reach a record: parse() refuses them, and so does parse_skipping_others()
// among the members a record reads.
//
// Reading an array: its elements are the fields in declaration order. By default the array must
// hold every field; array_of(n) or array_of(min, max) lets trailing field_or_default() fields be
// left out, and object_only refuses arrays altogether.
//
// Member types: std::string, bool, std::int64_t, std::uint32_t, json::value (any JSON value, kept
// as it is), std::optional of those, and other records. Writing gives an object with the members
// in declaration order, none as null.
// A record type must be default-constructible: reading starts from a default-constructed one.

#include "desk/util/json.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace desk::util::json {

// Selects a record description by type; see json_record above.
template <class T>
struct tag {};

// What an absent member means for a field.
enum class when_absent { fails, keeps_default };

template <class Record, class Member>
struct field_spec {
    using member_type = Member;

    std::string_view key;
    Member Record::*member;
    when_absent absent;
};

// Which arrays a record accepts in place of an object.
struct array_form {
    bool accepted;
    std::size_t min;
    std::size_t max;
};

inline constexpr array_form object_only{false, 0, 0};

// What parse_as() does with the members of an object that no field names.
enum class other_members {
    // Ignored, in a text that parse() reads whole: a key given twice anywhere makes it unreadable.
    ignored,
    // Skipped whatever they hold, a key given twice among them or inside their values included:
    // parse_as() reads the text with parse_skipping_others(). The fields' own members are read as
    // strictly as ever. Only the record's own object is concerned, not records inside it.
    skipped,
};

constexpr array_form array_of(std::size_t count) {
    return {true, count, count};
}

constexpr array_form array_of(std::size_t min, std::size_t max) {
    return {true, min, max};
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool always_false = false;

std::string length_mismatch(std::size_t length, array_form form);
std::string missing_field(std::string_view key);

} // namespace detail

// A required field; for a std::optional member, a field that may be absent or null.
template <class Record, class Member>
constexpr field_spec<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member,
            detail::is_optional<Member> ? when_absent::keeps_default : when_absent::fails};
}

// A field that may be absent, leaving the member as the record's default initialiser set it.
template <class Record, class Member>
constexpr field_spec<Record, Member> field_or_default(std::string_view key,
                                                      Member Record::*member) {
    return {key, member, when_absent::keeps_default};
}

template <class T>
concept record_type = requires {
    json_record(tag<T>{});
};

template <class T>
[[nodiscard]] result<T> decode(const value& v);

template <class T>
[[nodiscard]] ordered encode(const T& v);

template <class Record, class... Members>
class record_spec {
public:
    constexpr record_spec(std::string_view name, array_form form, other_members others,
                          field_spec<Record, Members>... fields)
        : m_name(name)
        , m_form(form)
        , m_others(others)
        , m_fields(fields...) {
        assert(consistent());
    }

    [[nodiscard]] constexpr other_members others() const { return m_others; }

    // The keys of the fields, in declaration order.
    [[nodiscard]] constexpr std::array<std::string_view, sizeof...(Members)> keys() const {
        return std::apply([](const auto&... f) { return std::array{f.key...}; }, m_fields);
    }

    [[nodiscard]] result<Record> read(const value& v) const {
        if (v.is_object())
            return read_object(v);
        if (v.is_array() && m_form.accepted)
            return read_array(v);
        return std::unexpected(detail::invalid_type(
            v, "a `" + std::string(m_name) + (m_form.accepted ? "` object or array" : "` object")));
    }

    [[nodiscard]] ordered write(const Record& record) const {
        auto out = ordered::object();
        std::apply(
            [&](const auto&... f) { ((out[std::string(f.key)] = encode(record.*f.member)), ...); },
            m_fields);
        return out;
    }

private:
    // Every field the shortest accepted array leaves out must be allowed to be absent.
    constexpr bool consistent() const {
        if (!m_form.accepted)
            return true;
        if (m_form.min > m_form.max || m_form.max > sizeof...(Members))
            return false;
        std::size_t index = 0;
        bool ok = true;
        std::apply(
            [&](const auto&... f) {
                ((ok = ok && (index++ < m_form.min || f.absent == when_absent::keeps_default)),
                 ...);
            },
            m_fields);
        return ok;
    }

    // Reads one field from `found` (nullptr when absent) into `out`. Returns false on a value
    // error, which it leaves in `failure`; remembers the first missing field in `missing`.
    template <class Member>
    static bool read_field(const field_spec<Record, Member>& f, const value* found, Record& out,
                           std::optional<error>& failure,
                           std::optional<std::string_view>& missing) {
        if (!found) {
            if (f.absent == when_absent::fails && !missing)
                missing = f.key;
            return true;
        }
        auto decoded = decode<Member>(*found);
        if (!decoded) {
            failure = std::move(decoded.error());
            return false;
        }
        out.*f.member = std::move(*decoded);
        return true;
    }

    // Reads every field from what `find(index, key)` gives (nullptr when absent), stopping at
    // the first value error.
    template <class Find>
    result<Record> read_fields(Find find) const {
        Record out{};
        std::optional<error> failure;
        std::optional<std::string_view> missing;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (void)(read_field(f, find(index++, f.key), out, failure, missing) && ...);
            },
            m_fields);
        if (failure)
            return std::unexpected(std::move(*failure));
        if (missing)
            return fail(detail::missing_field(*missing));
        return out;
    }

    result<Record> read_object(const value& v) const {
        return read_fields([&](std::size_t, std::string_view key) { return member(v, key); });
    }

    result<Record> read_array(const value& v) const {
        const auto length = v.size();
        if (length < m_form.min || length > m_form.max)
            return fail(detail::length_mismatch(length, m_form));
        return read_fields([&](std::size_t index, std::string_view) -> const value* {
            return index < length ? &v[index] : nullptr;
        });
    }

    std::string_view m_name;
    array_form m_form;
    other_members m_others;
    std::tuple<field_spec<Record, Members>...> m_fields;
};

// A record read from an object or from an array of all its fields.
template <class Record, class... Members>
constexpr record_spec<Record, Members...> record(std::string_view name,
                                                 field_spec<Record, Members>... fields) {
    return record_spec<Record, Members...>(name, array_of(sizeof...(Members)),
                                           other_members::ignored, fields...);
}

// A record with the given array form (array_of(...) or object_only).
template <class Record, class... Members>
constexpr record_spec<Record, Members...> record(std::string_view name, array_form form,
                                                 field_spec<Record, Members>... fields) {
    return record_spec<Record, Members...>(name, form, other_members::ignored, fields...);
}

// A record with the given array form and treatment of other members.
template <class Record, class... Members>
constexpr record_spec<Record, Members...> record(std::string_view name, array_form form,
                                                 other_members others,
                                                 field_spec<Record, Members>... fields) {
    return record_spec<Record, Members...>(name, form, others, fields...);
}

// Reads a value of any supported member type, records included.
template <class T>
result<T> decode(const value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_i64(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32(v);
    } else if constexpr (std::is_same_v<T, value>) {
        return v;
    } else if constexpr (detail::is_optional<T>) {
        if (v.is_null())
            return T{};
        auto inner = decode<typename T::value_type>(v);
        if (!inner)
            return std::unexpected(std::move(inner.error()));
        return T{std::move(*inner)};
    } else if constexpr (record_type<T>) {
        return json_record(tag<T>{}).read(v);
    } else {
        static_assert(detail::always_false<T>, "no JSON reader for this type");
    }
}

// Parses `text` and reads it as a T.
template <class T>
[[nodiscard]] result<T> parse_as(std::string_view text) {
    auto parsed = [&] {
        if constexpr (record_type<T>) {
            const auto spec = json_record(tag<T>{});
            if (spec.others() == other_members::skipped) {
                const auto keys = spec.keys();
                return parse_skipping_others(text, keys);
            }
        }
        return parse(text);
    }();
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return decode<T>(*parsed);
}

// The JSON form of a value of any supported member type, records included.
template <class T>
ordered encode(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, value>) {
        return ordered(v);
    } else if constexpr (detail::is_optional<T>) {
        return v ? encode(*v) : ordered(nullptr);
    } else if constexpr (record_type<T>) {
        return json_record(tag<T>{}).write(v);
    } else {
        static_assert(detail::always_false<T>, "no JSON writer for this type");
    }
}

} // namespace desk::util::json
