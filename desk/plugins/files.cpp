#include "desk/plugins/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace desk::plugins {

std::string system_error_text(std::string_view what, const std::filesystem::path& path,
                              int error_number) {
    return std::string(what) + " " + path.string() + ": " +
           std::generic_category().message(error_number);
}

unique_fd::~unique_fd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

result<void> create_private_directories(const std::filesystem::path& folder) {
    struct stat info {};
    if (folder.empty() || (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
        return {};
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty())
            continue;
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        const int error_number = errno;
        // Some file systems answer for a folder that exists with another error than EEXIST.
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        errno = error_number;
        return fail(system_error_text("cannot create the folder", prefix, errno));
    }
    // A name that exists but is not a folder (or a link to one) shows up only here.
    if (::stat(folder.c_str(), &info) != 0)
        return fail(system_error_text("cannot create the folder", folder, errno));
    if (!S_ISDIR(info.st_mode))
        return fail(system_error_text("cannot create the folder", folder, ENOTDIR));
    return {};
}

result<std::optional<regular_file>> open_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file, the only kind read here.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<regular_file>();
        return fail(system_error_text("cannot open", path, errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(system_error_text("cannot read", path, errno));
    if (S_ISDIR(info.st_mode))
        return fail(system_error_text("cannot read", path, EISDIR));
    if (!S_ISREG(info.st_mode))
        return fail("cannot read " + path.string() + ": not a regular file");
    return std::optional<regular_file>(
        regular_file{std::move(fd), static_cast<std::uint64_t>(info.st_size)});
}

result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return std::optional<std::string>();
    const int fd = (*opened)->fd.get();
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(system_error_text("cannot read", path, errno));
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(content));
}

result<replacement_file> replacement_file::create(std::filesystem::path target,
                                                  std::filesystem::path temporary, mode_t mode) {
    const auto open_new = [&] {
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    };
    int fd = open_new();
    // Only what a failed or killed earlier write left, or what someone else put there; either
    // way the name is ours. unlink removes a link itself, never what it points to.
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            return fail(system_error_text("cannot remove", temporary, errno));
        fd = open_new();
    }
    if (fd < 0)
        return fail(system_error_text("cannot create", temporary, errno));
    return replacement_file(unique_fd(fd), std::move(target), std::move(temporary));
}

result<replacement_file> replacement_file::create_unique(std::filesystem::path target,
                                                         mode_t mode) {
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string pattern = (target.parent_path() / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates with O_EXCL and mode 0600.
    unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return fail(system_error_text("cannot create a temporary file for", target, errno));
    if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
        const int error_number = errno;
        ::unlink(name.data());
        return fail(system_error_text("cannot create a temporary file for", target, error_number));
    }
    return replacement_file(std::move(fd), std::move(target), std::filesystem::path(name.data()));
}

replacement_file::replacement_file(replacement_file&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_target(std::move(other.m_target))
    , m_temporary(std::move(other.m_temporary))
    , m_committed(std::exchange(other.m_committed, true)) {}

replacement_file::~replacement_file() {
    if (!m_committed) {
        m_fd = unique_fd();
        ::unlink(m_temporary.c_str());
    }
}

result<void> replacement_file::write(std::string_view bytes) {
    if (!m_fd)
        return fail("cannot write " + m_temporary.string() + ": the file is closed");
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return fail(system_error_text("cannot write", m_temporary, errno));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

result<void> replacement_file::commit(flush durability) {
    if (!m_fd)
        return fail("cannot write " + m_temporary.string() + ": the file is closed");
    if (durability == flush::to_disk && ::fsync(m_fd.get()) != 0)
        return fail(system_error_text("cannot write", m_temporary, errno));
    if (::close(m_fd.release()) != 0)
        return fail(system_error_text("cannot write", m_temporary, errno));
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return fail(system_error_text("cannot replace", m_target, errno));
    m_committed = true;
    return {};
}

namespace {

result<void> write_whole(result<replacement_file> file, std::string_view bytes, flush durability) {
    if (!file)
        return std::unexpected(file.error());
    if (auto written = file->write(bytes); !written)
        return written;
    return file->commit(durability);
}

} // namespace

result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    if (auto folder = create_private_directories(path.parent_path()); !folder)
        return folder;
    return write_whole(replacement_file::create_unique(path), bytes, flush::to_disk);
}

result<void> write_file_atomically(const std::filesystem::path& path,
                                   const std::filesystem::path& temporary, std::string_view bytes,
                                   flush durability) {
    if (auto folder = create_private_directories(path.parent_path()); !folder)
        return folder;
    return write_whole(replacement_file::create(path, temporary), bytes, durability);
}

} // namespace desk::plugins
