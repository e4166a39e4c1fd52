#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"
#include "desk/util/large_buffer.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct zip;        // libzip's archive (zip_t)
struct zip_source; // libzip's source of archive bytes (zip_source_t)

namespace desk::util {

// A zip archive over libzip, read from a byte buffer held in memory or from a file. The archive
// owns its buffer and libzip reads it in place, so the bytes are held once.
//
// Only stored and deflated entries without encryption are readable; every other entry gives an
// error. Each read checks the entry's CRC-32 and recorded size. An entry's memory follows the
// bytes that really come out of it, never the size the archive merely records: an entry that
// records 30 GiB but holds a few bytes costs a few bytes, and one that inflates beyond its
// recorded size is stopped there.
//
// Threads: open() and entries() are thread-safe (the entry list is fixed when the archive is
// opened). read() changes libzip's state: concurrent reads of one archive must be serialised by
// the caller, e.g. with desk::util::lock<zip_archive>; reading from several threads one after
// another is fine.
class zip_archive {
public:
    struct entry {
        // The name as stored, as UTF-8: names flagged as UTF-8 or valid UTF-8 byte for byte, any
        // other name read as CP437 (the zip format's default code page).
        std::string name;
        // The number read() takes. Two entries of one name (allowed by the format) each keep
        // their own number.
        std::uint64_t number;
    };

    // Fails when `data` is not a zip archive libzip can read: no end-of-central-directory record
    // (an empty buffer included) or a central directory that does not parse.
    [[nodiscard]] static result<zip_archive> open(bytes data);
    [[nodiscard]] static result<zip_archive> open(large_buffer data);
    // Reads the archive from the regular file open for reading as `fd`, which stays the caller's:
    // the archive keeps a descriptor of its own and reads each entry from the file when asked,
    // so only the central directory is held in memory. A file that changes while the archive is
    // open gives failed reads, not wrong bytes (each read checks its CRC-32).
    [[nodiscard]] static result<zip_archive> open_file(int fd);

    zip_archive(zip_archive&& other) noexcept;
    zip_archive& operator=(zip_archive&& other) noexcept;
    ~zip_archive();

    // Every entry in central-directory order.
    [[nodiscard]] const std::vector<entry>& entries() const noexcept { return m_entries; }

    // The whole uncompressed content of entry `number`. An entry whose recorded size is above
    // `max_size` is refused before anything is inflated. The buffer grows with the bytes that
    // arrive (to at most twice their number, never beyond the recorded size); running out of
    // memory is an error, not an exception.
    [[nodiscard]] result<bytes>
    read(std::uint64_t number, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

    // Reads entry `number` to its end and checks it as read() does, keeping none of its bytes.
    [[nodiscard]] result<void>
    check(std::uint64_t number, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

private:
    struct archive_closer {
        void operator()(::zip* archive) const;
    };

    zip_archive() = default;

    template <class Data>
    [[nodiscard]] static result<zip_archive> open_buffer(Data data);
    [[nodiscard]] static result<zip_archive> open_source(zip_archive archive, ::zip_source* source);

    // Passes the entry's bytes, as they come out, to on_piece(piece, recorded size).
    template <class OnPiece>
    [[nodiscard]] result<void> read_entry(std::uint64_t number, std::uint64_t max_size,
                                          OnPiece on_piece);

    // libzip reads from m_data in place: m_archive must never outlive it. Empty for an archive
    // read from a file (libzip then holds its own descriptor).
    std::variant<std::monostate, bytes, large_buffer> m_data;
    std::unique_ptr<::zip, archive_closer> m_archive;
    std::vector<entry> m_entries;
};

} // namespace desk::util
