#include "desk/util/image.hpp"

#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <string_view>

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

void put_be32(bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

std::uint32_t be32(const bytes& data, std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
           std::uint32_t(data[at + 2]) << 8 | data[at + 3];
}

// One PNG chunk: length, type, data, CRC.
bytes chunk(std::string_view type, const bytes& data) {
    bytes out;
    put_be32(out, std::uint32_t(data.size()));
    bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(body.data(), body.size()));
    return out;
}

// Where the first chunk of `type` starts in a PNG.
std::size_t chunk_at(const bytes& png, std::string_view type) {
    for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + be32(png, at))
        if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type)
            return at;
    ADD_FAILURE() << "no " << type << " chunk";
    return png.size();
}

// A PNG that announces `width` x `height` pixels and then ends.
bytes png_header(std::uint32_t width, std::uint32_t height) {
    bytes out{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    bytes header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    auto ihdr = chunk("IHDR", header);
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    return out;
}

// A 7 x 5 image whose 35 pixels all differ, some of them translucent.
rgba_image seven_by_five() {
    bytes pixels;
    for (int n = 0; n < 35; ++n)
        pixels.insert(pixels.end(),
                      {std::uint8_t(n * 7), std::uint8_t(250 - n * 5), std::uint8_t(n * 13 % 256),
                       std::uint8_t(n % 4 ? 255 : 60 + n)});
    return *make_rgba_image(7, 5, pixels);
}

// A 40 x 24 gradient: several JPEG blocks, so a scan can be cut in its middle.
rgba_image gradient() {
    bytes pixels;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x)
            pixels.insert(pixels.end(), {std::uint8_t(x * 6), std::uint8_t(y * 10),
                                         std::uint8_t((x + y) * 4), 255});
    return *make_rgba_image(40, 24, pixels);
}

enum class png_form { rgba, interlaced, palette, grey, rgb16 };

// The image written by libpng in `form`: the palette holds every pixel (with its alpha), grey
// takes the red channel, 16-bit RGB drops the alpha.
bytes png_of(const rgba_image& image, png_form form) {
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, std::size_t size) {
            auto* to = static_cast<bytes*>(png_get_io_ptr(p));
            to->insert(to->end(), data, data + size);
        },
        nullptr);
    const int type = form == png_form::palette ? PNG_COLOR_TYPE_PALETTE
                     : form == png_form::grey  ? PNG_COLOR_TYPE_GRAY
                     : form == png_form::rgb16 ? PNG_COLOR_TYPE_RGB
                                               : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, image.width, image.height, form == png_form::rgb16 ? 16 : 8, type,
                 form == png_form::interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const std::size_t pixels = std::size_t{image.width} * image.height;
    std::vector<png_color> palette;
    bytes alpha;
    for (std::size_t n = 0; n < pixels && form == png_form::palette; ++n) {
        palette.push_back({image.rgba[n * 4], image.rgba[n * 4 + 1], image.rgba[n * 4 + 2]});
        alpha.push_back(image.rgba[n * 4 + 3]);
    }
    if (form == png_form::palette) {
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
    }
    bytes samples;
    for (std::size_t n = 0; n < pixels; ++n) {
        const std::uint8_t* p = &image.rgba[n * 4];
        if (form == png_form::palette)
            samples.push_back(std::uint8_t(n));
        else if (form == png_form::grey)
            samples.push_back(p[0]);
        else if (form == png_form::rgb16)
            samples.insert(samples.end(), {p[0], p[0], p[1], p[1], p[2], p[2]});
        else
            samples.insert(samples.end(), p, p + 4);
    }
    const std::size_t row = samples.size() / image.height;
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows.push_back(samples.data() + y * row);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

enum class jpeg_form { baseline, progressive, grey, cmyk, restarts };

