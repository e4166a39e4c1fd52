#include "desk/core/bridge.hpp"

#include "desk/core/app_protocol.hpp"

#include <limits>

namespace desk {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string missing_state_text(std::string_view key, std::string_view command) {
    return "state `" + std::string(key) + "` of command `" + std::string(command) +
           "` is not registered";
}

answer::answer(std::string command, sender send)
    : m_state(std::make_unique<state>()) {
    m_state->command = std::move(command);
    m_state->send = std::move(send);
}

answer& answer::operator=(answer&& other) noexcept {
    if (this != &other) {
        answer dropped(std::move(*this)); // an unanswered call being replaced still gets its answer
        m_state = std::move(other.m_state);
    }
    return *this;
}

answer::~answer() {
    if (m_state && !m_state->answered.load())
        finish(std::unexpected(
            desk::json("Command " + m_state->command + " ended without an answer")));
}

bool answer::finish(call_outcome outcome) {
    if (!m_state || m_state->answered.exchange(true))
        return false;
    if (m_state->send)
        m_state->send(std::move(outcome));
    return true;
}

bool answer::resolve(desk::json value) {
    return finish(std::move(value));
}

bool answer::reject(desk::json error) {
    return finish(std::unexpected(std::move(error)));
}

bool answer::pending() const {
    return m_state && !m_state->answered.load();
}

bool page_call::from_app_origin() const {
    return is_app_origin(origin);
}

namespace {

std::string describe(const desk::json& value) {
    switch (value.type()) {
    case desk::json::value_t::null:
        return "null";
    case desk::json::value_t::boolean:
        return value.get<bool>() ? "the boolean true" : "the boolean false";
    case desk::json::value_t::string:
        return "a string";
    case desk::json::value_t::array:
        return "an array";
    case desk::json::value_t::object:
        return "an object";
    case desk::json::value_t::number_float:
        return "the number " + value.dump();
    case desk::json::value_t::number_integer:
    case desk::json::value_t::number_unsigned:
        return "the integer " + value.dump();
    default:
        return "a value of another kind";
    }
}

// The member `key`, or the missing-key error; `optional` members may be absent.
result<const desk::json*> member(const page_call& call, std::string_view key, bool optional) {
    if (call.args.is_object()) {
        auto found = call.args.find(key);
        if (found != call.args.end())
            return &*found;
    }
    if (optional)
        return nullptr;
    return fail(
        invalid_args_text(key, call.command,
                          "command " + call.command + " missing required key " + std::string(key)));
}

std::unexpected<error> wrong_kind(const page_call& call, std::string_view key,
                                  const desk::json& found, std::string_view expected) {
    return fail(invalid_args_text(key, call.command,
                                  "invalid type: " + describe(found) + ", expected " +
                                      std::string(expected)));
}

// A JSON integer within [min, max]; floats (even 2.0) are not integers here.
template <class Int>
result<Int> integer(const page_call& call, std::string_view key, std::string_view expected) {
    auto value = member(call, key, false);
    if (!value)
        return std::unexpected(value.error());
    const auto& json = **value;
    if (json.is_number_unsigned()) {
        auto n = json.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return static_cast<Int>(n);
    } else if (json.is_number_integer()) {
        auto n = json.get<std::int64_t>();
        if (n >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
            (n < 0 || static_cast<std::uint64_t>(n) <=
                          static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return static_cast<Int>(n);
    }
    return wrong_kind(call, key, json, expected);
}

} // namespace

template <>
result<std::string> page_call::arg<std::string>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return wrong_kind(*this, key, **value, "a string");
    return (*value)->get<std::string>();
}

template <>
result<std::optional<std::string>>
page_call::arg<std::optional<std::string>>(std::string_view key) const {
    auto value = member(*this, key, true);
    if (!value)
        return std::unexpected(value.error());
    if (!*value || (*value)->is_null())
        return std::optional<std::string>{};
    if (!(*value)->is_string())
        return wrong_kind(*this, key, **value, "a string or null");
    return std::optional<std::string>((*value)->get<std::string>());
}

template <>
result<bool> page_call::arg<bool>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return wrong_kind(*this, key, **value, "a boolean");
    return (*value)->get<bool>();
}

template <>
result<std::int64_t> page_call::arg<std::int64_t>(std::string_view key) const {
    return integer<std::int64_t>(*this, key, "a signed 64-bit integer");
}

template <>
result<std::uint32_t> page_call::arg<std::uint32_t>(std::string_view key) const {
    return integer<std::uint32_t>(*this, key, "an unsigned 32-bit integer");
}

template <>
result<desk::json> page_call::arg<desk::json>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    return **value;
}

template <>
result<double> page_call::arg<double>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_number())
        return wrong_kind(*this, key, **value, "a number");
    return (*value)->get<double>();
}

template <>
result<std::vector<std::string>>
page_call::arg<std::vector<std::string>>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    const auto& json = **value;
    if (!json.is_array())
        return wrong_kind(*this, key, json, "an array of strings");
    std::vector<std::string> out;
    for (const auto& item : json) {
        if (!item.is_string())
            return wrong_kind(*this, key, item, "an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

template <>
result<std::int32_t> page_call::arg<std::int32_t>(std::string_view key) const {
    return integer<std::int32_t>(*this, key, "a signed 32-bit integer");
}

template <>
result<std::vector<desk::json>>
page_call::arg<std::vector<desk::json>>(std::string_view key) const {
    auto value = member(*this, key, false);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_array())
        return wrong_kind(*this, key, **value, "an array");
    return std::vector<desk::json>((*value)->begin(), (*value)->end());
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

} // namespace desk
