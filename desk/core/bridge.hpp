#pragma once

#include "desk/core/acl.hpp"
#include "desk/core/backend.hpp"
#include "desk/core/json.hpp"
#include "desk/util/error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The page bridge: calls from pages to named commands, answered once.
namespace desk {

// Refusal texts the page receives.
[[nodiscard]] std::string
not_allowed_text(std::string_view command); // "Command {} not allowed by ACL"
[[nodiscard]] std::string not_found_text(std::string_view command); // "Command {} not found"
// A command needs the state object its argument `key` names, and none is registered:
// "state `{key}` of command `{command}` is not registered".
[[nodiscard]] std::string missing_state_text(std::string_view key, std::string_view command);

// The one-shot answer of a page call. Move-only; resolve() and reject() may be called from any
// thread and only the first answer counts (they return whether it was theirs). An answer
// destroyed unanswered rejects the call with "Command {} ended without an answer", so the
// page's promise never hangs.
class answer {
public:
    using sender = std::move_only_function<void(call_outcome)>;

    answer() = default;
    // `send` delivers the outcome to the page; it is called at most once, on the answering thread.
    answer(std::string command, sender send);
    answer(answer&&) noexcept = default;
    answer& operator=(answer&& other) noexcept;
    ~answer();

    bool resolve(desk::json value);
    bool reject(desk::json error);
    [[nodiscard]] bool pending() const;

private:
    struct state {
        std::string command;
        std::atomic<bool> answered = false;
        sender send;
    };
    bool finish(call_outcome outcome);
    std::unique_ptr<state> m_state;
};

// One call from a page.
struct page_call {
    std::string command;
    desk::json args = desk::json::object();
    std::string window;
    std::string webview;
    std::string origin;
    // For framework and plug-in commands: the grants that let the call through.
    std::vector<command_grant> grants;
    desk::answer answer;

    [[nodiscard]] bool from_app_origin() const;

    // Reads the argument `key` of `args`. Kinds: std::string (a JSON string), std::optional<
    // std::string> (absent or null gives none), bool, std::int64_t (an integer in range; no
    // decimal point or exponent), std::uint32_t, double (any JSON number), std::vector<
    // std::string> (an array of strings), desk::json (any value, present). Errors
    // read "invalid args `{key}` for command `{command}`: {reason}", the reason for a missing
    // member being "command {command} missing required key {key}".
    template <class T>
    [[nodiscard]] result<T> arg(std::string_view key) const;
};

template <>
result<std::string> page_call::arg<std::string>(std::string_view key) const;
template <>
result<std::optional<std::string>>
page_call::arg<std::optional<std::string>>(std::string_view key) const;
template <>
result<bool> page_call::arg<bool>(std::string_view key) const;
template <>
result<std::int64_t> page_call::arg<std::int64_t>(std::string_view key) const;
template <>
result<std::uint32_t> page_call::arg<std::uint32_t>(std::string_view key) const;
template <>
result<desk::json> page_call::arg<desk::json>(std::string_view key) const;
template <>
result<double> page_call::arg<double>(std::string_view key) const;
template <>
result<std::vector<std::string>>
page_call::arg<std::vector<std::string>>(std::string_view key) const;

// Notification group: 32-bit ids, lists, and the argument-error text for reasons of a command's
// own ("invalid args `{key}` for command `{command}`: {reason}").
template <>
result<std::int32_t> page_call::arg<std::int32_t>(std::string_view key) const;
// A JSON array, its items as they are.
template <>
result<std::vector<desk::json>> page_call::arg<std::vector<desk::json>>(std::string_view key) const;
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);

} // namespace desk
