#include "desk/util/zip.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <zip.h>

namespace desk::util {
namespace {

// Deflate cannot expand data more than about 1032-fold, and a stored entry lies inside the
// archive, so no readable entry is longer than this many times the archive. Bounds the buffer
// reserved up front from a size the archive merely claims.
constexpr std::uint64_t max_expansion = 1032;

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
    // libzip takes an empty source for an empty archive; without an end record it is none.
    if (data.empty())
        return fail("zip: not a readable archive: empty");

    zip_archive archive;
    archive.m_data = std::move(data);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(archive.m_data.data(), archive.m_data.size(), 0, &error);
    if (!source)
        return fail_with("zip: ", &error);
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

result<bytes> zip_archive::read(std::uint64_t number) {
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

    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, number, 0),
                                                           zip_fclose);
    if (!file)
        return entry_failure(name, zip_strerror(za));

    bytes out;
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(stat.size, m_data.size() * max_expansion)));
    std::array<std::uint8_t, 64 * 1024> chunk;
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
        if (out.size() + static_cast<std::uint64_t>(n) > stat.size)
            return entry_failure(name, "longer than its recorded " + std::to_string(stat.size) +
                                           " bytes");
        out.insert(out.end(), chunk.data(), chunk.data() + n);
    }
    if (const int status = zip_fclose(file.release()); status != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, status);
        return fail_with("zip: entry \"" + std::string(name) + "\": ", &error);
    }
    return out;
}

} // namespace desk::util
