#include "desk/util/image_decoders.hpp"

#include <csetjmp>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <cstring>
// clang-format off
#include <jpeglib.h>
#include <jerror.h> // after jpeglib.h: which warning codes it has depends on jpeglib's jconfig.h
// clang-format on
#include <png.h>
#include <string>
#include <vector>

// Both libraries report a failure by a longjmp back to the setjmp of the function that made the
// library call. Those functions (png_header, png_pixels, jpeg_header, jpeg_pixels) hold no C++
// object of their own: what they fill lives in their caller, so a jump skips no destructor.

namespace desk::util::detail {

namespace {

// Why a library gave up: the data ended, the data is damaged, or something else it names (an
// unsupported JPEG process, for one).
enum class stop { ended_early, damaged, failed };

error refusal(std::string_view format, stop why, const char* message) {
    const std::string prefix = "the image cannot be decoded: ";
    if (why == stop::ended_early)
        return {prefix + "the " + std::string(format) + " data ends early"};
    if (why == stop::damaged)
        return {prefix + "the " + std::string(format) + " data is damaged (" + message + ")"};
    return {prefix + message};
}

// PNG

struct png_source {
    byte_view data;
    std::size_t at = 0;
    // Every libpng error is about the data: a bad CRC, a broken stream, a malformed chunk.
    stop why = stop::damaged;
    char message[200] = {};
};

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    auto* source = static_cast<png_source*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message);
    png_longjmp(png, 1);
}

// libpng warns of what leaves the pixels whole, such as an ancillary chunk it drops for a bad
// CRC; its default would print to stderr.
void png_warned(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, std::size_t size) {
    auto* source = static_cast<png_source*>(png_get_io_ptr(png));
    if (source->data.size() - source->at < size) {
        source->why = stop::ended_early;
        png_error(png, "the data ends early");
    }
    std::memcpy(out, source->data.data() + source->at, size);
    source->at += size;
}

bool png_header(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    // 8-bit RGBA whatever the file holds: palettes and low bit depths expanded, a transparent
    // colour as alpha, 16-bit samples cut to their high byte, grey as RGB, opaque alpha added
    // where the file has none.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool png_pixels(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    // On through IEND, checking every chunk's CRC: a file cut after its pixel data is refused
    // too.
    png_read_end(png, nullptr);
    return true;
}

// JPEG

struct jpeg_report {
    jpeg_error_mgr manager; // first: libjpeg hands its callbacks a pointer to it
    std::jmp_buf jump;
    stop why = stop::failed;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_failed(j_common_ptr info) {
    auto* report = reinterpret_cast<jpeg_report*>(info->err);
    info->err->format_message(info, report->message);
    std::longjmp(report->jump, 1);
}

// When the data ends early or its coded data is corrupt, libjpeg only warns and goes on with
// invented data (an end-of-image marker of its own, zero coefficients); those warnings refuse
// the image. Its other warnings (an unknown JFIF revision, stray bytes between segments) leave
// the pixels as encoded.
void jpeg_warned(j_common_ptr info, int level) {
    if (level >= 0)
        return; // trace messages
    auto* report = reinterpret_cast<jpeg_report*>(info->err);
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
        report->why = stop::ended_early;
        jpeg_failed(info);
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
        report->why = stop::damaged;
        jpeg_failed(info);
    default:
        break;
    }
}

bool jpeg_header(jpeg_decompress_struct& info, jpeg_report& report, byte_view data) {
    if (setjmp(report.jump))
        return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), data.size());
    jpeg_read_header(&info, TRUE);
    // libjpeg makes RGBA from grey, RGB and YCbCr itself; CMYK (and YCCK, which it turns into
    // CMYK) is converted after decoding.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&info);
    return true;
}

bool jpeg_pixels(jpeg_decompress_struct& info, jpeg_report& report, std::uint8_t* out) {
    if (setjmp(report.jump))
        return false;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out + std::size_t{info.output_scanline} * info.output_width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // On to the end-of-image marker: a file cut after its last scan is refused too.
    jpeg_finish_decompress(&info);
    return true;
}

// CMYK as Adobe's programs write it, the form in which CMYK JPEGs are found: every channel
// inverted.
void cmyk_to_rgba(bytes& pixels) {
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
        const unsigned k = pixels[at + 3];
        for (int n = 0; n < 3; ++n)
            pixels[at + n] = std::uint8_t(pixels[at + n] * k / 255);
        pixels[at + 3] = 0xff;
    }
}

} // namespace

result<rgba_image> decode_png(byte_view data) {
    png_source source{.data = data};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    struct owner {
        png_structp& png;
        png_infop& info;
        ~owner() { png_destroy_read_struct(&png, &info, nullptr); }
    } owned{png, info};
    if (!info)
        return fail("the image cannot be decoded: out of memory");
    png_set_read_fn(png, &source, png_read_bytes);
    // The pixels need IHDR, PLTE, tRNS, IDAT and IEND only. Every other chunk is skipped
    // unread (its CRC still checked), so a text or profile chunk that announces gigabytes is
    // never allocated.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    if (!png_header(png, info))
        return std::unexpected(refusal("PNG", source.why, source.message));
    const std::uint32_t width = png_get_image_width(png, info);
    const std::uint32_t height = png_get_image_height(png, info);
    if (auto fits = within_pixel_limit(width, height); !fits)
        return std::unexpected(fits.error());
    const std::size_t row_bytes = std::size_t{width} * 4;
    if (png_get_rowbytes(png, info) != row_bytes)
        return fail("the image cannot be decoded: its PNG rows do not convert to RGBA");
    rgba_image out{width, height, bytes(row_bytes * height)};
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = out.rgba.data() + y * row_bytes;
    if (!png_pixels(png, rows.data()))
        return std::unexpected(refusal("PNG", source.why, source.message));
    return out;
}

result<rgba_image> decode_jpeg(byte_view data) {
    jpeg_decompress_struct info{};
    jpeg_report report{};
    info.err = jpeg_std_error(&report.manager);
    report.manager.error_exit = jpeg_failed;
    report.manager.emit_message = jpeg_warned;
    struct owner {
        jpeg_decompress_struct& info;
        ~owner() { jpeg_destroy_decompress(&info); }
    } owned{info};
    if (!jpeg_header(info, report, data))
        return std::unexpected(refusal("JPEG", report.why, report.message));
    if (auto fits = within_pixel_limit(info.output_width, info.output_height); !fits)
        return std::unexpected(fits.error());
    if (info.output_components != 4)
        return fail("the image cannot be decoded: its JPEG colours do not convert to RGBA");
    rgba_image out{info.output_width, info.output_height,
                   bytes(std::size_t{info.output_width} * info.output_height * 4)};
    if (!jpeg_pixels(info, report, out.rgba.data()))
        return std::unexpected(refusal("JPEG", report.why, report.message));
    if (info.out_color_space == JCS_CMYK)
        cmyk_to_rgba(out.rgba);
    return out;
}

} // namespace desk::util::detail
