#pragma once

#include "desk/util/image.hpp"

// The PNG and JPEG readers behind decode_image, each on its format's own library (libpng,
// libjpeg). A file that ends early or that the library finds damaged is refused whole: the
// libraries would otherwise hand back an image whose missing part is filled in.
namespace desk::util::detail {

// Fails with the refusal of an image over max_image_pixels; the readers ask it once the header
// is read, before they allocate the pixels.
[[nodiscard]] result<void> within_pixel_limit(std::uint64_t width, std::uint64_t height);

// `png` starts with the PNG signature.
[[nodiscard]] result<rgba_image> decode_png(byte_view png);

// `jpeg` starts with the JPEG start-of-image marker.
[[nodiscard]] result<rgba_image> decode_jpeg(byte_view jpeg);

} // namespace desk::util::detail
