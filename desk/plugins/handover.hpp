#pragma once

#include "desk/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The message a later launch sends to the running instance of the program over its local
// socket. Layout, every count and length a 32-bit big-endian unsigned integer:
//
//   length of the rest | argument count | (length, bytes) per argument | (length, bytes) of cwd
//
// Arguments come in argv order, the program path first. The running instance answers a message
// it accepted with the single byte `acknowledgement` and closes the connection; anything it
// refuses (too long, malformed, from another user) it drops without an answer.
namespace desk::plugins::handover {

// Bounds that keep a misbehaving peer from making the running instance allocate without limit.
inline constexpr std::size_t max_message = 1 << 20; // bytes after the length prefix
inline constexpr std::size_t max_arguments = 4096;

inline constexpr std::size_t length_prefix = 4;
inline constexpr char acknowledgement = '\x06';

struct launch {
    std::vector<std::string> args;
    std::string cwd;
    friend bool operator==(const launch&, const launch&) = default;
};

// The whole message, length prefix included. Fails when the launch exceeds the bounds above or
// holds a NUL byte, which no argument or path can contain.
[[nodiscard]] result<std::string> encode(const launch& launch);

// The length announced by a message's first four bytes.
[[nodiscard]] std::uint32_t decode_length(const char (&prefix)[length_prefix]);

// The launch in the bytes after the length prefix; nothing when they are malformed: a count or
// length running past the end, bytes left over, too many arguments, or a NUL byte.
[[nodiscard]] std::optional<launch> decode(std::string_view body);

} // namespace desk::plugins::handover
