#include "apps/kestrow/builtin_assets.hpp"
#include "desk/core/embedded_assets.hpp"
#include "desk/util/crypto.hpp"
#include "tests/shell/bundle_fixture.hpp"
#include "tests/tools/embed_web_run.hpp"

#include <gtest/gtest.h>
#include <set>
#include <stdexcept>

namespace {

using namespace quorin_shell::bundle;
using namespace quorin_shell::testing;
using desk::util::testing::make_zip;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Newer than any built-in copy: the built-in version carries the date-time of the build.
constexpr std::string_view newer_version = "20990101-000000-aaaaaaaaaaaa";

std::string failed_line(std::string_view version) {
    return "Quorin Kestrow: the downloaded web bundle " + std::string(version) +
           " failed its check; using the built-in one\n";
}

std::string builtin_version() {
    const auto text = text_of(quorin_kestrow::builtin_assets()->get("/desktop-bundle.json"));
    return text.substr(12, 28); // {"version":"<28 characters>"}
}

// ---- Serving ----

TEST(ZipBundle, BytesThatAreNoZipDoNotOpen) {
    for (std::string_view text : {"", "<!doctype html><title>502 Bad Gateway</title>", "PK\3\4"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ZipBundle::open(bytes_of(text)));
    }
}

TEST(ZipBundle, ACorruptEntryGivesNothingWhileTheOthersAreServed) {
    bytes zip = make_zip({{"good.txt", "good content"},
                          {"bad.txt", "content that will not match its CRC", ZIP_CM_STORE},
                          {"sub/page.html", "<p>page</p>"}});
    const std::string_view text = desk::util::as_text(zip);
    zip[text.find("will not match")] ^= 0x20;
    auto bundle = ZipBundle::open(std::move(zip));
    ASSERT_TRUE(bundle);
    const WebAssets assets(std::make_unique<EmptyAssets>(), std::move(bundle));

    EXPECT_EQ(text_of(assets.get("/bad.txt")), "<nothing>");
    EXPECT_EQ(text_of(assets.get("/good.txt")), "good content");

    std::map<std::string, std::string> listed;
    for (auto sequence = assets.iter(); auto item = sequence();)
        EXPECT_TRUE(listed.emplace(item->path, text_of(item->bytes)).second) << item->path;
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"/good.txt", "good content"},
                                                          {"/sub/page.html", "<p>page</p>"}}));
}

// An entry recording more than a whole bundle may hold is not read at all; one that inflates
// past what it records is stopped there. Neither costs what it claims, and the rest is served.
TEST(ZipBundle, EntriesLargerThanABundleAreNotServed) {
    namespace zip_testing = desk::util::testing;
    auto lying = zip_testing::raw_stored("lying.js", "tiny");
    lying.recorded_size = std::uint64_t{30} << 30;
    auto oversized = zip_testing::raw_stored("oversized.js", "tiny");
    oversized.recorded_size = max_entry_size + 1;
    auto understated = zip_testing::raw_zeros("understated.js", 64 << 20);
    understated.recorded_size = 1000;
    auto bundle = ZipBundle::open(zip_testing::make_raw_zip(
        {lying, oversized, understated, zip_testing::raw_stored("index.html", "<p>page</p>")}));
    ASSERT_TRUE(bundle);
    const WebAssets assets(std::make_unique<EmptyAssets>(), *bundle);
    for (const char* key : {"/lying.js", "/oversized.js", "/understated.js"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text_of(assets.get(key)), "<nothing>");
        EXPECT_FALSE(bundle->readable(std::string_view(key).substr(1)));
    }
    EXPECT_EQ(text_of(assets.get("/index.html")), "<p>page</p>");
    EXPECT_TRUE(bundle->readable("index.html"));
}

