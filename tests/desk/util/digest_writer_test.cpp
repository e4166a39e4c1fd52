#include "desk/util/crypto.hpp"
#include "desk/util/digest_writer.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using namespace desk::util;

// A new empty file open for reading and writing, unlinked already.
int scratch_file() {
    char path[] = "/tmp/digest-writer-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    return fd;
}

TEST(DigestWriter, DigestsTheStoredBytesInOrder) {
    const int fd = scratch_file();
    ASSERT_GE(fd, 0);
    sha256_hasher hasher;
    auto writer = digest_writer::start(fd, [&](byte_view piece) { hasher.update(piece); });
    ASSERT_TRUE(writer) << writer.error().message;

    // Pieces of every size, more than one read-back part in all.
    bytes all;
    for (std::size_t size = 1; all.size() < (3 << 20); size = size * 7 % 300'001 + 1) {
        const bytes piece = random_bytes(size);
        all.insert(all.end(), piece.begin(), piece.end());
        ASSERT_TRUE((*writer)->write(piece));
    }
    const auto written = (*writer)->finish();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, all.size());
    EXPECT_EQ(hasher.finish(), sha256(all));

    bytes stored(all.size());
    EXPECT_EQ(::pread((*writer)->fd(), stored.data(), stored.size(), 0),
              static_cast<ssize_t>(stored.size()));
    EXPECT_EQ(stored, all);
    const int released = (*writer)->release();
    EXPECT_EQ(released, fd);
    writer->reset();
    EXPECT_EQ(::close(released), 0) << "the writer left the released descriptor open";
}

TEST(DigestWriter, AFileCutShortUnderItIsAnErrorAndAnUnfinishedWriterJustStops) {
    const int fd = scratch_file();
    ASSERT_GE(fd, 0);
    // The digest holds the reader at its first part until the file has been cut short.
    std::promise<void> cut;
    std::shared_future<void> cut_done = cut.get_future().share();
    std::uint64_t digested = 0;
    auto writer = digest_writer::start(fd, [&](byte_view piece) {
        cut_done.wait();
        digested += piece.size();
    });
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write(bytes(4 << 20, 'x')));
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    cut.set_value();
    const auto written = (*writer)->finish();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "the file became shorter while it was written");
    EXPECT_LE(digested, std::uint64_t{1} << 20);

    auto abandoned = digest_writer::start(scratch_file(), [](byte_view) {});
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE((*abandoned)->write(bytes(1000, 'y')));
    abandoned->reset(); // stops its thread and closes the file
}

} // namespace
