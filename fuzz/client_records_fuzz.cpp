// Arbitrary bytes as an answer of the service API: read as each record the client reads (the
// session and its parts, and the error body), from the bytes as they are and after the client's
// replacement of invalid UTF-8. Checks, beyond "no crash": a record that reads is written and
// read back equal.

#include "client/api.hpp"
#include "client/types.hpp"
#include "desk/net/percent_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace json = desk::util::json;

template <class T>
void read_as(std::string_view text) {
    const auto record = json::parse_as<T>(text);
    if (!record)
        return;
    const auto back = json::parse_as<T>(json::dump(json::encode(*record)));
    if (!back || !(*back == *record))
        std::abort();
}

void read_all(std::string_view text) {
    read_as<quorin_client::types::Session>(text);
    read_as<quorin_client::types::User>(text);
    read_as<quorin_client::types::Workspace>(text);
    read_as<quorin_client::api::Body>(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    read_all(input);
    std::string repaired;
    desk::net::percent::append_utf8_repaired(repaired, input);
    if (repaired != input)
        read_all(repaired);
    return 0;
}
