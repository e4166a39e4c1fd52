#include "desk/plugins/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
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

result<std::optional<temporary_lock>> temporary_lock::take(int fd) {
    // A descriptor of the lock's own, on the same open file: the lock lasts until both are closed.
    unique_fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own)
        return fail(std::string("cannot lock a temporary file: ") +
                    std::generic_category().message(errno));
    if (::flock(own.get(), LOCK_EX | LOCK_NB) != 0) {
        // Held already: a clean-up found the file before the lock and is removing it.
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        // No locks on this file system: no clean-up can lock the file either, so none removes it.
        return std::optional<temporary_lock>(temporary_lock(std::move(own)));
    }
    struct stat info {};
    if (::fstat(own.get(), &info) != 0)
        return fail(std::string("cannot lock a temporary file: ") +
                    std::generic_category().message(errno));
    // Removed by a clean-up between its creation and the lock.
    if (info.st_nlink == 0)
        return std::nullopt;
    return std::optional<temporary_lock>(temporary_lock(std::move(own)));
}

namespace {

// A clean-up can take a new file only in the moment between its creation and its lock, so the
// second attempt all but always holds; the bound only keeps a pathological race from spinning.
constexpr int create_attempts = 4;

// A new file as its maker leaves it: open, at its path, not locked yet.
struct made_file {
    unique_fd fd;
    std::filesystem::path path;
};

// Makes new files with `make` until one is still there once locked.
template <class Make>
result<new_temporary> make_locked(const std::filesystem::path& what, Make make) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        result<made_file> made = make();
        if (!made)
            return std::unexpected(made.error());
        auto lock = temporary_lock::take(made->fd.get());
        if (!lock) {
            ::unlink(made->path.c_str());
            return std::unexpected(lock.error());
        }
        if (*lock)
            return new_temporary{std::move(made->fd), std::move(made->path), std::move(**lock)};
    }
    return fail("cannot create " + what.string() + ": it was removed as soon as it was made");
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the entry `name` of the open folder `dir` when it is a symbolic link, or a regular file
// that this call can lock (that no writer holds).
void remove_if_stale(int dir, const char* name) {
    struct stat seen {};
    if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISLNK(seen.st_mode)) {
        ::unlinkat(dir, name, 0); // the link itself; what it points to is never touched
        return;
    }
    if (!S_ISREG(seen.st_mode))
        return;
    // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put at the name since the look above is neither
    // followed nor waited on, and fails the comparison below.
    unique_fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(seen, opened))
        return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return; // a writer holds it, or this file system has no locks
    // Removed under the lock, and only while the name is still the locked file: a writer that
    // made it a moment ago and locks it now finds it gone and makes another (temporary_lock).
    struct stat now {};
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened))
        ::unlinkat(dir, name, 0);
}

} // namespace

result<new_temporary> create_temporary(const std::filesystem::path& path, int access, mode_t mode) {
    return make_locked(path, [&]() -> result<made_file> {
        const auto open_new = [&] {
            return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        };
        int fd = open_new();
        // Only what a failed or killed earlier write left, or what someone else put there; either
        // way the name is ours. unlink removes a link itself, never what it points to.
        if (fd < 0 && errno == EEXIST) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return fail(system_error_text("cannot remove", path, errno));
            fd = open_new();
        }
        if (fd < 0)
            return fail(system_error_text("cannot create", path, errno));
        return made_file{unique_fd(fd), path};
    });
}

result<new_temporary> create_unique_temporary(const std::filesystem::path& folder,
                                              std::string_view prefix) {
    const std::filesystem::path pattern = folder / (std::string(prefix) + "XXXXXX");
    return make_locked(pattern, [&]() -> result<made_file> {
        std::string name = pattern.string();
        // mkostemp creates with O_EXCL and mode 0600.
        unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd)
            return fail(system_error_text("cannot create a temporary file in", folder, errno));
        return made_file{std::move(fd), std::move(name)};
    });
}

bool is_unique_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::string unique_temporary_prefix(const std::filesystem::path& target,
                                    const temporary_mark& mark) {
    // Appended, not "." + name: GCC 12 warns (-Wrestrict) about the insert that form inlines.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += '.';
    prefix += mark.text();
    prefix += '-';
    return prefix;
}

void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view name)>& is_temporary) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    // Names first, removals after: the listing is not changed while it is read.
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_temporary(entry->d_name))
            found.emplace_back(entry->d_name);
    }
    for (const auto& name : found)
        remove_if_stale(::dirfd(listing), name.c_str());
    ::closedir(listing);
}

void remove_stale_temporaries_of(std::initializer_list<std::filesystem::path> targets,
                                 const temporary_mark& mark) {
    std::map<std::filesystem::path, std::vector<std::string>> prefixes;
    for (const auto& target : targets)
        prefixes[target.parent_path()].push_back(unique_temporary_prefix(target, mark));
    for (const auto& [folder, of_folder] : prefixes) {
        remove_stale_temporaries(folder, [&](std::string_view name) {
            return std::ranges::any_of(of_folder, [&](const std::string& prefix) {
                return is_unique_temporary_name(name, prefix);
            });
        });
    }
}

result<replacement_file> replacement_file::create(std::filesystem::path target,
                                                  std::filesystem::path temporary, mode_t mode) {
    auto file = create_temporary(temporary, O_WRONLY, mode);
    if (!file)
        return std::unexpected(file.error());
    return replacement_file(std::move(*file), std::move(target));
}

result<replacement_file> replacement_file::create_unique(std::filesystem::path target,
                                                         const temporary_mark& mark, mode_t mode) {
    auto file =
        create_unique_temporary(target.parent_path(), unique_temporary_prefix(target, mark));
    if (!file)
        return std::unexpected(file.error());
    if (mode != 0600 && ::fchmod(file->fd.get(), mode) != 0) {
        const int error_number = errno;
        ::unlink(file->path.c_str());
        return fail(system_error_text("cannot create a temporary file for", target, error_number));
    }
    return replacement_file(std::move(*file), std::move(target));
}

replacement_file::replacement_file(replacement_file&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_target(std::move(other.m_target))
    , m_temporary(std::move(other.m_temporary))
    , m_lock(std::move(other.m_lock))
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

result<void> write_file_atomically(const std::filesystem::path& path, const temporary_mark& mark,
                                   std::string_view bytes) {
    if (auto folder = create_private_directories(path.parent_path()); !folder)
        return folder;
    return write_whole(replacement_file::create_unique(path, mark), bytes, flush::to_disk);
}

result<void> write_file_atomically(const std::filesystem::path& path,
                                   const std::filesystem::path& temporary, std::string_view bytes,
                                   flush durability) {
    if (auto folder = create_private_directories(path.parent_path()); !folder)
        return folder;
    return write_whole(replacement_file::create(path, temporary), bytes, durability);
}

} // namespace desk::plugins
