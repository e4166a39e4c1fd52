#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

namespace desk::util {

inline constexpr int brotli_max_quality = 11;

// Decodes one complete Brotli stream (RFC 7932). All or nothing: a corrupt stream, a stream that
// ends early and bytes after the end of the stream all fail, and no partial output is ever
// returned. Thread-safe.
[[nodiscard]] result<bytes> brotli_decode(byte_view stream);

// Encodes `data` as one Brotli stream at `quality` (0 to brotli_max_quality) with the default
// window. Thread-safe.
[[nodiscard]] result<bytes> brotli_encode(byte_view data, int quality);

} // namespace desk::util
