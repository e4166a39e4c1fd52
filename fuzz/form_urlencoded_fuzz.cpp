// Parses arbitrary input as application/x-www-form-urlencoded. Parsing yields valid UTF-8, so
// serialising the pairs and parsing them again must give the same pairs back, and the
// serialisation must use only the bytes the format allows.

#include "desk/net/form_urlencoded.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto pairs = desk::net::parse_form_urlencoded(input);
    auto text = desk::net::serialize_form_urlencoded(pairs);
    for (char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '*' || c == '-' || c == '.' || c == '_' || c == '+' || c == '%' ||
                     c == '&' || c == '=';
        if (!plain)
            std::abort();
    }
    if (desk::net::parse_form_urlencoded(text) != pairs)
        std::abort();
    return 0;
}
