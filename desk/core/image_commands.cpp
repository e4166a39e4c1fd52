// The "image" command group: images a page makes, for menu items and tray icons.
//
//   new        {rgba: [byte...], width, height}  -> {rid, width, height}
//   from_bytes {bytes: [byte...]}                -> {rid, width, height}   (a PNG or JPEG file)
//   from_path  {path: absolute path}             -> {rid, width, height}   (a PNG or JPEG file)
//   rgba       {rid}                             -> [byte...]  straight RGBA, rows top down
//   size       {rid}                             -> {width, height}
//
// Bytes are JSON arrays of integers 0 to 255 (Array.from(new Uint8Array(...)) on the page). Sizes
// are pixels. Images are limited to 16,777,216 pixels and encoded files to 64 MiB.

#include "desk/core/detail/page_args.hpp"
#include "desk/core/detail/resource_plugins.hpp"

namespace desk::detail {

namespace {

result<util::bytes> byte_array(const page_call& call, std::string_view key) {
    auto value = call.arg<desk::json>(key);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_array())
        return arg_error(call, key, "expected an array of bytes (integers 0 to 255)");
    if (value->size() > util::max_encoded_image_bytes)
        return arg_error(call, key, "more bytes than an image may have");
    util::bytes out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_number_integer() || element.get<std::int64_t>() < 0 ||
            element.get<std::int64_t>() > 255)
            return arg_error(call, key,
                             "element " + std::to_string(out.size()) + " is not a byte (0 to 255)");
        out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    }
    return out;
}

desk::json described(resource_id rid, const util::rgba_image& image) {
    desk::json out = desk::json::object();
    out["rid"] = rid;
    out["width"] = image.width;
    out["height"] = image.height;
    return out;
}

} // namespace

bool image_plugin::handle(app&, std::string_view command, page_call& call) {
    auto add = [&](result<util::rgba_image> image) {
        if (!image) {
            call.answer.reject(image.error().message);
            return;
        }
        auto shared = std::make_shared<const util::rgba_image>(std::move(*image));
        auto rid = m_table.add(call.webview, std::make_shared<image_resource>(shared));
        call.answer.resolve(described(rid, *shared));
    };
    if (command == "new") {
        auto rgba = byte_array(call, "rgba");
        auto width = call.arg<std::uint32_t>("width");
        auto height = call.arg<std::uint32_t>("height");
        if (rejected(call, rgba) || rejected(call, width) || rejected(call, height))
            return true;
        add(util::make_rgba_image(*width, *height, std::move(*rgba)));
        return true;
    }
    if (command == "from_bytes") {
        auto bytes = byte_array(call, "bytes");
        if (!rejected(call, bytes))
            add(util::decode_image(*bytes));
        return true;
    }
    if (command == "from_path") {
        auto path = call.arg<std::string>("path");
        if (rejected(call, path))
            return true;
        if (!std::filesystem::path(*path).is_absolute()) {
            call.answer.reject(
                arg_error(call, "path", "expected an absolute path").error().message);
            return true;
        }
        add(util::read_image(*path));
        return true;
    }
    if (command != "rgba" && command != "size")
        return false;
    auto rid = call.arg<std::uint32_t>("rid");
    if (rejected(call, rid))
        return true;
    auto found = m_table.get<image_resource>(call.webview, *rid, "an image");
    if (rejected(call, found))
        return true;
    const auto& image = *(*found)->image;
    if (command == "rgba") {
        call.answer.resolve(desk::json(image.rgba));
    } else {
        desk::json size = desk::json::object();
        size["width"] = image.width;
        size["height"] = image.height;
        call.answer.resolve(std::move(size));
    }
    return true;
}

result<std::shared_ptr<const util::rgba_image>>
image_arg(resource_table& table, const page_call& call, std::string_view key) {
    auto rid = optional_arg<std::uint32_t>(call, key);
    if (!rid)
        return std::unexpected(rid.error());
    if (!*rid)
        return std::shared_ptr<const util::rgba_image>{};
    auto image = table.get<image_resource>(call.webview, **rid, "an image");
    if (!image)
        return std::unexpected(image.error());
    return (*image)->image;
}

} // namespace desk::detail
