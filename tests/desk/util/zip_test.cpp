#include "desk/util/large_buffer.hpp"
#include "desk/util/lock.hpp"
#include "desk/util/zip.hpp"
#include "tests/desk/util/zip_writer.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace {

using namespace desk::util;
using desk::util::testing::file_spec;
using desk::util::testing::make_zip;

// Offset of the central-directory header of entry `name`.
std::size_t central_header(const bytes& zip, std::string_view name) {
    const std::string_view data = as_text(zip);
    for (std::size_t at = data.find("PK\1\2"); at != data.npos; at = data.find("PK\1\2", at + 1))
        if (data.substr(at + 46, name.size()) == name)
            return at;
    ADD_FAILURE() << "no central header for " << name;
    return 0;
}

void put_u32(bytes& zip, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        zip[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const bytes& zip, std::size_t at) {
    return zip[at] | zip[at + 1] << 8 | zip[at + 2] << 16 |
           static_cast<std::uint32_t>(zip[at + 3]) << 24;
}

// Central-directory field offsets.
constexpr std::size_t method_field = 10;
constexpr std::size_t crc_field = 16;
constexpr std::size_t size_field = 24;

std::string page_text() {
    std::string text;
    for (int i = 0; text.size() < 200 * 1024; ++i)
        text += "<li><a href=\"/issues/" + std::to_string(i) + "\">Issue " + std::to_string(i) +
                "</a></li>\n";
    return text;
}

std::string read_text(zip_archive& archive, std::uint64_t number) {
    const auto content = archive.read(number);
    if (!content)
        return "error: " + content.error().message;
    return std::string(as_text(*content));
}

TEST(ZipArchive, ListsEntriesInOrderAndReadsStoredAndDeflatedOnes) {
    const std::vector<file_spec> files = {
        {"desktop-bundle.json", R"({"version":"20261114-133326-2d75c96219eb"})", ZIP_CM_STORE},
        {"index.html", page_text(), ZIP_CM_DEFLATE},
        {"_next/static/empty.txt", "", ZIP_CM_DEFLATE},
        {"Splash/Å.png", "\x89PNG\r\n", ZIP_CM_STORE},
    };
    auto opened = zip_archive::open(make_zip(files));
    ASSERT_TRUE(opened) << opened.error().message;
    // Moving the archive must keep libzip's view of the buffer valid.
    zip_archive archive = std::move(*opened);

    ASSERT_EQ(archive.entries().size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(archive.entries()[i].name, files[i].name);
        EXPECT_EQ(archive.entries()[i].number, i);
        EXPECT_EQ(read_text(archive, i), files[i].content);
    }
    // Reading twice gives the same bytes: nothing is consumed.
    EXPECT_EQ(read_text(archive, 1), files[1].content);
    EXPECT_FALSE(archive.read(files.size()));

    auto other = zip_archive::open(make_zip({{"other.txt", "replaced"}}));
    ASSERT_TRUE(other);
    archive = std::move(*other);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(read_text(archive, 0), "replaced");
}

TEST(ZipArchive, EmptyArchiveOpensWithoutEntries) {
    bytes end_record(22, 0);
    std::memcpy(end_record.data(), "PK\5\6", 4);
    auto archive = zip_archive::open(end_record);
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_TRUE(archive->entries().empty());
    EXPECT_FALSE(archive->read(0));
}

TEST(ZipArchive, BytesThatAreNoReadableArchiveDoNotOpen) {
    const bytes valid = make_zip({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    const auto end = valid.size() - 22; // no archive comment: the end record is the last 22 bytes
    auto text = [](std::string_view s) { return bytes(as_bytes(s).begin(), as_bytes(s).end()); };

    bytes no_end_record(valid.begin(), valid.begin() + end);
    bytes directory_outside = valid;
    put_u32(directory_outside, end + 16, static_cast<std::uint32_t>(valid.size() + 100));
    bytes directory_garbled = valid;
    const auto directory = get_u32(valid, end + 16);
    std::fill(directory_garbled.begin() + directory, directory_garbled.begin() + end, 0x41);

    const struct {
        const char* what;
        bytes data;
    } cases[] = {
        {"empty buffer", {}},
        {"HTML error page", text("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title>"
                                 "</head><body><h1>Bad Gateway</h1></body></html>\n")},
        {"end record cut off", no_end_record},
        {"directory offset past the end", directory_outside},
        {"directory overwritten", directory_garbled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(zip_archive::open(c.data));
    }
}

// Each case damages entry "b.txt" only; its neighbours must stay readable.
TEST(ZipArchive, DamagedEntryFailsAndTheOthersStillRead) {
    const std::string beta = "beta beta beta beta beta beta beta beta";
    const struct {
        const char* what;
        zip_int32_t method;
        void (*damage)(bytes&, std::size_t header, std::string_view content);
    } cases[] = {
        {"stored content changed", ZIP_CM_STORE,
         [](bytes& zip, std::size_t, std::string_view content) {
             const auto at = as_text(zip).find(content);
             ASSERT_NE(at, std::string_view::npos);
             zip[at + 3] ^= 0x20;
         }},
        {"deflated, recorded CRC-32 wrong", ZIP_CM_DEFLATE,
         [](bytes& zip, std::size_t header, std::string_view) { zip[header + crc_field] ^= 1; }},
        {"recorded size too small", ZIP_CM_DEFLATE,
         [](bytes& zip, std::size_t header, std::string_view content) {
             put_u32(zip, header + size_field, static_cast<std::uint32_t>(content.size() - 1));
         }},
        {"recorded size too large", ZIP_CM_STORE,
         [](bytes& zip, std::size_t header, std::string_view content) {
             put_u32(zip, header + size_field, static_cast<std::uint32_t>(content.size() + 1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes zip = make_zip({{"a.txt", "alpha", c.method},
                              {"b.txt", beta, c.method},
                              {"c.txt", "gamma", c.method}});
        c.damage(zip, central_header(zip, "b.txt"), beta);
        auto archive = zip_archive::open(zip);
        ASSERT_TRUE(archive) << archive.error().message;
        EXPECT_FALSE(archive->read(1));
        EXPECT_EQ(read_text(*archive, 0), "alpha");
        EXPECT_EQ(read_text(*archive, 2), "gamma");
    }
}

TEST(ZipArchive, CrcMismatchIsReportedAsSuch) {
    bytes zip = make_zip({{"a.txt", "alpha alpha", ZIP_CM_STORE}});
    zip[as_text(zip).find("alpha alpha") + 1] ^= 0x20;
    auto archive = zip_archive::open(zip);
    ASSERT_TRUE(archive);
    const auto content = archive->read(0);
    ASSERT_FALSE(content);
    EXPECT_NE(content.error().message.find("CRC"), std::string::npos) << content.error().message;
}

// libzip itself could read bzip2 and, given the password, these encryptions: the refusal is ours.
TEST(ZipArchive, EncryptedEntriesAndOtherMethodsAreUnreadable) {
    ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1));
    const std::vector<file_spec> files = {
        {"plain.txt", "plain"},
        {"bzip2.txt", "compressed with bzip2", ZIP_CM_BZIP2},
        {"aes.txt", "encrypted with AES", ZIP_CM_DEFLATE, ZIP_EM_AES_256},
        {"pkware.txt", "encrypted the traditional way", ZIP_CM_STORE, ZIP_EM_TRAD_PKWARE},
        {"ppmd.txt", "method 98 (PPMd), patched in below", ZIP_CM_STORE},
        {"after.txt", "still readable"},
    };
    bytes zip = make_zip(files);
    zip[central_header(zip, "ppmd.txt") + method_field] = ZIP_CM_PPMD;
    auto archive = zip_archive::open(zip);
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(read_text(*archive, 0), "plain");
    for (std::uint64_t number : {1, 2, 3, 4}) {
        SCOPED_TRACE(files[number].name);
        EXPECT_FALSE(archive->read(number));
    }
    EXPECT_EQ(read_text(*archive, 5), "still readable");
}

TEST(ZipArchive, ReadsFromSeveralThreadsUnderALock) {
    std::vector<file_spec> files;
    for (int i = 0; i < 8; ++i)
        files.push_back({"file" + std::to_string(i), std::string(1000 + i, 'a' + i)});
    auto archive = zip_archive::open(make_zip(files));
    ASSERT_TRUE(archive);
    lock<zip_archive> shared(std::move(*archive));

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const int i = (t + round) % 8;
                const auto content = shared.acquire()->read(i);
                if (!content || as_text(*content) != files[i].content)
                    ++mismatches[t];
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Entries whose recorded sizes lie, or that inflate to far more than the whole archive: each
// read costs what the entry really gives, up to the limit asked for, and fails cleanly; the
// other entries still read. A buffer sized by the record would ask for 30 GiB here.
TEST(ZipArchive, EntriesThatRecordOrInflateToHugeSizesAreRefusedCheaply) {
    namespace zt = desk::util::testing;
    constexpr std::uint64_t huge = std::uint64_t{30} << 30;
    constexpr std::uint64_t limit = 200 << 20;
    auto lying = zt::raw_stored("lying.js", "tiny");
    lying.recorded_size = huge;
    auto deep = zt::raw_zeros("deep.js", huge);
    auto understated = zt::raw_zeros("understated.js", 64 << 20);
    understated.recorded_size = 1024;
    auto lying_within_limit = zt::raw_stored("within.js", "tiny");
    lying_within_limit.recorded_size = limit;
    bytes zip = zt::make_raw_zip({zt::raw_stored("before.txt", "before"), lying, deep, understated,
                                  lying_within_limit, zt::raw_stored("after.txt", "after")});
    ASSERT_GT(zip.size(), std::size_t{30} << 20);
    auto archive = zip_archive::open(std::move(zip));
    ASSERT_TRUE(archive) << archive.error().message;

    const struct {
        std::uint64_t number;
        std::uint64_t max_size;
        std::string error;
    } cases[] = {
        {1, limit,
         "zip: entry \"lying.js\": its recorded 32212254720 bytes are more than the "
         "limit of 209715200"},
        {2, limit,
         "zip: entry \"deep.js\": its recorded 32212254720 bytes are more than the "
         "limit of 209715200"},
        {3, limit, "zip: entry \"understated.js\": longer than its recorded 1024 bytes"},
        {1, std::numeric_limits<std::uint64_t>::max(), "zip: entry \"lying.js\": "},
        {4, limit, "zip: entry \"within.js\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto content = archive->read(c.number, c.max_size);
        ASSERT_FALSE(content);
        EXPECT_TRUE(content.error().message.starts_with(c.error)) << content.error().message;
        EXPECT_EQ(archive->check(c.number, c.max_size).error(), content.error());
    }
    EXPECT_EQ(read_text(*archive, 0), "before");
    EXPECT_EQ(read_text(*archive, 5), "after");
    EXPECT_TRUE(archive->check(5));
}

// An archive read from its file holds only the directory; entries come from the file on each
// read, and a file cut short under it gives failed reads, not a crash.
TEST(ZipArchive, ReadsFromAFileAndSurvivesItsTruncation) {
    const std::vector<file_spec> files = {{"index.html", page_text()},
                                          {"app.js", "console.log(1);", ZIP_CM_STORE}};
    const bytes zip = make_zip(files);
    char path[] = "/tmp/zip-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
    auto archive = zip_archive::open_file(fd);
    ::close(fd); // the archive keeps a descriptor of its own
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entries().size(), 2u);
    EXPECT_EQ(read_text(*archive, 0), files[0].content);
    EXPECT_TRUE(archive->check(1));

    ASSERT_EQ(::truncate(path, 100), 0);
    EXPECT_FALSE(archive->read(0));
    EXPECT_FALSE(archive->check(1));
    ::unlink(path);

    EXPECT_FALSE(zip_archive::open_file(-1));
}

TEST(ZipArchive, OpensOverALargeBuffer) {
    const bytes zip = make_zip({{"a.txt", "alpha"}});
    auto buffer = large_buffer::allocate(zip.size());
    ASSERT_TRUE(buffer);
    std::ranges::copy(zip, buffer->spare().begin());
    buffer->commit(zip.size());
    auto archive = zip_archive::open(std::move(*buffer));
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(read_text(*archive, 0), "alpha");
    EXPECT_FALSE(zip_archive::open(large_buffer()));
}

} // namespace