// The image written by libjpeg in `form` at quality 95: grey takes the red channel; CMYK is
// stored inverted with full black, as Adobe's programs write it, so it shows the same colours.
bytes jpeg_of(const rgba_image& image, jpeg_form form) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = form == jpeg_form::grey ? 1 : form == jpeg_form::cmyk ? 4 : 3;
    info.in_color_space = form == jpeg_form::grey   ? JCS_GRAYSCALE
                          : form == jpeg_form::cmyk ? JCS_CMYK
                                                    : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    if (form == jpeg_form::progressive)
        jpeg_simple_progression(&info);
    if (form == jpeg_form::restarts)
        info.restart_interval = 1;
    jpeg_start_compress(&info, TRUE);
    bytes row;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        row.clear();
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            if (form == jpeg_form::grey)
                row.push_back(p[0]);
            else
                row.insert(row.end(), p, p + 3);
            if (form == jpeg_form::cmyk)
                row.push_back(255);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&info);
    return out;
}

// Where the n-th (from 0) start-of-scan marker of a JPEG is, and where its scan data starts.
std::pair<std::size_t, std::size_t> scan_at(const bytes& jpeg, int n) {
    for (std::size_t at = 2; at + 4 <= jpeg.size(); ++at)
        if (jpeg[at] == 0xff && jpeg[at + 1] == 0xda && n-- == 0)
            return {at, at + 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3])};
    ADD_FAILURE() << "no such scan";
    return {jpeg.size(), jpeg.size()};
}

