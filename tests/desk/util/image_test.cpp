#include "desk/util/image.hpp"

#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace desk::util {
namespace {

// A 3 x 2 image whose pixels all differ, one of them half transparent.
rgba_image sample() {
    bytes pixels;
    for (std::uint8_t n = 0; n < 6; ++n)
        pixels.insert(pixels.end(), {std::uint8_t(n * 40), std::uint8_t(255 - n * 40),
                                     std::uint8_t(n * 7), std::uint8_t(n == 4 ? 128 : 255)});
    return *make_rgba_image(3, 2, pixels);
}

// The sample encoded by gdk-pixbuf itself in another format (without alpha for JPEG).
bytes encoded_as(const char* format) {
    const auto image = sample();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 3,
                                                 2, 12, nullptr, nullptr);
    GdkPixbuf* flat = gdk_pixbuf_composite_color_simple(pixbuf, 3, 2, GDK_INTERP_NEAREST, 255, 1,
                                                        0xffffff, 0xffffff);
    gchar* buffer = nullptr;
    gsize length = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(flat, &buffer, &length, format, nullptr, nullptr));
    bytes out(buffer, buffer + length);
    g_free(buffer);
    g_object_unref(flat);
    g_object_unref(pixbuf);
    return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG that announces `width` x `height` pixels and then ends.
bytes png_header(std::uint32_t width, std::uint32_t height) {
    bytes out{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13};
    bytes chunk{'I', 'H', 'D', 'R'};
    for (auto v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk.push_back(std::uint8_t(v >> shift));
    chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
    auto crc = crc32(chunk.data(), chunk.size());
    out.insert(out.end(), chunk.begin(), chunk.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(crc >> shift));
    return out;
}

TEST(image, png_round_trips_every_pixel_and_jpeg_decodes_to_opaque_pixels) {
    auto png = encode_png(sample());
    ASSERT_TRUE(png);
    EXPECT_EQ(decode_image(*png), sample());

    auto jpeg = decode_image(encoded_as("jpeg"));
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_EQ(jpeg->width, 3u);
    EXPECT_EQ(jpeg->height, 2u);
    for (std::size_t n = 3; n < jpeg->rgba.size(); n += 4)
        EXPECT_EQ(jpeg->rgba[n], 255);

    auto folder = std::filesystem::temp_directory_path() / "desk-image-test";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "sample.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    EXPECT_EQ(read_image(folder / "sample.png"), sample());
    EXPECT_FALSE(read_image(folder / "missing.png"));
    std::filesystem::remove_all(folder);
}

TEST(image, refuses_what_is_not_a_png_or_jpeg_of_sane_size) {
    struct row {
        const char* name;
        bytes data;
        std::string_view error;
    };
    const row rows[] = {
        {"empty", {}, "the image data is empty"},
        {"garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "the image cannot be decoded: "},
        {"bmp", encoded_as("bmp"), "the image is bmp; only PNG and JPEG images are read"},
        {"huge", png_header(100000, 100000),
         "an image of 100000 x 100000 pixels is larger than 16777216 pixels"},
        {"huge jpeg", {0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 17, 8, 0x4e, 0x20, 0x4e,
                       0x20, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1},
         "an image of 20000 x 20000 pixels is larger than 16777216 pixels"},
        {"truncated", bytes(png_header(4, 4)), "the image cannot be decoded: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto decoded = decode_image(r.data);
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().message.starts_with(r.error)) << decoded.error().message;
    }
}

TEST(image, raw_rgba_needs_a_size_that_matches_its_bytes) {
    EXPECT_TRUE(make_rgba_image(2, 1, bytes(8)));
    EXPECT_EQ(make_rgba_image(2, 1, bytes(7)).error().message,
              "an RGBA image of 2 x 1 pixels has 8 bytes, not 7");
    EXPECT_EQ(make_rgba_image(0, 1, {}).error().message,
              "an image needs a width and a height of at least 1, not 0 x 1");
    EXPECT_EQ(make_rgba_image(4097, 4096, {}).error().message,
              "an image of 4097 x 4096 pixels is larger than 16777216 pixels");
}

} // namespace
} // namespace desk::util
