// A download's partial file beside its destination: created anew under a name of its own, and
// renamed to the destination only when whole, never over anything.

#include "desk/core/detail/download_files.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using desk::detail::create_partial_file;
using desk::detail::download_files;
using desk::detail::publish_partial_file;

class DownloadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path() / "desk-downloads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(folder / name, std::ios::binary) << content;
    }
    [[nodiscard]] std::string content(const fs::path& file) const {
        std::ifstream in(folder / file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The name created, relative to the folder, or the error's text.
    [[nodiscard]] std::string created(const std::string& name,
                                      const std::function<bool(const fs::path&)>& usable = {}) {
        auto partial = create_partial_file(folder / name, usable);
        if (!partial)
            return partial.error().message;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*partial))) << *partial;
        EXPECT_EQ(fs::file_size(*partial), 0u) << *partial;
        return partial->lexically_relative(folder).string();
    }

    fs::path folder;
};

TEST_F(DownloadFiles, APartialFileTakesAFreshNameBesideItsDestination) {
    // What an earlier run left, and links that a careless open would follow.
    write("left.bin.part", "left by a killed download");
    write("outside.txt", "outside");
    fs::create_symlink(folder / "outside.txt", folder / "linked.bin.part");
    fs::create_symlink(folder / "nowhere.txt", folder / "linked.bin (2).part");
    const std::pair<std::string, std::string> rows[] = {
        {"fresh.bin", "fresh.bin.part"},
        {"left.bin", "left.bin (2).part"},
        {"linked.bin", "linked.bin (3).part"},
        {".env", ".env.part"},
        {"notes", "notes.part"},
    };
    for (const auto& [name, expected] : rows)
        EXPECT_EQ(created(name), expected) << name;
    EXPECT_EQ(content("left.bin.part"), "left by a killed download");
    EXPECT_EQ(content("outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));
    EXPECT_EQ(created("skipped.bin",
                      [&](const fs::path& candidate) {
                          return candidate.filename() != "skipped.bin.part";
                      }),
              "skipped.bin (2).part");
}

TEST_F(DownloadFiles, NoPartialFileWhenTheDestinationOrEveryNameIsTakenOrTheFolderIsMissing) {
    write("taken.bin", "kept");
    fs::create_symlink(folder / "nowhere.txt", folder / "dangling.bin");
    write("full.bin.part", "");
    for (int n = 2; n <= 999; ++n)
        write("full.bin (" + std::to_string(n) + ").part", "");
    const std::string to = "cannot save a download to " + folder.string() + "/";
    const std::pair<std::string, std::string> rows[] = {
        {"taken.bin", to + "taken.bin: File exists"},
        {"dangling.bin", to + "dangling.bin: File exists"},
        {"full.bin", to + "full.bin: full.bin.part to full.bin (999).part are all taken"},
        {"missing/x.bin",
         to + "missing/x.bin: cannot create x.bin.part: No such file or directory"},
    };
    const auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    for (const auto& [name, expected] : rows)
        EXPECT_EQ(created(name), expected) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before);
    EXPECT_EQ(content("taken.bin"), "kept");
}

TEST_F(DownloadFiles, PublishingNeverReplacesWhatAppearedAtTheDestination) {
    write("whole.bin.part", "whole");
    ASSERT_TRUE(publish_partial_file(folder / "whole.bin.part", folder / "whole.bin"));
    EXPECT_EQ(content("whole.bin"), "whole");
    EXPECT_FALSE(fs::exists(folder / "whole.bin.part"));

    write("late.bin.part", "download");
    write("late.bin", "someone else's");
    fs::create_symlink(folder / "nowhere.txt", folder / "dangling.bin");
    for (const char* destination : {"late.bin", "dangling.bin"}) {
        auto published = publish_partial_file(folder / "late.bin.part", folder / destination);
        ASSERT_FALSE(published) << destination;
        EXPECT_EQ(published.error().message, "cannot save the download " +
                                                 (folder / "late.bin.part").string() + " as " +
                                                 (folder / destination).string() + ": File exists");
    }
    EXPECT_EQ(content("late.bin"), "someone else's");
    EXPECT_EQ(content("late.bin.part"), "download");
    EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));

    // Another destination is asked for as long as each named is taken, until one is free.
    std::vector<std::string> asked;
    const auto next = [&](const fs::path& taken) {
        asked.push_back(taken.filename().string());
        return taken == folder / "late.bin" ? folder / "dangling.bin" : folder / "late (2).bin";
    };
    auto published = publish_partial_file(folder / "late.bin.part", folder / "late.bin", next);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, folder / "late (2).bin");
    EXPECT_EQ(asked, (std::vector<std::string>{"late.bin", "dangling.bin"}));
    EXPECT_EQ(content("late (2).bin"), "download");
    EXPECT_EQ(content("late.bin"), "someone else's");

    // It stops at no name, or at a name tried already.
    write("again.bin.part", "again");
    for (const auto& fresh : {fs::path(), folder / "late.bin"}) {
        published = publish_partial_file(
            folder / "again.bin.part", folder / "late.bin", [&](const fs::path& taken) {
                return taken == folder / "late.bin" ? folder / "late (2).bin" : fresh;
            });
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().message,
                  "cannot save the download " + (folder / "again.bin.part").string() + " as " +
                      (folder / "late (2).bin").string() + ": File exists");
        EXPECT_EQ(content("again.bin.part"), "again");
    }
}