// What gdk-pixbuf, the library that decoded every image before, makes of `encoded`.
rgba_image gdk_pixbuf_decoded(const bytes& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    rgba_image out;
    if (pixbuf) {
        out.width = gdk_pixbuf_get_width(pixbuf);
        out.height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
                out.rgba.insert(out.rgba.end(),
                                {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
            }
    }
    g_object_unref(loader);
    return out;
}

bytes cut(const bytes& data, std::size_t size) {
    return bytes(data.begin(), data.begin() + std::ptrdiff_t(size));
}

bytes joined(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
        {"huge jpeg",
         {0xff, 0xd8, 0xff, 0xe0, 0, 4,    0, 0, 0xff, 0xc0, 0, 17,   8, 0x4e,
          0x20, 0x4e, 0x20, 3,    1, 0x22, 0, 2, 0x11, 1,    3, 0x11, 1},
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

TEST(image, whole_pngs_and_jpegs_of_every_form_decode_to_their_pixels) {
    const auto small = seven_by_five();
    const auto png = png_of(small, png_form::rgba);
    // A text chunk and a private ancillary chunk before the pixel data.
    const std::size_t idat = chunk_at(png, "IDAT");
    bytes extra = joined(
        joined(cut(png, idat), chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'})),
        chunk("prVt", {1, 2, 3}));
    extra.insert(extra.end(), png.begin() + std::ptrdiff_t(idat), png.end());
    bytes bad_text_crc = extra;
    bad_text_crc[chunk_at(extra, "prVt") - 1] ^= 0xff; // the last byte of tEXt's CRC
    const auto jpeg = jpeg_of(gradient(), jpeg_form::baseline);
    struct row {
        const char* name;
        bytes data;
    };
    const row rows[] = {
        {"png", png},
        {"interlaced png", png_of(small, png_form::interlaced)},
        {"palette png with transparency", png_of(small, png_form::palette)},
        {"grey png", png_of(small, png_form::grey)},
        {"16-bit png", png_of(small, png_form::rgb16)},
        {"png with extra chunks", extra},
        {"png with a bad CRC in an ancillary chunk", bad_text_crc},
        {"png with bytes after IEND", joined(png, {0, 1, 2, 3})},
        {"jpeg", jpeg},
        {"progressive jpeg", jpeg_of(gradient(), jpeg_form::progressive)},
        {"grey jpeg", jpeg_of(gradient(), jpeg_form::grey)},
        {"cmyk jpeg", jpeg_of(gradient(), jpeg_form::cmyk)},
        {"jpeg with restart markers", jpeg_of(gradient(), jpeg_form::restarts)},
        {"jpeg with bytes after EOI", joined(jpeg, {0, 1, 2, 3})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto decoded = decode_image(r.data);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, gdk_pixbuf_decoded(r.data));
    }
    for (auto form : {png_form::rgba, png_form::interlaced, png_form::palette})
        EXPECT_EQ(decode_image(png_of(small, form)), small);
}

// A decoder that met the end of the data, or damage, would fill in the rest of the image.
TEST(image, a_cut_or_damaged_png_or_jpeg_is_refused_not_filled_in) {
    const auto png = png_of(seven_by_five(), png_form::rgba);
    const std::size_t idat = chunk_at(png, "IDAT");
    const std::size_t idat_data = idat + 8;
    const std::size_t idat_crc = idat_data + be32(png, idat);
    const std::size_t iend = chunk_at(png, "IEND");
    bytes bad_crc = png;
    bad_crc[idat_crc + 3] ^= 0xff;
    // The deflate stream's first block marked with the reserved block type, under a right CRC.
    bytes bad_stream = png;
    bad_stream[idat_data + 2] = 0x07;
    bytes crc;
    put_be32(crc, crc32(&bad_stream[idat + 4], idat_crc - idat - 4));
    std::copy(crc.begin(), crc.end(), bad_stream.begin() + std::ptrdiff_t(idat_crc));
    const auto interlaced = png_of(seven_by_five(), png_form::interlaced);

    const auto jpeg = jpeg_of(gradient(), jpeg_form::baseline);
    const auto [sos, scan] = scan_at(jpeg, 0);
    const std::size_t mid_scan = scan + (jpeg.size() - 2 - scan) / 2;
    bytes marker_in_scan = jpeg;
    marker_in_scan[mid_scan] = 0xff;
    marker_in_scan[mid_scan + 1] = 0xd9;
    // Twenty-four 1 bits (0xff stuffed with 0x00): no Huffman code is all ones.
    bytes bad_code = jpeg;
    for (std::size_t n = 0; n < 6; ++n)
        bad_code[mid_scan + n] = n % 2 ? 0x00 : 0xff;
    const auto progressive = jpeg_of(gradient(), jpeg_form::progressive);

    const std::string cut_png = "the image cannot be decoded: the PNG data ends early";
    const std::string cut_jpeg = "the image cannot be decoded: the JPEG data ends early";
    struct row {
        const char* name;
        bytes data;
        std::string error;
    };
    const row rows[] = {
        {"png cut inside IDAT", cut(png, (idat_data + idat_crc) / 2), cut_png},
        {"png cut before IDAT's CRC", cut(png, idat_crc), cut_png},
        {"png cut before IEND", cut(png, iend), cut_png},
        {"png cut inside IEND", cut(png, iend + 6), cut_png},
        {"png cut in IEND's CRC", cut(png, png.size() - 1), cut_png},
        {"interlaced png cut inside IDAT", cut(interlaced, chunk_at(interlaced, "IDAT") + 30),
         cut_png},
        {"png with a bad CRC in IDAT", bad_crc,
         "the image cannot be decoded: the PNG data is damaged (IDAT: CRC error)"},
        {"png with a broken deflate stream", bad_stream,
         "the image cannot be decoded: the PNG data is damaged (IDAT: invalid block type)"},
        {"jpeg cut inside its tables", cut(jpeg, sos - 10), cut_jpeg},
        {"jpeg cut mid-scan", cut(jpeg, mid_scan), cut_jpeg},
        {"jpeg without EOI", cut(jpeg, jpeg.size() - 2), cut_jpeg},
        {"jpeg cut inside EOI", cut(jpeg, jpeg.size() - 1), cut_jpeg},
        {"progressive jpeg cut between scans", cut(progressive, scan_at(progressive, 2).first),
         cut_jpeg},
        {"progressive jpeg without EOI", cut(progressive, progressive.size() - 2), cut_jpeg},
        {"jpeg with a marker inside its scan", marker_in_scan,
         "the image cannot be decoded: the JPEG data is damaged (Corrupt JPEG data: premature "
         "end of data segment)"},
        {"jpeg with a bad Huffman code", bad_code,
         "the image cannot be decoded: the JPEG data is damaged (Corrupt JPEG data: bad Huffman "
         "code)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto decoded = decode_image(r.data);
        ASSERT_FALSE(decoded) << decoded->width << " x " << decoded->height;
        EXPECT_EQ(decoded.error().message, r.error);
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
