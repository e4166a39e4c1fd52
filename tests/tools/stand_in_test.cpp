#include "desk/util/minisign.hpp"
#include "desk/util/zip.hpp"
#include "tests/desk/net/loopback.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/desk/util/minisign_tool.hpp"
#include "tools/stand-in-services/update_service.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using desk::plugins::testing::temp_dir;

// Returns the text of the named zip entry, or a marker string when the archive, the entry or its
// content cannot be read, so a failure shows up as a mismatched value in the expectations.
std::string entry(const stand_in::bytes& zip, std::string_view name) {
    auto archive = desk::util::zip_archive::open(zip);
    if (!archive)
        return "<no zip>";
    for (const auto& e : archive->entries())
        if (e.name == name) {
            auto content = archive->read(e.number);
            return content ? std::string(desk::util::as_text(*content)) : "<unreadable>";
        }
    return "<missing>";
}

TEST(StandIn, ZipsAWebFolderWithItsOwnVersionOrAGivenOne) {
    temp_dir web;
    fs::create_directories(web / "assets");
    std::ofstream(web / "index.html") << "<p>";
    std::ofstream(web / "assets/app.js") << "go()";

    // With neither a desktop-bundle.json in the folder nor a version argument, zip_folder has no
    // version to give and must fail.
    EXPECT_FALSE(stand_in::zip_folder(web.path(), std::nullopt)) << "no version anywhere";

    std::ofstream(web / "desktop-bundle.json") << R"({"version":"20990101-000000-own"})";
    const auto own = stand_in::zip_folder(web.path(), std::nullopt);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->first, "20990101-000000-own");
    EXPECT_EQ(entry(own->second, "assets/app.js"), "go()");

    // A given version overrides the folder's own: the zip's desktop-bundle.json is expected to
    // hold the given one, not the file on disk.
    const auto given = stand_in::zip_folder(web.path(), "20990101-000000-given");
    ASSERT_TRUE(given) << given.error().message;
    EXPECT_EQ(given->first, "20990101-000000-given");
    EXPECT_EQ(entry(given->second, "desktop-bundle.json"),
              R"({"version":"20990101-000000-given"})");
    EXPECT_EQ(entry(given->second, "index.html"), "<p>");
}

TEST(StandIn, AnswersTheWebEndpointAsItsSettingsSay) {
    auto zip = stand_in::zip_files({{"index.html", "<p>"}});
    ASSERT_TRUE(zip);
    auto bundle = stand_in::sign_bundle(*zip, "v1", "kestrow",
                                        KESTROW_SOURCE_DIR "/tests/keys/bundle-signing.pem");
    ASSERT_TRUE(bundle) << bundle.error().message;
    // Signing fails when the key file cannot be read.
    EXPECT_FALSE(stand_in::sign_bundle(*zip, "v1", "kestrow", "/nonexistent.pem"));

    stand_in::update_service service({});
    desk::net::loopback::http_server<> server([&](httplib::Server& s) { service.install(s); });
    httplib::Client client(server.url(""));
    const std::string query = "?current=0&shell=1&channel=stable&id=x&app_version=0.2.1";

    // Only the product name the service serves is answered; another name in the path gives 404,
    // while the served one with no answer set gives 204.
    EXPECT_EQ(client.Get("/v1/kestrow/web" + query)->status, 204);
    EXPECT_EQ(client.Get("/v1/other/web" + query)->status, 404);

    service.set({.answer = stand_in::web_answer::builtin});
    EXPECT_EQ(client.Get("/v1/kestrow/web" + query)->body, R"({"builtin":true})");

    // The manifest's url is relative, "bundles/" plus the bundle's sha256 and ".zip", and the same
    // path under the product serves the zip's bytes.
    service.set({.answer = stand_in::web_answer::manifest, .bundle = *bundle, .min_shell = 2});
    const auto manifest = client.Get("/v1/kestrow/web" + query);
    const std::string url = "bundles/" + bundle->sha256 + ".zip";
    EXPECT_EQ(manifest->body, R"({"version":"v1","sha256":")" + bundle->sha256 + R"(","url":")" +
                                  url + R"(","signature":")" + bundle->signature +
                                  R"(","min_shell":2})");
    const auto download = client.Get("/v1/kestrow/" + url);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, desk::util::as_text(*zip));
    EXPECT_EQ(client.Get("/v1/kestrow/bundles/other.zip")->status, 404);
}

TEST(StandIn, AnswersTheAppFeedWithASignedReleaseAndServesItsProgram) {
    const std::string program = "#!/bin/sh\necho new\n";
    const auto view = desk::util::as_bytes(program);
    auto release = stand_in::sign_release(stand_in::bytes(view.begin(), view.end()), "0.2.2",
                                          KESTROW_SOURCE_DIR "/tests/keys/updater.key");
    ASSERT_TRUE(release) << release.error().message;
    release->extra["required"] = true;

    stand_in::update_service service({});
    desk::net::loopback::http_server<> server([&](httplib::Server& s) { service.install(s); });
    httplib::Client client(server.url(""));
    const std::string feed = "/v1/kestrow/app/linux/x86_64/0.2.1?channel=beta&id=0123456789abcdef";

    // No release is set yet, so the feed offers nothing.
    EXPECT_EQ(client.Get(feed)->status, 204);
    service.set(stand_in::app_settings{.release = *release});
    const auto offered = client.Get(feed);
    ASSERT_EQ(offered->status, 200);
    // Unlike the web manifest, the app feed's url is absolute, built from the server's own
    // address.
    const std::string url = server.url("/v1/kestrow/app/download/0.2.2");
    EXPECT_EQ(offered->body, R"({"version":"0.2.2","url":")" + url + R"(","signature":")" +
                                 release->signature + R"(","required":true})");
    EXPECT_EQ(client.Get("/v1/kestrow/app/download/0.2.2")->body, program);
    EXPECT_EQ(client.Get("/v1/kestrow/app/download/0.2.3")->status, 404);

    // Both feed requests are recorded, the 204 one included, so the second is the one that was
    // offered the release.
    const auto asked = service.feed_requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].path, "/v1/kestrow/app/linux/x86_64/0.2.1");
    EXPECT_EQ(asked[1].channel, "beta");
    EXPECT_EQ(asked[1].id, "0123456789abcdef");

    // The signature is the minisign file of the program, as the updater checks it.
    const auto key = desk::util::minisign_key::from_base64(desk::util::testing::read_file(
        std::string(KESTROW_SOURCE_DIR) + "/tests/keys/updater.pub.b64"));
    ASSERT_TRUE(key);
    // The signature is checked over the program's bytes with the public half of the key that
    // signed it.
    EXPECT_TRUE(key->verify(view, release->signature));
}

} // namespace
