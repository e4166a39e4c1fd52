// Both base64 decoders over arbitrary text. Strict decoding means one accepted text per byte
// string, so whatever decodes must encode back to exactly the input; and any bytes must survive
// encode then decode.
#include "desk/util/base64.hpp"

#include <cstdlib>
#include <string_view>

using namespace desk::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const byte_view input(data, size);

    if (const auto decoded = base64_decode(text); decoded && base64_encode(*decoded) != text)
        std::abort();
    if (const auto decoded = base64url_decode(text); decoded && base64url_encode(*decoded) != text)
        std::abort();

    if (base64_decode(base64_encode(input)) != bytes(input.begin(), input.end()))
        std::abort();
    if (base64url_decode(base64url_encode(input)) != bytes(input.begin(), input.end()))
        std::abort();
    return 0;
}
