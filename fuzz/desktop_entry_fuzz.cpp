// Desktop entries read back from the autostart folder, which other programs also write, and
// arbitrary text written into entries.
#include "desk/plugins/desktop_entry.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace entry = desk::plugins::desktop_entry;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)entry::find_value(text, "Hidden");
    (void)entry::string_value(text);
    (void)entry::exec_value(text, "%u");
    return 0;
}
