// The state-file helpers against what may have been put in a state file's place: a FIFO, a
// folder, a symbolic link, a file left by an interrupted write.

#include "desk/plugins/files.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using desk::plugins::flush;
using desk::plugins::read_file;
using desk::plugins::write_file_atomically;
using desk::plugins::testing::temp_dir;

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ReadFile, TakesRegularFilesOnlyAndNeverWaitsOnAFifo) {
    temp_dir dir;
    std::ofstream(dir / "regular") << "text";
    fs::create_symlink(dir / "regular", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    struct row {
        const char* name;
        std::optional<std::string> content; // none: nothing there
        std::string refusal;                // empty: read
    };
    const row rows[] = {
        {"regular", "text", ""},
        {"link", "text", ""}, // a link to a regular file is read through
        {"missing", std::nullopt, ""},
        // No process writes to the FIFO: a blocking open would wait here for ever.
        {"fifo", std::nullopt, ": not a regular file"},
        {"folder", std::nullopt, ": Is a directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto read = read_file(dir / r.name);
        if (r.refusal.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, r.content);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, "cannot read " + (dir / r.name).string() + r.refusal);
        }
    }
}

TEST(WriteFileAtomically, ATemporaryNameThatIsTakenIsReplacedNeverWrittenThrough) {
    temp_dir dir;
    const auto file = dir / "state" / "prefs.json";
    const auto part = dir / "state" / "prefs.json.part";
    const auto outside = dir / "outside.txt";
    std::ofstream(outside) << "someone else's";
    fs::create_directory(dir / "state");

    // A link planted at the temporary name: the link goes, its target stays as it was.
    fs::create_symlink(outside, part);
    ASSERT_TRUE(write_file_atomically(file, part, "one", flush::no));
    EXPECT_EQ(content_of(file), "one");
    EXPECT_EQ(content_of(outside), "someone else's");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_EQ(mode_of(file), 0600u);

    // A dangling link and a file left by a killed write are replaced alike.
    fs::create_symlink(dir / "nowhere", part);
    ASSERT_TRUE(write_file_atomically(file, part, "two", flush::to_disk));
    EXPECT_EQ(content_of(file), "two");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    std::ofstream(part) << "torn";
    ASSERT_TRUE(write_file_atomically(file, part, "three", flush::no));
    EXPECT_EQ(content_of(file), "three");

    // A folder at the temporary name is not removed: the write fails and the file stays.
    fs::create_directory(part);
    auto failed = write_file_atomically(file, part, "four", flush::no);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find(part.string()), std::string::npos);
    EXPECT_EQ(content_of(file), "three");
}

TEST(CreatePrivateDirectories, MissingFoldersArePrivateAndExistingOnesKeepTheirMode) {
    temp_dir dir;
    const mode_t old_mask = ::umask(022);
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(0755));
    ASSERT_TRUE(desk::plugins::create_private_directories(dir / "shared" / "a" / "b"));
    // Written through the unique-name form, which creates its folders the same way.
    ASSERT_TRUE(write_file_atomically(dir / "shared" / "c" / "file", "x"));
    ::umask(old_mask);

    EXPECT_EQ(mode_of(dir / "shared"), 0755u);
    for (const char* created : {"shared/a", "shared/a/b", "shared/c"})
        EXPECT_EQ(mode_of(dir / created), 0700u) << created;
    EXPECT_EQ(mode_of(dir / "shared" / "c" / "file"), 0600u);

    std::ofstream(dir / "plain") << "a file";
    EXPECT_FALSE(desk::plugins::create_private_directories(dir / "plain" / "below"));
    EXPECT_FALSE(desk::plugins::create_private_directories(dir / "plain"));
}

} // namespace
