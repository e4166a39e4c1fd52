#pragma once

#include "desk/core/bridge.hpp"
#include "desk/core/detail/resources.hpp"

#include <optional>
#include <string>
#include <string_view>

// Argument reading shared by the command groups of page-made objects, worded as the bridge
// words its own argument errors.
namespace desk::detail {

// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] inline std::unexpected<error> arg_error(const page_call& call, std::string_view key,
                                                      std::string_view reason) {
    return fail(invalid_args_text(key, call.command, reason));
}

// An optional member: absent or null gives none; otherwise read as page_call::arg<T>.
template <class T>
[[nodiscard]] result<std::optional<T>> optional_arg(const page_call& call, std::string_view key) {
    auto found = call.args.find(key);
    if (found == call.args.end() || found->is_null())
        return std::optional<T>{};
    auto value = call.arg<T>(key);
    if (!value)
        return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

// Rejects the call with the error of `value`; true when it did.
template <class T>
bool rejected(page_call& call, const result<T>& value) {
    if (value)
        return false;
    call.answer.reject(value.error().message);
    return true;
}

// Answers the call with `value`, or rejects it with the error's message.
template <class T>
void answer_with(page_call& call, result<T> value) {
    if (!value)
        call.answer.reject(value.error().message);
    else if constexpr (std::is_void_v<T>)
        call.answer.resolve(nullptr);
    else
        call.answer.resolve(std::move(*value));
}

} // namespace desk::detail
