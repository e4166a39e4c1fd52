// Arbitrary bytes as a zip archive: opening and reading every entry must fail cleanly or succeed,
// never crash, hang or read outside the buffer.
#include "desk/util/zip.hpp"

using namespace desk::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = zip_archive::open(bytes(data, data + size));
    if (!archive)
        return 0;
    for (const auto& entry : archive->entries())
        (void)archive->read(entry.number);
    return 0;
}
