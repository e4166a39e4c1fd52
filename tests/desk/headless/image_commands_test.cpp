/*
 * Checks the image commands of the page-object fixture. An image made from raw RGBA bytes, one
 * from encoded PNG bytes and one from a PNG file must each become a resource with the same size
 * and pixels, and each kind of bad input must yield its exact error text. The PNG is encoded in
 * the test from known bytes, so all three routes share one picture.
 */
#include "desk/util/image.hpp"
#include "page_objects_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace {

using desk_test::json;
using desk_test::two_pixels;

class ImageCommands : public desk_test::PageObjects {};

TEST_F(ImageCommands, MakesImagesFromPixelsAndFilesAndAnswersTheirPixels) {
    auto png = desk::util::encode_png(*desk::util::make_rgba_image(
        2, 1, {255, 0, 0, 255, 0, 0, 255, 128}));
    ASSERT_TRUE(png);
    // Written to a temporary file and removed once the three images exist, since from_path reads
    // the file during the call.
    auto file = std::filesystem::temp_directory_path() / "desk-image-commands.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));

    const json made[] = {ok("image|new", two_pixels()),
                         ok("image|from_bytes", {{"bytes", *png}}),
                         ok("image|from_path", {{"path", file.string()}})};
    std::filesystem::remove(file);
    for (const auto& image : made) {
        SCOPED_TRACE(image.dump());
        // Both sides go through dump, so the answer must hold exactly rid, width and height and
        // nothing else.
        EXPECT_EQ(image.dump(), json({{"rid", image["rid"]}, {"width", 2}, {"height", 1}}).dump());
        EXPECT_EQ(call("image|size", {{"rid", image["rid"]}}), R"({"width":2,"height":1})");
        EXPECT_EQ(call("image|rgba", {{"rid", image["rid"]}}), "[255,0,0,255,0,0,255,128]");
    }
    // Each creation gets its own resource id.
    EXPECT_NE(made[0]["rid"], made[1]["rid"]);
}

TEST_F(ImageCommands, BadArgumentsAndUnknownIdsGetClearErrors) {
    struct row {
        const char* command;
        json args;
        std::string expected;
    };
    // A menu resource, for the error when an id names the wrong kind of resource.
    auto menu = make({{"kind", "menu"}});
    // 7 by 5 pixels at 4 bytes each gives the 140 bytes passed.
    auto png = desk::util::encode_png(*desk::util::make_rgba_image(7, 5, desk::util::bytes(140)));
    ASSERT_TRUE(png);
    const desk::util::bytes cut_png(png->begin(), png->end() - 20); // inside IDAT
    // element 2 counts from zero and names 300; a 2 by 1 RGBA image needs 8 bytes, hence the count
    // error for 4.
    const row rows[] = {
        {"image|new", {{"width", 2}, {"height", 1}},
         "error: invalid args `rgba` for command `plugin:image|new`: command plugin:image|new "
         "missing required key rgba"},
        {"image|new", {{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
         "error: invalid args `rgba` for command `plugin:image|new`: expected an array of bytes "
         "(integers 0 to 255)"},
        {"image|new", {{"rgba", {1, 2, 300, 4}}, {"width", 1}, {"height", 1}},
         "error: invalid args `rgba` for command `plugin:image|new`: element 2 is not a byte (0 "
         "to 255)"},
        {"image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 2}, {"height", 1}},
         "error: an RGBA image of 2 x 1 pixels has 8 bytes, not 4"},
        {"image|new", {{"rgba", json::array()}, {"width", -1}, {"height", 1}},
         "error: invalid args `width` for command `plugin:image|new`: invalid type: the integer "
         "-1, expected an unsigned 32-bit integer"},
        {"image|from_bytes", {{"bytes", {1, 2, 3}}},
         "error: the image cannot be decoded: not a PNG or JPEG image"},
        {"image|from_bytes", {{"bytes", cut_png}},
         "error: the image cannot be decoded: the PNG data ends early"},
        {"image|from_path", {{"path", "relative.png"}},
         "error: invalid args `path` for command `plugin:image|from_path`: expected an absolute "
         "path"},
        {"image|size", {{"rid", 4000}}, "error: resource id 4000 does not exist"},
        {"image|rgba", {{"rid", menu}},
         "error: resource id " + std::to_string(menu) + " is not an image"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.dump());
        EXPECT_EQ(call(r.command, r.args), r.expected);
    }
    // Only the start is compared, since the rest of the message is not fixed here.
    auto missing = call("image|from_path", {{"path", "/nonexistent/kestrow.png"}});
    EXPECT_TRUE(missing.starts_with("error: cannot read the image /nonexistent/kestrow.png"))
        << missing;
}

} // namespace
