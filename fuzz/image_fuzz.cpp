// Arbitrary bytes as an image file: decoding must fail cleanly or give an image whose pixels fit
// its size and the limits, never crash or read outside the buffer. Inputs that start with a PNG
// signature or a JPEG start-of-image marker reach libpng and libjpeg.
#include "desk/util/image.hpp"

#include <cstdlib>

using namespace desk::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = decode_image(byte_view(data, size));
    if (!image)
        return 0;
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    if (pixels == 0 || pixels > max_image_pixels || image->rgba.size() != pixels * 4)
        std::abort();
    return 0;
}
