// The single-instance hand-over message as a running instance receives it from another process.
#include "desk/plugins/handover.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto launch = desk::plugins::handover::decode(body);
    if (launch) {
        // What decodes must encode back to the same bytes.
        auto message = desk::plugins::handover::encode(*launch);
        if (!message || message->substr(desk::plugins::handover::length_prefix) != body) {
            std::abort();
        }
    }
    return 0;
}
