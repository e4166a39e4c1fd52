#pragma once

#include <expected>
#include <string>
#include <utility>

namespace desk {

// The error of every fallible operation in desk: a readable message, nothing more. Callers that
// need a finer classification (HTTP client, API client) carry their own error types.
struct error {
    std::string message;

    friend bool operator==(const error&, const error&) = default;
};

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string message) {
    return std::unexpected(error{std::move(message)});
}

} // namespace desk
