/*
 * Tests the embed-web tool end to end: each test fills a fresh temporary web folder, runs the
 * built tool through run(), and checks the keys, decoded files and version read back from the
 * generated source. The fixture's embed() always writes to out.cpp beside the web folder, and
 * run() removes that file first, so a failed run cannot leave an earlier table to be read. Passing
 * no epoch unsets SOURCE_DATE_EPOCH, so the result then depends only on the stamp argument and the
 * clock.
 */
#include "tests/tools/embed_web_run.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace embed_web_testing;

// A fresh folder of web files under the test's temporary folder, removed at the end.
class EmbedWeb : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the pattern string becomes the folder's real name;
    // if it fails, the assertion stops the test before any file is written.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "embed-web-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "web/sub");
        write("index.html", "<p>index</p>");
        write("sub/page.html", "<p>page</p>");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(m_root / "web" / name, std::ios::binary) << content;
    }

    // An empty epoch optional unsets SOURCE_DATE_EPOCH for the run rather than setting it to an
    // empty value; the malformed-input test passes "" to reach the second case.
    outcome embed(std::optional<std::string> stamp, std::optional<std::string> epoch = {}) {
        return run(m_root / "web", m_root / "out.cpp", std::move(stamp), std::move(epoch));
    }

    // The version that the generated version file holds, with the stamp 20260102-030405.
    std::string version() {
        const auto made = embed("20260102-030405");
        EXPECT_EQ(made.status, 0);
        return version_of(made);
    }

private:
    fs::path m_root;
};

TEST_F(EmbedWeb, VersionIsTheStampAndAHashThatFollowsTheFiles) {
    const std::string first = version();
    EXPECT_EQ(first.substr(0, 16), "20260102-030405-");
    // 28 characters: the 15-character stamp, a dash and 12 hex digits of the hash.
    EXPECT_EQ(first.size(), 28u);
    EXPECT_EQ(version(), first);

    write("sub/page.html", "<p>Page</p>");
    const std::string changed = version();
    EXPECT_NE(changed, first);

    // Even an empty file changes the version, since its key enters the hash along with its length.
    write("sub/new.css", "");
    EXPECT_NE(version(), changed);
}

TEST_F(EmbedWeb, EveryFileIsStoredAsItIsAlongsideTheGeneratedVersionFile) {
    const auto made = embed("20260102-030405");
    ASSERT_EQ(made.status, 0);
    std::vector<std::string> keys;
    for (const entry& e : made.table)
        keys.push_back(e.key);
    // Sorted in byte order, so the generated "/desktop-bundle.json" lands before "/index.html".
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/desktop-bundle.json", "/index.html", "/sub/page.html"}));
    EXPECT_EQ(file_of(made.table, "/sub/page.html"), "<p>page</p>");
}

TEST_F(EmbedWeb, TheWebBuildsOwnVersionFileIsEmbeddedAsItIs) {
    // The web build's file, byte for byte, whatever its layout: no stamp, clock or hash of ours.
    const std::string own = "{\n  \"version\": \"20261114-133326-2d75c96219eb\",\n  \"x\": 1\n}\n";
    write("desktop-bundle.json", own);
    for (const auto& stamp :
         {std::optional<std::string>{}, std::optional<std::string>{"20990101-000000"}}) {
        const auto made = embed(stamp, "4102444800");
        ASSERT_EQ(made.status, 0);
        EXPECT_EQ(file_of(made.table, "/desktop-bundle.json"), own);
        // Three entries, the two fixture files and the folder's own version file: no second,
        // generated one is added.
        EXPECT_EQ(made.table.size(), 3u);
    }
}

TEST_F(EmbedWeb, WithoutAStampTheVersionIsTheBuildsDateTimeInUtc) {
    struct row {
        std::string epoch;
        std::string stamp;
    };
    // Each row pairs a SOURCE_DATE_EPOCH value with the UTC stamp it must give, from the epoch
    // itself up to the last second of 9999.
    for (const row& r :
         {row{"0", "19700101-000000"}, row{"1763127206", "20251114-133326"},
          row{"1774915199", "20260330-235959"}, row{"253402300799", "99991231-235959"}}) {
        SCOPED_TRACE(r.epoch);
        const auto made = embed(std::nullopt, r.epoch);
        ASSERT_EQ(made.status, 0);
        EXPECT_EQ(version_of(made).substr(0, 16), r.stamp + "-");
        // The hash part still follows the files only.
        EXPECT_EQ(version_of(made).substr(16), version().substr(16));
    }

    // No SOURCE_DATE_EPOCH: the clock at the time of the run.
    const auto stamp_at = [](std::chrono::system_clock::time_point when) {
        const std::time_t t = std::chrono::system_clock::to_time_t(when);
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
        return std::string(text);
    };
    const auto before = stamp_at(std::chrono::system_clock::now());
    const std::string now = version_of(embed(std::nullopt));
    const auto after = stamp_at(std::chrono::system_clock::now());
    // Stamps are fixed-width digits, so comparing them as strings orders them as times; the run's
    // stamp must fall between the clock readings taken around it.
    EXPECT_GE(now.substr(0, 15), before);
    EXPECT_LE(now.substr(0, 15), after);

    // The stamp argument wins over SOURCE_DATE_EPOCH.
    EXPECT_EQ(version_of(embed("20260102-030405", "0")).substr(0, 15), "20260102-030405");
}

// Each stamp here misses the 15-character form or holds a non-digit; each epoch is empty,
// negative, has extra characters, or falls after the year 9999.
TEST_F(EmbedWeb, AMalformedStampOrSourceDateEpochStopsTheBuild) {
    for (const std::string stamp : {"2026-01-02", "20260102-0304050", "2026010a-030405"}) {
        SCOPED_TRACE(stamp);
        EXPECT_NE(embed(stamp).status, 0);
    }
    // After the year 9999: the first second of 10000, and a time whose year would wrap round.
    for (const std::string epoch :
         {"", "-1", "12x", "1.5", " 12", "253402300800", "2100000000000"}) {
        SCOPED_TRACE(epoch);
        EXPECT_NE(embed(std::nullopt, epoch).status, 0);
    }
}

} // namespace
