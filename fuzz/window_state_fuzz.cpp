// The window-state file, which may have been damaged or edited by hand.
#include "desk/plugins/window_state.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace desk::plugins;
    auto windows = parse_window_states(std::string_view(reinterpret_cast<const char*>(data), size));
    // What was read must be written and read again unchanged.
    if (parse_window_states(serialize_window_states(windows)) != windows) {
        std::abort();
    }
    return 0;
}
