#include "desk/util/zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <zip.h>

namespace desk::util {
namespace {

// The first room given to an entry's bytes when it records more than this: from here the buffer
// doubles as bytes arrive, so a recorded size that lies costs nothing.
constexpr std::uint64_t first_room = 1 << 20;

std::unexpected<error> fail_with(std::string what, zip_error_t* error) {
    what += zip_error_strerror(error);
    zip_error_fini(error);
    return fail(std::move(what));
}

std::unexpected<error> entry_failure(std::string_view name, std::string_view what) {
    return fail("zip: entry \"" + std::string(name) + "\": " + std::string(what));
}

} // namespace

void zip_archive::archive_closer::operator()(::zip* archive) const {
    zip_discard(archive);
}

zip_archive::zip_archive(zip_archive&& other) noexcept = default;

zip_archive& zip_archive::operator=(zip_archive&& other) noexcept {
    if (this != &other) {
        // The old archive reads the old buffer, so it goes first.
        m_archive = std::move(other.m_archive);
        m_data = std::move(other.m_data);
        m_entries = std::move(other.m_entries);
    }
    return *this;
}

zip_archive::~zip_archive() = default;

result<zip_archive> zip_archive::open(bytes data) {
    return open_buffer(std::move(data));
}

result<zip_archive> zip_archive::open(large_buffer data) {
    return open_buffer(std::move(data));
}

template <class Data>
result<zip_archive> zip_archive::open_buffer(Data data) {
    // libzip takes an empty source for an empty archive; without an end record it is none.
    if (data.size() == 0)
        return fail("zip: not a readable archive: empty");

    zip_archive archive;
    // Moving the buffer into the variant keeps its bytes where they are.
    const std::uint8_t* start = data.data();
    const std::size_t size = data.size();
    archive.m_data = std::move(data);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(start, size, 0, &error);
    if (!source)
        return fail_with("zip: ", &error);
    zip_error_fini(&error);
    return open_source(std::move(archive), source);
}

result<zip_archive> zip_archive::open_file(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return fail(std::string("zip: ") + std::strerror(errno));
    FILE* file = ::fdopen(own, "rb");
    if (!file) {
        const int code = errno;
        ::close(own);
        return fail(std::string("zip: ") + std::strerror(code));
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        return fail_with("zip: ", &error);
    }
    zip_error_fini(&error);
    return open_source(zip_archive(), source);
}

result<zip_archive> zip_archive::open_source(zip_archive archive, ::zip_source* source) {
    zip_error_t error;
    zip_error_init(&error);
    archive.m_archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive.m_archive) {
        zip_source_free(source);
        return fail_with("zip: not a readable archive: ", &error);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.m_archive.get(), 0);
    if (count < 0)
        return fail("zip: cannot count the entries");
    archive.m_entries.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto number = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.m_archive.get(), number, ZIP_FL_ENC_GUESS);
        if (!name)
            return fail("zip: entry " + std::to_string(i) +
                        " has no readable name: " + zip_strerror(archive.m_archive.get()));
        archive.m_entries.push_back({name, number});
    }
    return archive;
}

template <class OnPiece>
result<void> zip_archive::read_entry(std::uint64_t number, std::uint64_t max_size,
                                     OnPiece on_piece) {
    ::zip* za = m_archive.get();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, number, 0, &stat) != 0)
        return fail("zip: entry " + std::to_string(number) + ": " + zip_strerror(za));
    const std::string_view name = stat.name ? stat.name : "";
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return entry_failure(name, "encrypted");
    if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
        return entry_failure(name, "compression method " + std::to_string(stat.comp_method) +
                                       " is neither stored nor deflated");
    if (!(stat.valid & ZIP_STAT_SIZE))
        return entry_failure(name, "no recorded size");
    if (stat.size > max_size)
        return entry_failure(name, "its recorded " + std::to_string(stat.size) +
                                       " bytes are more than the limit of " +
                                       std::to_string(max_size));

    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, number, 0),
                                                           zip_fclose);
    if (!file)
        return entry_failure(name, zip_strerror(za));

    std::array<std::uint8_t, 64 * 1024> chunk;
    std::uint64_t received = 0;
    // libzip compares CRC-32 and length with the directory when a read reaches the end, so the
    // loop must run until a read returns 0, not stop after `stat.size` bytes.
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
        if (n < 0)
            return entry_failure(name, zip_file_strerror(file.get()));
        if (n == 0)
            break;
        // Stop a stream that inflates beyond its recorded size before it fills memory; libzip
        // would refuse it at the end anyway.
        if (received + static_cast<std::uint64_t>(n) > stat.size)
            return entry_failure(name, "longer than its recorded " + std::to_string(stat.size) +
                                           " bytes");
        received += static_cast<std::uint64_t>(n);
        on_piece(byte_view(chunk.data(), static_cast<std::size_t>(n)), stat.size);
    }
    if (const int status = zip_fclose(file.release()); status != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, status);
        return fail_with("zip: entry \"" + std::string(name) + "\": ", &error);
    }
    return {};
}

result<bytes> zip_archive::read(std::uint64_t number, std::uint64_t max_size) {
    bytes out;
    try {
        auto read = read_entry(number, max_size, [&](byte_view piece, std::uint64_t recorded) {
            if (out.capacity() - out.size() < piece.size()) {
                // The recorded size when it is small, else room that doubles with what arrived;
                // never more than the recorded size, which the bytes cannot pass.
                const std::uint64_t wanted =
                    recorded <= first_room
                        ? recorded
                        : std::min<std::uint64_t>(
                              recorded, std::max<std::uint64_t>({first_room, 2 * out.capacity(),
                                                                 out.size() + piece.size()}));
                out.reserve(static_cast<std::size_t>(wanted));
            }
            out.insert(out.end(), piece.begin(), piece.end());
        });
        if (!read)
            return std::unexpected(std::move(read.error()));
    } catch (const std::bad_alloc&) {
        return fail("zip: entry " + std::to_string(number) + ": no memory for its " +
                    std::to_string(out.size()) + " bytes and more");
    }
    return out;
}

result<void> zip_archive::check(std::uint64_t number, std::uint64_t max_size) {
    return read_entry(number, max_size, [](byte_view, std::uint64_t) {});
}

} // namespace desk::util