TEST(ZipBundle, APoisonedArchiveLockGivesNothing) {
    auto bundle = ZipBundle::open(make_zip({{"a.txt", "alpha"}}));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(text_of(bundle->read("a.txt")), "alpha");
    try {
        auto held = bundle->archive().acquire();
        throw std::runtime_error("a task failed while reading");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(text_of(bundle->read("a.txt")), "<nothing>");
}

TEST(WebAssets, AStoredBundleAnswersEveryKeyWithoutItsLeadingSlashesAndNothingElse) {
    auto bundle = ZipBundle::open(make_zip({{"index.html", "<p>bundle</p>"}}));
    const WebAssets assets(quorin_kestrow::builtin_assets(), std::move(bundle));
    for (std::string_view key : {"/index.html", "index.html", "///index.html"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text_of(assets.get(key)), "<p>bundle</p>");
    }
    // Only the built-in copy has these; a differently cased name is another name.
    for (std::string_view key : {"/app.css", "/desktop-bundle.json", "/Index.html", "/", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text_of(assets.get(key)), "<nothing>");
    }
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(WebAssets, WithoutAStoredBundleTheBuiltInProviderAnswers) {
    const auto builtin = quorin_kestrow::builtin_assets();
    const WebAssets assets(quorin_kestrow::builtin_assets(), std::nullopt);
    EXPECT_EQ(assets.get("/index.html"), builtin->get("/index.html"));
    EXPECT_EQ(text_of(assets.get("index.html")), "<nothing>");
    auto ours = assets.iter();
    auto theirs = builtin->iter();
    for (auto item = theirs(); item; item = theirs()) {
        auto other = ours();
        ASSERT_TRUE(other);
        EXPECT_EQ(other->path, item->path);
        EXPECT_EQ(other->bytes, item->bytes);
    }
    EXPECT_FALSE(ours());
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(EmptyAssets, HasNoFiles) {
    const EmptyAssets assets;
    EXPECT_FALSE(assets.get("/index.html"));
    EXPECT_FALSE(assets.iter()());
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

// ---- Versions, hashes and signatures ----

TEST(Newer, ComparesDateAndTimeOnly) {
    struct test_case {
        std::string_view a, b;
        bool newer;
    };
    const test_case cases[] = {
        {"20261115-000000-000000000000", "20261114-133326-2d75c96219eb", true},
        {"20261114-133327-000000000000", "20261114-133326-2d75c96219eb", true},
        {"20261114-133326-ffffffffffff", "20261114-133326-2d75c96219eb", false},
        {"20261114-133326-2d75c96219eb", "20261114-133326-ffffffffffff", false},
        {"20261114-133326-2d75c96219eb", "20261114-133326-2d75c96219eb", false},
        {"20261113-235959-ffffffffffff", "20261114-133326-2d75c96219eb", false},
        {"20261114-133326", "20261114-133326-2d75c96219eb", false},
        {"20261114-1333261", "20261114-133326-2d75c96219eb", true},
        {"", "0", false},
        {"1", "0", true},
        {"0", "", true},
        {"20261114-133326-2d75c96219eb", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(newer(c.a, c.b), c.newer);
    }
}

TEST(Sha256Hex, IsLowerCaseHex) {
    EXPECT_EQ(sha256_hex(bytes_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Verify, HoldsOnlyForTheSignedMessageUnderAWellFormedKey) {
    const std::string sha = sha256_hex(bytes_of("zip"));
    const std::string signature = sign(signed_message(newer_version, sha));
    const std::string key(BUNDLE_KEY);
    EXPECT_TRUE(verify(key, "kestrow", newer_version, sha, signature));
    // Unicode white space around the base64 texts does not count.
    EXPECT_TRUE(verify(" \t" + key + "\n", "kestrow", newer_version, sha,
                       "\u00a0\u3000" + signature + "\u2029"));

    struct test_case {
        const char* what;
        std::string key, slug, version, sha256, signature;
    };
    const test_case cases[] = {
        {"another slug", key, "other", std::string(newer_version), sha, signature},
        {"another version", key, "kestrow", "20270101-000000-bbbbbbbbbbbb", sha, signature},
        {"upper-case hash", key, "kestrow", std::string(newer_version),
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", signature},
        {"key without padding", key.substr(0, 43), "kestrow", std::string(newer_version), sha,
         signature},
        {"key of 33 bytes", desk::util::base64_encode(bytes(33, 1)), "kestrow",
         std::string(newer_version), sha, signature},
        // y = 2 is not the y of any curve point.
        {"key that is no point", desk::util::base64_encode([] {
             bytes y(32, 0);
             y[0] = 2;
             return y;
         }()),
         "kestrow", std::string(newer_version), sha, signature},
        {"signature cut short", key, "kestrow", std::string(newer_version), sha,
         desk::util::base64_encode(bytes(63, 0))},
        {"signature not base64", key, "kestrow", std::string(newer_version), sha, "%%%%"},
        {"inner blank", key.substr(0, 20) + " " + key.substr(20), "kestrow",
         std::string(newer_version), sha, signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(verify(c.key, c.slug, c.version, c.sha256, c.signature));
    }
}

// ---- The folder ----

TEST(Dir, DataFolderThenBundleIdentifierThenWeb) {
    quorin_shell::config::set(quorin_kestrow::SPEC);
    struct test_case {
        std::optional<std::string> home, xdg;
        std::filesystem::path expected;
    };
    const test_case cases[] = {
        {"/home/u", std::nullopt, "/home/u/.local/share/app.quorin.kestrow.desktop/web"},
        {"/home/u", "/data", "/data/app.quorin.kestrow.desktop/web"},
        {"/home/u", "data", "/home/u/.local/share/app.quorin.kestrow.desktop/web"},
        {std::nullopt, std::nullopt, ".local/share/app.quorin.kestrow.desktop/web"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const scoped_env home("HOME", c.home);
        const scoped_env xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(dir(), c.expected);
    }
}

// ---- The choice at start ----

using LoadDisk = BundleFolder;

TEST_F(LoadDisk, AVerifiedNewerBundleIsServedAndTheBuiltInFilesAreNot) {
    store(newer_version, bundle_zip(newer_version));
    CaptureStderr();
    auto [assets, bundles] = quorin_shell::bundle::assets(quorin_kestrow::builtin_assets());
    EXPECT_EQ(GetCapturedStderr(), "");

    EXPECT_EQ(bundles->embedded, builtin_version());
    EXPECT_EQ(bundles->active, newer_version);
    EXPECT_EQ(*bundles->staged.acquire(), std::nullopt);
    ASSERT_TRUE(assets->disk());
    EXPECT_EQ(text_of(assets->get("/index.html")),
              "<p>bundle " + std::string(newer_version) + "</p>");
    EXPECT_EQ(text_of(assets->get("/app.css")), "<nothing>");
}

// Large files are read and hashed in parts; every part counts, the last one included.
TEST_F(LoadDisk, ABundleOfSeveralMebibytesIsHashedWhole) {
    const std::string v(newer_version);
    const bytes large = desk::util::random_bytes(5 * 1024 * 1024 / 2);
    bytes zip = make_zip({{"large.bin", std::string(desk::util::as_text(large)), ZIP_CM_STORE},
                          {"desktop-bundle.json", R"({"version":")" + v + R"("})"}});
    store(v, zip);
    auto loaded = load_disk("0");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->second.read("large.bin"), large);

    zip[zip.size() - 200] ^= 1; // in the central directory, after the last full part
    write(v + ".zip", zip);
    CaptureStderr();
    EXPECT_FALSE(load_disk("0"));
    EXPECT_EQ(GetCapturedStderr(), failed_line(v));
}

// The program holds its own copy of the loaded bundle: a file cut short or replaced while it
// runs changes nothing that is served.
TEST_F(LoadDisk, ALoadedBundleIsServedWhateverHappensToItsFile) {
    const std::string v(newer_version);
    const std::string script(300'000, 's');
    store(v, make_zip({{"index.html", "<p>page</p>"},
                       {"app.js", script},
                       {"desktop-bundle.json", R"({"version":")" + v + R"("})"}}));
    auto loaded = load_disk("0");
    ASSERT_TRUE(loaded);
    const WebAssets assets(std::make_unique<EmptyAssets>(), std::move(loaded->second));
    const auto file = folder() / (v + ".zip");
    for (const auto& change : {"truncated", "replaced"}) {
        SCOPED_TRACE(change);
        if (std::string_view(change) == "truncated")
            std::filesystem::resize_file(file, 100);
        else
            write(v + ".zip", make_zip({{"index.html", "<p>another</p>"}}));
        EXPECT_EQ(text_of(assets.get("/index.html")), "<p>page</p>");
        EXPECT_EQ(text_of(assets.get("/app.js")), script);
    }
}

TEST_F(LoadDisk, RecordsAreReadAsObjectsOrArrays) {
    const bytes zip =
        make_zip({{"desktop-bundle.json", R"([")" + std::string(newer_version) + R"("])"}});
    const std::string sha = sha256_hex(zip);
    const std::string signature = sign(signed_message(newer_version, sha));
    write("b.zip", zip);
    for (const std::string& current :
         {R"({"extra":1,"file":"b.zip","signature":")" + signature + R"(","sha256":")" + sha +
              R"(","version":")" + std::string(newer_version) + R"("})",
          R"([")" + std::string(newer_version) + R"(",")" + sha + R"(",")" + signature +
              R"(","b.zip"])"}) {
        SCOPED_TRACE(current);
        write("current.json", current);
        const auto loaded = load_disk("0");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->first, newer_version);
    }
}

TEST_F(LoadDisk, WithoutCurrentJsonTheBuiltInCopyIsServedSilently) {
    CaptureStderr();
    auto [assets, bundles] = quorin_shell::bundle::assets(quorin_kestrow::builtin_assets());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(bundles->active, bundles->embedded);
    EXPECT_FALSE(assets->disk());
    EXPECT_EQ(assets->get("/index.html"), quorin_kestrow::builtin_assets()->get("/index.html"));
}

// Each case damages one thing in an otherwise valid store. The tests run in a fixed order and the
// first failing one decides, so a bundle that is not newer stays silent even when its bytes were
// also changed; a badly named file holds a valid bundle, which must not load.
TEST_F(LoadDisk, RejectedBundlesLeaveTheBuiltInCopyAndTheFolderAsTheyWere) {
    const std::string builtin = builtin_version();
    const std::string same_time = builtin.substr(0, 16) + "ffffffffffff";
    const std::string v(newer_version);
    // Changes a byte of the stored zip of `version` after "current.json" names it.
    const auto tamper = [&](const std::string& version) {
        bytes zip = bundle_zip(version);
        zip[zip.size() / 2] ^= 1;
        write(version + ".zip", zip);
    };
    const auto replace = [](std::string text, std::string_view from, std::string_view to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string upper_sha = [&] {
        std::string sha = sha256_hex(bundle_zip(v));
        for (char& c : sha)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return sha;
    }();

    struct test_case {
        const char* what;
        std::function<void()> damage; // after a valid bundle of `v` is stored
        std::string line;             // on standard error
    };
    const test_case cases[] = {
        {"no bundle file", [&] { std::filesystem::remove(folder() / (v + ".zip")); }, ""},
        {"current.json not JSON", [&] { write("current.json", "{"); }, ""},
        {"current.json with a repeated key",
         [&] { write("current.json", replace(read("current.json"), "{", R"({"file":"x.zip",)")); },
         ""},
        {"current.json without a signature",
         [&] {
             write("current.json",
                   R"({"version":")" + v + R"(","sha256":"x","file":")" + v + R"(.zip"})");
         },
         ""},
        {"same version as the built-in copy",
         [&] {
             store(builtin, bundle_zip(builtin));
             tamper(builtin);
         },
         ""},
        {"same date and time as the built-in copy",
         [&] {
             store(same_time, bundle_zip(same_time));
             tamper(same_time);
         },
         ""},
        {"older than the built-in copy",
         [&] {
             store("20250101-000000-aaaaaaaaaaaa", bundle_zip("20250101-000000-aaaaaaaaaaaa"));
             tamper("20250101-000000-aaaaaaaaaaaa");
         },
         ""},
        {"file in a subfolder",
         [&] {
             std::filesystem::create_directories(folder() / "sub");
             std::filesystem::rename(folder() / (v + ".zip"), folder() / "sub" / (v + ".zip"));
             write("current.json", replace(read("current.json"), v + ".zip", "sub/" + v + ".zip"));
         },
         ""},
        {"file naming the parent folder",
         [&] {
             std::filesystem::rename(folder() / (v + ".zip"),
                                     folder().parent_path() / (v + ".zip"));
             write("current.json", replace(read("current.json"), v + ".zip", "../" + v + ".zip"));
         },
         ""},
        {"two dots inside the file name",
         [&] {
             std::filesystem::rename(folder() / (v + ".zip"), folder() / "a..zip");
             write("current.json", replace(read("current.json"), v + ".zip", "a..zip"));
         },
         ""},
        {"bytes changed after current.json was written", [&] { tamper(v); }, failed_line(v)},
        {"hash in upper-case hex",
         [&] {
             write("current.json",
                   replace(read("current.json"), sha256_hex(bundle_zip(v)), upper_sha));
         },
         failed_line(v)},
        {"signature over another version",
         [&] {
             const std::string sha = sha256_hex(bundle_zip(v));
             write("current.json",
                   replace(read("current.json"), sign(signed_message(v, sha)),
                           sign(signed_message("20270101-000000-bbbbbbbbbbbb", sha))));
         },
         failed_line(v)},
        {"signed bytes that are no zip",
         [&] { store(v, bytes_of("<!doctype html><title>502</title>")); }, ""},
        {"no desktop-bundle.json in the zip",
         [&] {
             store(v, make_zip({{"index.html", "<p>bundle</p>"}}));
         },
         ""},
        {"desktop-bundle.json naming another version",
         [&] {
             store(v, make_zip({{"desktop-bundle.json",
                                 R"({"version":"20270101-000000-bbbbbbbbbbbb"})"}}));
         },
         ""},
        {"desktop-bundle.json with a repeated key",
         [&] {
             store(v, make_zip({{"desktop-bundle.json",
                                 R"({"version":")" + v + R"(","version":")" + v + R"("})"}}));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder());
        store(v, bundle_zip(v));
        c.damage();
        const auto before = snapshot();

        CaptureStderr();
        auto [assets, bundles] = quorin_shell::bundle::assets(quorin_kestrow::builtin_assets());
        EXPECT_EQ(GetCapturedStderr(), c.line);
        EXPECT_EQ(bundles->embedded, builtin);
        EXPECT_EQ(bundles->active, builtin);
        EXPECT_FALSE(assets->disk());
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(LoadDisk, TheSwitchForTheBuiltInCopyKeepsTheFolderUnread) {
    store(newer_version, bundle_zip(newer_version));
    write(std::string(newer_version) + ".zip", bytes_of("changed")); // would be reported
    const scoped_env builtin_only("QUORIN_BUILTIN_WEB", "");
    CaptureStderr();
    auto [assets, bundles] = quorin_shell::bundle::assets(quorin_kestrow::builtin_assets());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(bundles->active, bundles->embedded);
    EXPECT_FALSE(assets->disk());
}

// The built-in files of a build, as embed-web generated them from a folder.
class BuiltCopy final : public desk::asset_provider {
public:
    explicit BuiltCopy(std::vector<embed_web_testing::entry> table)
        : m_entries(std::move(table))
        , m_table(views(m_entries))
        , m_files(m_table) {}
    std::optional<bytes> get(std::string_view key) const override { return m_files.get(key); }
    desk::asset_sequence iter() const override { return m_files.iter(); }
    std::vector<std::string> csp_hashes(std::string_view key) const override {
        return m_files.csp_hashes(key);
    }

private:
    static std::vector<desk::embedded_asset>
    views(const std::vector<embed_web_testing::entry>& entries) {
        std::vector<desk::embedded_asset> table;
        for (const auto& e : entries)
            table.push_back({e.key, e.stream});
        return table;
    }

    std::vector<embed_web_testing::entry> m_entries;
    std::vector<desk::embedded_asset> m_table;
    desk::embedded_assets m_files;
};

// An application update: build A is followed by build B of the same web files a day later, and
// the bundle stored while A ran dates from between the two. A keeps serving the bundle; B's
// built-in copy is newer, so B serves it and leaves the stored bundle alone, silently.
TEST_F(LoadDisk, AnApplicationUpdateWithANewerBuiltInCopyServesTheBuiltInCopy) {
    const auto web = home.path() / "web-build";
    std::filesystem::create_directories(web);
    std::ofstream(web / "index.html") << "<p>built in</p>";
    const auto build = [&](std::string epoch) {
        auto made = embed_web_testing::run(web, home.path() / "web_files.cpp", std::nullopt, epoch);
        EXPECT_EQ(made.status, 0);
        return made.table;
    };
    const auto build_a = build("1765886400"); // 2025-12-16 12:00:00 UTC
    const auto build_b = build("1765972800"); // a day later
    const std::string version_a = embed_web_testing::version_of({0, build_a});
    const std::string version_b = embed_web_testing::version_of({0, build_b});
    EXPECT_EQ(version_a.substr(0, 16), "20251216-120000-");
    EXPECT_EQ(version_b.substr(0, 16), "20251217-120000-");

    const std::string stored = "20251217-080000-aaaaaaaaaaaa";
    ASSERT_TRUE(newer(stored, version_a) && newer(version_b, stored));
    store(stored, bundle_zip(stored));
    const auto before = snapshot();

    auto [served_a, bundles_a] = quorin_shell::bundle::assets(std::make_unique<BuiltCopy>(build_a));
    EXPECT_EQ(bundles_a->embedded, version_a);
    EXPECT_EQ(bundles_a->active, stored);
    EXPECT_EQ(text_of(served_a->get("/index.html")), "<p>bundle " + stored + "</p>");

    CaptureStderr();
    auto [served_b, bundles_b] = quorin_shell::bundle::assets(std::make_unique<BuiltCopy>(build_b));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(bundles_b->embedded, version_b);
    EXPECT_EQ(bundles_b->active, version_b);
    EXPECT_FALSE(served_b->disk());
    EXPECT_EQ(text_of(served_b->get("/index.html")), "<p>built in</p>");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LoadDisk, BuiltInFilesWithoutAVersionFileAreVersionZero) {
    store("1", bundle_zip("1"));
    auto [assets, bundles] = quorin_shell::bundle::assets(std::make_unique<EmptyAssets>());
    EXPECT_EQ(bundles->embedded, "0");
    EXPECT_EQ(bundles->active, "1");
    EXPECT_EQ(text_of(assets->get("/index.html")), "<p>bundle 1</p>");
}

} // namespace
