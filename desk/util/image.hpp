#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>

// Raster images as the framework hands them around: straight (not premultiplied) RGBA, 8 bits a
// channel, rows top to bottom without padding. PNG and JPEG files are decoded by libpng and
// libjpeg; encoding, and naming the formats that are refused, go through gdk-pixbuf, a GLib-level
// library that needs no display.
namespace desk::util {

struct rgba_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bytes rgba; // width * height * 4 bytes

    friend bool operator==(const rgba_image&, const rgba_image&) = default;
};

// Limits that keep an image from outside within a sane memory budget: 64 MiB of encoded input,
// 16,777,216 pixels (64 MiB of RGBA) decoded.
inline constexpr std::size_t max_encoded_image_bytes = std::size_t{64} << 20;
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 24;

// An image of `width` x `height` from raw RGBA; fails when the size is zero, too large, or does
// not match the byte count.
[[nodiscard]] result<rgba_image> make_rgba_image(std::uint32_t width, std::uint32_t height,
                                                 bytes rgba);

// Decodes a PNG or JPEG file held in memory. Other formats, data that ends early or is damaged,
// and images over the limits fail with a readable message: no part of an image is filled in.
[[nodiscard]] result<rgba_image> decode_image(byte_view encoded);

// Reads and decodes the PNG or JPEG file at `path`.
[[nodiscard]] result<rgba_image> read_image(const std::filesystem::path& path);

// The image as a PNG file's bytes.
[[nodiscard]] result<bytes> encode_png(const rgba_image& image);

} // namespace desk::util
