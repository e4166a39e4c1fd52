#pragma once

#include "desk/util/bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace desk::util::testing {

struct file_spec {
    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    zip_uint16_t encryption = ZIP_EM_NONE;
};

// Writes an archive into memory with libzip's writer.
inline bytes make_zip(const std::vector<file_spec>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& file : files) {
        zip_source_t* content =
            zip_source_buffer(archive, file.content.data(), file.content.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive, file.name.c_str(), content, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(archive);
        EXPECT_EQ(zip_set_file_compression(archive, index, file.method, 0), 0);
        if (file.encryption != ZIP_EM_NONE) {
            EXPECT_EQ(zip_file_set_encryption(archive, index, file.encryption, "secret"), 0);
        }
    }
    EXPECT_EQ(zip_close(archive), 0);

    zip_stat_t stat;
    EXPECT_EQ(zip_source_stat(buffer, &stat), 0);
    bytes out(stat.size);
    EXPECT_EQ(zip_source_open(buffer), 0);
    EXPECT_EQ(zip_source_read(buffer, out.data(), out.size()),
              static_cast<zip_int64_t>(out.size()));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

// One entry of an archive written byte by byte, for archives libzip's writer will not make: a
// recorded size that lies, or a deflated stream made elsewhere.
struct raw_entry {
    std::string name;
    std::uint16_t method = ZIP_CM_STORE;
    bytes stored;                // as it lies in the archive
    std::uint32_t crc = 0;       // the CRC-32 the archive records
    std::uint64_t recorded_size; // the uncompressed size the archive records
};

inline raw_entry raw_stored(std::string name, std::string_view content) {
    const auto view = as_bytes(content);
    return {std::move(name), ZIP_CM_STORE, bytes(view.begin(), view.end()),
            static_cast<std::uint32_t>(::crc32(0, view.data(), static_cast<uInt>(view.size()))),
            content.size()};
}

// A deflated entry of `size` zero bytes, recording that size, made without ever holding them:
// one MiB of zeros is deflated once with a full flush (which makes the piece stand alone) and the
// piece repeated. Deflate's best ratio, about 1:1030, makes 30 GiB about 30 MiB.
inline raw_entry raw_zeros(std::string name, std::uint64_t size) {
    constexpr std::size_t piece_size = 1 << 20;
    EXPECT_EQ(size % piece_size, 0u);
    const bytes zeros(piece_size, 0);
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    bytes piece(deflateBound(&stream, piece_size) + 16);
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = piece_size;
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    piece.resize(piece.size() - stream.avail_out);
    deflateEnd(&stream);

    raw_entry entry{std::move(name), ZIP_CM_DEFLATE, {}, 0, size};
    const auto pieces = size / piece_size;
    entry.stored.resize(piece.size() * pieces + 2);
    for (std::uint64_t n = 0; n < pieces; ++n)
        std::copy(piece.begin(), piece.end(), entry.stored.begin() + n * piece.size());
    entry.stored.resize(piece.size() * pieces);
    // The CRC of n pieces by doubling: log2(n) combinations rather than n.
    uLong crc = 0;
    uLong run_crc = ::crc32(0, zeros.data(), piece_size);
    z_off64_t run_size = piece_size;
    for (std::uint64_t n = pieces; n > 0; n >>= 1) {
        if (n & 1)
            crc = crc32_combine64(crc, run_crc, run_size);
        run_crc = crc32_combine64(run_crc, run_crc, run_size);
        run_size *= 2;
    }
    // The final block: fixed Huffman codes, empty, end of block.
    entry.stored.insert(entry.stored.end(), {0x03, 0x00});
    entry.crc = static_cast<std::uint32_t>(crc);
    return entry;
}

// Writes the entries into an archive, every size in its ZIP64 form, so that any recorded size
// fits.
inline bytes make_raw_zip(const std::vector<raw_entry>& entries) {
    bytes out;
    const auto put = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto put_name = [&](const std::string& name) {
        out.insert(out.end(), name.begin(), name.end());
    };
    // The ZIP64 extra field: the uncompressed size, then the stored size.
    const auto put_sizes = [&](const raw_entry& e) {
        put(0x0001, 2);
        put(16, 2);
        put(e.recorded_size, 8);
        put(e.stored.size(), 8);
    };
    std::size_t total = 22;
    for (const auto& e : entries)
        total += e.stored.size() + 2 * (e.name.size() + 100);
    out.reserve(total);
    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(out.size());
        put(0x04034b50, 4);
        put(45, 2); // version needed: ZIP64
        put(0, 2);  // flags
        put(e.method, 2);
        put(0, 4); // time and date
        put(e.crc, 4);
        put(0xffffffff, 4);
        put(0xffffffff, 4);
        put(e.name.size(), 2);
        put(20, 2);
        put_name(e.name);
        put_sizes(e);
        out.insert(out.end(), e.stored.begin(), e.stored.end());
    }
    const std::uint64_t directory = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        put(0x02014b50, 4);
        put(45, 2); // made by
        put(45, 2); // needed
        put(0, 2);
        put(e.method, 2);
        put(0, 4);
        put(e.crc, 4);
        put(0xffffffff, 4);
        put(0xffffffff, 4);
        put(e.name.size(), 2);
        put(20, 2); // extra
        put(0, 2);  // comment
        put(0, 2);  // disk
        put(0, 2);  // internal attributes
        put(0, 4);  // external attributes
        put(offsets[i], 4);
        put_name(e.name);
        put_sizes(e);
    }
    const std::uint64_t directory_size = out.size() - directory;
    put(0x06054b50, 4);
    put(0, 2);
    put(0, 2);
    put(entries.size(), 2);
    put(entries.size(), 2);
    put(directory_size, 4);
    put(directory, 4);
    put(0, 2);
    return out;
}

} // namespace desk::util::testing
