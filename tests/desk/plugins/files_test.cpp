// The state-file helpers against what may have been put in a state file's place: a FIFO, a
// folder, a symbolic link, a file left by an interrupted write.

#include "desk/plugins/files.hpp"
#include "tests/desk/plugins/lock_holder.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using desk::plugins::flush;
using desk::plugins::read_file;
using desk::plugins::remove_stale_temporaries;
using desk::plugins::remove_stale_temporaries_of;
using desk::plugins::replacement_file;
using desk::plugins::temporary_lock;
using desk::plugins::temporary_mark;
using desk::plugins::write_file_atomically;
using desk::plugins::testing::lock_holder;
using desk::plugins::testing::temp_dir;

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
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
    ASSERT_TRUE(
        write_file_atomically(dir / "shared" / "c" / "file", temporary_mark("app.test"), "x"));
    ::umask(old_mask);

    EXPECT_EQ(mode_of(dir / "shared"), 0755u);
    for (const char* created : {"shared/a", "shared/a/b", "shared/c"})
        EXPECT_EQ(mode_of(dir / created), 0700u) << created;
    EXPECT_EQ(mode_of(dir / "shared" / "c" / "file"), 0600u);

    std::ofstream(dir / "plain") << "a file";
    EXPECT_FALSE(desk::plugins::create_private_directories(dir / "plain" / "below"));
    EXPECT_FALSE(desk::plugins::create_private_directories(dir / "plain"));
}

// ---- Temporary files left by killed writes ----

TEST(RemoveStaleTemporaries, TakesOnlyTheWritersOwnNamesAndNeverFollowsALink) {
    temp_dir dir;
    const auto target = dir / "state.json";
    std::ofstream(target) << "whole";
    const auto outside = dir / "outside.txt";
    std::ofstream(outside) << "someone else's";

    struct row {
        const char* name;
        bool removed;
    };
    const row files[] = {
        {".state.json.app.test-Ab3dE9", true},   // a name the writer gives
        {".state.json.app.test-000000", true},   // another
        {".state.json.app.test-Ab3dE", false},   // one character short
        {".state.json.app.test-Ab3dE9x", false}, // one too many
        {".state.json.app.test-Ab-dE9", false},  // not a character mkostemp puts there
        {".state.json.app.test.Ab3dE9", false},  // "." where the writer puts "-"
        {".state.json.app.other-Ab3dE9", false}, // another program's mark
        {".state.json.Ab3dE9", false},           // no mark: rsync's and mkstemp's form
        {".state.json.backup", false},           // a user's copy of that form
        {"state.json.Ab3dE9", false},            // GLib's own temporary name
        {".other.json.app.test-Ab3dE9", false},  // another target's
        {".state.json.part", false},
    };
    for (const auto& f : files)
        std::ofstream(dir / f.name) << "torn";
    // Links at the writer's names: each goes as a link, what it points to stays.
    fs::create_symlink(outside, dir / ".state.json.app.test-L1nk00");
    fs::create_symlink(dir / "nowhere", dir / ".state.json.app.test-L1nk01");
    // Neither a folder nor a FIFO is a writer's file; no one writes to the FIFO, so opening it to
    // look would wait for ever.
    fs::create_directory(dir / ".state.json.app.test-F0ld3r");
    ASSERT_EQ(::mkfifo((dir / ".state.json.app.test-F1f0aa").c_str(), 0600), 0);

    remove_stale_temporaries_of({target}, temporary_mark("app.test"));

    for (const auto& f : files)
        EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
    for (const char* link : {".state.json.app.test-L1nk00", ".state.json.app.test-L1nk01"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / link))) << link;
    EXPECT_EQ(content_of(outside), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_directory(dir / ".state.json.app.test-F0ld3r"));
    EXPECT_TRUE(fs::is_fifo(dir / ".state.json.app.test-F1f0aa"));
    EXPECT_EQ(content_of(target), "whole");
}

// A temporary file is stale only once no writer holds it: not while this process writes it, not
// while another process does, and at once when that process is killed.
TEST(RemoveStaleTemporaries, LeavesTheFilesThatWritersStillHold) {
    temp_dir dir;
    const auto target = dir / "state.json";
    const temporary_mark mark("app.test");
    auto writing = replacement_file::create_unique(target, mark);
    ASSERT_TRUE(writing) << writing.error().message;
    ASSERT_TRUE(writing->write("new"));
    const std::string own = writing->temporary().filename().string();
    EXPECT_TRUE(own.starts_with(".state.json.app.test-")) << own;
    lock_holder other_copy(dir / ".state.json.app.test-0ther0");
    lock_holder killed(dir / ".state.json.app.test-K1lled");
    killed.kill();

    remove_stale_temporaries_of({target}, mark);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{own, ".state.json.app.test-0ther0"}));

    // The write goes on as if nothing had looked at its file.
    ASSERT_TRUE(writing->commit(flush::no));
    EXPECT_EQ(content_of(target), "new");
    other_copy.kill();
    remove_stale_temporaries_of({target}, mark);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

// The writer's lock on a file it has just made: refused when a clean-up got there first, and held
// past the close of the writer's own descriptor until the lock itself goes.
TEST(TemporaryLock, IsRefusedForAFileACleanUpTookAndOutlivesTheWritersDescriptor) {
    temp_dir dir;
    const auto open_new = [&](const char* name) {
        return ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    };
    const auto is_named = [](const char* name) {
        return [name](std::string_view seen) { return seen == name; };
    };

    // A clean-up holds it, about to remove it.
    const int taken = open_new("taken");
    {
        lock_holder clean_up(dir / "taken");
        auto lock = temporary_lock::take(taken);
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_FALSE(*lock);
    }
    ::close(taken);
    // A clean-up has removed it already.
    const int removed = open_new("removed");
    ASSERT_EQ(::unlink((dir / "removed").c_str()), 0);
    auto refused = temporary_lock::take(removed);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_FALSE(*refused);
    ::close(removed);

    const int fd = open_new("ours");
    auto lock = temporary_lock::take(fd);
    ASSERT_TRUE(lock && *lock);
    ::close(fd);
    remove_stale_temporaries(dir.path(), is_named("ours"));
    EXPECT_TRUE(fs::exists(dir / "ours"));
    lock->reset();
    remove_stale_temporaries(dir.path(), is_named("ours"));
    EXPECT_FALSE(fs::exists(dir / "ours"));
}

} // namespace