TEST_F(DownloadFiles, APartialNameAndTheEnginesFilesBesideItFitAFileName) {
    const auto sized = [](char letter, std::size_t bytes) {
        return std::string(bytes - 4, letter) + ".bin";
    };
    std::string accented; // "é", two bytes each
    for (int n = 0; n < 125; ++n)
        accented += "\u00e9";
    // ".wkdownload" follows the partial name: 11 bytes.
    const std::pair<std::string, std::string> rows[] = {
        {sized('a', 200), sized('a', 200) + ".part"},
        {sized('b', 239), sized('b', 239) + ".part"},
        {sized('c', 240), sized('c', 240).substr(0, 239) + ".part"},
        {sized('d', 255), sized('d', 255).substr(0, 239) + ".part"},
        {accented + ".bin", accented.substr(0, 238) + ".part"},
    };
    for (const auto& [name, expected] : rows) {
        SCOPED_TRACE(name.size());
        auto partial = create_partial_file(folder / name, {}, 11);
        ASSERT_TRUE(partial) << partial.error().message;
        EXPECT_EQ(partial->filename(), expected);
    }
    // Numbered forms fit as well.
    auto numbered = create_partial_file(folder / sized('d', 255), {}, 11);
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->filename(), sized('d', 255).substr(0, 235) + " (2).part");
    // A destination whose own name is too long is refused before anything is made.
    auto too_long = create_partial_file(folder / sized('e', 256), {}, 11);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "cannot save a download to " +
                                            (folder / sized('e', 256)).string() +
                                            ": File name too long");
}

TEST_F(DownloadFiles, DownloadsUnderWayNeverShareAFileAndEachEndsUnderItsDestinationOrNowhere) {
    download_files downloads;
    // A destination that another download's partial file would take: the partial file moves on.
    auto named_part = downloads.begin(folder / "a.bin.part");
    ASSERT_TRUE(named_part);
    auto first = downloads.begin(folder / "a.bin");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "a.bin (2).part");
    auto again = downloads.begin(folder / "a.bin");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "cannot save a download to " + (folder / "a.bin").string() +
                                         ": another download under way goes there");

    write("a.bin (2).part", "whole");
    auto ended = downloads.end(*first, true);
    EXPECT_EQ(ended.file, folder / "a.bin");
    EXPECT_TRUE(ended.success);
    EXPECT_EQ(content("a.bin"), "whole");

    write("a.bin.part.part", "cut");
    ended = downloads.end(*named_part, false);
    EXPECT_EQ(ended.file, folder / "a.bin.part");
    EXPECT_FALSE(ended.success);
    EXPECT_FALSE(fs::exists(*named_part));
    EXPECT_FALSE(fs::exists(folder / "a.bin.part"));

    // A file that is no partial file of a download under way is reported as it is, untouched.
    ended = downloads.end(folder / "a.bin", true);
    EXPECT_EQ(ended.file, folder / "a.bin");
    EXPECT_TRUE(ended.success);
    EXPECT_EQ(content("a.bin"), "whole");
    EXPECT_FALSE(downloads.end(std::nullopt, true).file);
}

} // namespace
