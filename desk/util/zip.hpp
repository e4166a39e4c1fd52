#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip; // libzip's archive (zip_t)

namespace desk::util {

// A zip archive read from a byte buffer held in memory, over libzip. The archive owns the buffer
// and libzip reads it in place, so the bytes are held once.
//
// Only stored and deflated entries without encryption are readable; every other entry gives an
// error. Each read checks the entry's CRC-32 and recorded size.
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

    zip_archive(zip_archive&& other) noexcept;
    zip_archive& operator=(zip_archive&& other) noexcept;
    ~zip_archive();

    // Every entry in central-directory order.
    [[nodiscard]] const std::vector<entry>& entries() const noexcept { return m_entries; }

    // The whole uncompressed content of entry `number`.
    [[nodiscard]] result<bytes> read(std::uint64_t number);

private:
    struct archive_closer {
        void operator()(::zip* archive) const;
    };

    zip_archive() = default;

    // libzip reads from m_data in place: m_archive must never outlive it.
    bytes m_data;
    std::unique_ptr<::zip, archive_closer> m_archive;
    std::vector<entry> m_entries;
};

} // namespace desk::util
