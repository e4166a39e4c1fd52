#include "desk/util/image.hpp"

#include "desk/util/image_decoders.hpp"

#include <cstring>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>

namespace desk::util {

namespace {

struct unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using owned = std::unique_ptr<T, unref>;

std::string take_message(GError* error, std::string_view fallback) {
    std::string out = error && error->message ? error->message : std::string(fallback);
    if (error)
        g_error_free(error);
    return out;
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

bool is_png(byte_view data) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    return data.size() >= 8 && std::memcmp(data.data(), signature, 8) == 0;
}

bool is_jpeg(byte_view data) {
    return data.size() >= 2 && data[0] == 0xff && data[1] == 0xd8;
}

// The size a PNG (IHDR) or JPEG (SOF marker) header announces, read before any decoder sees
// the data: a decoder allocates the whole image as soon as it knows the size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> announced_size(byte_view data) {
    auto be = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int n = 0; n < bytes; ++n)
            v = (v << 8) | data[at + n];
        return v;
    };
    if (is_png(data) && data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0)
        return std::pair(be(16, 4), be(20, 4));
    if (!is_jpeg(data))
        return std::nullopt;
    for (std::size_t at = 2; at + 9 <= data.size();) {
        if (data[at] != 0xff)
            return std::nullopt;
        std::uint8_t marker = data[at + 1];
        if (marker == 0xff) {
            ++at; // fill byte
            continue;
        }
        bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame)
            return std::pair(be(at + 7, 2), be(at + 5, 2));
        at += 2 + be(at + 2, 2);
    }
    return std::nullopt;
}

// The refusal of data that is neither PNG nor JPEG, naming the format that its first bytes show
// when gdk-pixbuf knows it. The data is only sniffed: gdk-pixbuf's loaders for other formats
// never see it (some allocate whatever size a header announces before reading a pixel).
error not_png_or_jpeg(byte_view encoded) {
    g_autofree gchar* type = g_content_type_guess(nullptr, encoded.data(), encoded.size(), nullptr);
    g_autofree gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string name;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* at = formats; at && mime && name.empty(); at = at->next) {
        auto* format = static_cast<GdkPixbufFormat*>(at->data);
        g_auto(GStrv) types = gdk_pixbuf_format_get_mime_types(format);
        for (gchar** t = types; t && *t && name.empty(); ++t)
            if (std::strcmp(*t, mime) == 0) {
                g_autofree gchar* found = gdk_pixbuf_format_get_name(format);
                name = found;
            }
    }
    g_slist_free(formats);
    if (name.empty())
        return {"the image cannot be decoded: not a PNG or JPEG image"};
    return {"the image is " + name + "; only PNG and JPEG images are read"};
}

} // namespace

namespace detail {

result<void> within_pixel_limit(std::uint64_t width, std::uint64_t height) {
    if (width * height > max_image_pixels)
        return fail("an image of " + size_text(width, height) + " pixels is larger than " +
                    std::to_string(max_image_pixels) + " pixels");
    return {};
}

} // namespace detail

result<rgba_image> make_rgba_image(std::uint32_t width, std::uint32_t height, bytes rgba) {
    if (width == 0 || height == 0)
        return fail("an image needs a width and a height of at least 1, not " +
                    size_text(width, height));
    if (auto fits = detail::within_pixel_limit(width, height); !fits)
        return std::unexpected(fits.error());
    std::uint64_t expected = std::uint64_t{width} * height * 4;
    if (rgba.size() != expected)
        return fail("an RGBA image of " + size_text(width, height) + " pixels has " +
                    std::to_string(expected) + " bytes, not " + std::to_string(rgba.size()));
    return rgba_image{width, height, std::move(rgba)};
}

result<rgba_image> decode_image(byte_view encoded) {
    if (encoded.empty())
        return fail("the image data is empty");
    if (encoded.size() > max_encoded_image_bytes)
        return fail("the image data is larger than " + std::to_string(max_encoded_image_bytes) +
                    " bytes");
    // Refused before any decoder sees the data, even when the data is cut right after the
    // header; the decoders check again what the library read.
    if (auto size = announced_size(encoded); size) {
        if (auto fits = detail::within_pixel_limit(size->first, size->second); !fits)
            return std::unexpected(fits.error());
    }
    if (is_png(encoded))
        return detail::decode_png(encoded);
    if (is_jpeg(encoded))
        return detail::decode_jpeg(encoded);
    return std::unexpected(not_png_or_jpeg(encoded));
}

result<rgba_image> read_image(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return fail("cannot read the image " + path.string() + ": " + ec.message());
    if (size > max_encoded_image_bytes)
        return fail("the image " + path.string() + " is larger than " +
                    std::to_string(max_encoded_image_bytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    bytes data(size);
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size)))
        return fail("cannot read the image " + path.string());
    auto decoded = decode_image(data);
    if (!decoded)
        return fail(path.string() + ": " + decoded.error().message);
    return decoded;
}

result<bytes> encode_png(const rgba_image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return fail("the image's size does not match its pixels");
    owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", &error, nullptr))
        return fail("cannot encode the image as PNG: " + take_message(error, "unknown error"));
    bytes out(reinterpret_cast<std::uint8_t*>(buffer),
              reinterpret_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

} // namespace desk::util
