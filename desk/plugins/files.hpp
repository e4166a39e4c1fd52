#pragma once

// File helpers for the program's own state files (preferences, window state, autostart entries,
// downloaded bundles), which live in folders of the user's where anything may have been put in
// their place: a FIFO that would block a read for ever, a symbolic link that a write would
// follow into another file. Readers take only regular files and never block on opening; writers
// create their temporary file anew, never through a link, and rename it into place; folders
// they create are private (0700).
//
// A writer holds an exclusive advisory lock (flock) on its temporary file from the moment it
// creates it until the file is renamed into place or removed, and the kernel drops that lock when
// the writer's process ends, however it ends. A temporary file that nobody holds is thus one that
// a killed or failed write left behind; remove_stale_temporaries removes only such files, so a
// clean-up never takes the file of a write still under way in another copy of the program.
//
// The lock alone does not tell our files from other programs': most writers take none (rsync,
// GLib, editors). So the program's temporary files in folders it shares with them carry a mark
// in their names (temporary_mark), and a clean-up removes only names of exactly that form.

#include "desk/util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace desk::plugins {

// "<what> <path>: <system message>", the shape of every file error of the plug-ins.
[[nodiscard]] std::string system_error_text(std::string_view what,
                                            const std::filesystem::path& path, int error_number);

// A file descriptor that closes itself.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd)
        : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~unique_fd();

    [[nodiscard]] int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives up ownership, for a caller that closes the descriptor itself to learn the outcome.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// Creates `folder` and every missing parent, each with mode 0700 (before the umask); folders that
// exist are left as they are. Fails when a component is not a folder or cannot be created.
[[nodiscard]] result<void> create_private_directories(const std::filesystem::path& folder);

// A regular file opened for reading, and its size when it was opened.
struct regular_file {
    unique_fd fd;
    std::uint64_t size = 0;
};

// Opens `path` for reading, following symbolic links, without blocking: a FIFO or a device
// planted at the name is refused ("cannot read <path>: not a regular file"), never waited on, and
// so is a folder. Nothing when nothing is there.
[[nodiscard]] result<std::optional<regular_file>>
open_regular_file(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist; refuses what open_regular_file refuses.
[[nodiscard]] result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// A writer's lock on its temporary file. It holds a descriptor of its own (flock belongs to the
// open file, which duplicates share), so the writer may close its descriptor to learn the outcome
// of its writes and still hold the lock while it renames the file. Released when destroyed.
class temporary_lock {
public:
    temporary_lock() = default;
    // Locks the file open as `fd`, which its caller created a moment ago. None when a clean-up in
    // another process found the file unlocked in that moment and removed it, or is removing it:
    // the caller creates another. On a file system without flock the file stays unlocked, and no
    // clean-up removes it either.
    [[nodiscard]] static result<std::optional<temporary_lock>> take(int fd);

private:
    explicit temporary_lock(unique_fd fd)
        : m_fd(std::move(fd)) {}

    unique_fd m_fd;
};

// A temporary file just created, open for writing, and locked by its writer.
struct new_temporary {
    unique_fd fd;
    std::filesystem::path path;
    temporary_lock lock;
};

// Creates the file `path` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with `access` and `mode`
// and locks it. Whatever is at that name already (a file left by an interrupted write, a symbolic
// link) is removed first, not written through: the link itself goes, its target is never touched.
[[nodiscard]] result<new_temporary> create_temporary(const std::filesystem::path& path, int access,
                                                     mode_t mode);

// Creates, in `folder`, a file named `prefix` followed by six characters that make the name new
// (mkostemp: exclusive, mode 0600, open for reading and writing) and locks it.
[[nodiscard]] result<new_temporary> create_unique_temporary(const std::filesystem::path& folder,
                                                            std::string_view prefix);

// Whether `name` is one that create_unique_temporary gives with `prefix`: the prefix and six
// letters or digits, nothing more.
[[nodiscard]] bool is_unique_temporary_name(std::string_view name, std::string_view prefix);

// What the names of the program's own temporary files carry, so that a clean-up in a folder the
// program shares with others (the user's configuration, applications and autostart folders, the
// program's own folder) takes only files that this program made: the application identifier, a
// reverse-DNS name of the application's own that no other program writes into its temporary
// names. Given where a plug-in is made, from the configuration's identifier.
class temporary_mark {
public:
    explicit temporary_mark(std::string identifier)
        : m_text(std::move(identifier)) {}

    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The prefix of the temporary files that replacement_file::create_unique (and so
// write_file_atomically) makes for `target`: ".<file name>.<mark>-", followed by six letters or
// digits. The "-" before them keeps the form apart from the ".<name>.XXXXXX" of rsync and
// mkstemp and the "<name>.XXXXXX" of GLib, whatever the mark: their names end in "." and six
// characters, ours never do.
[[nodiscard]] std::string unique_temporary_prefix(const std::filesystem::path& target,
                                                  const temporary_mark& mark);

// Removes from `folder` what killed or failed writes left there: the entries whose name
// `is_temporary` accepts and that no writer holds. A regular file is removed only while this
// call holds its lock, so never one that a running writer is still writing; a symbolic link is
// removed as a link, never followed (no writer makes one); anything else (a folder, a FIFO) is
// left alone, and so is everything when the folder cannot be read. One scan of the folder; every
// failure is ignored: a file left now goes at a later clean-up.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view name)>& is_temporary);

// The same for the temporary files that write_file_atomically(target, mark, bytes) makes for each
// of `targets`; one scan per folder. Names of any other form stay, also those that differ only in
// the mark or lack it.
void remove_stale_temporaries_of(std::initializer_list<std::filesystem::path> targets,
                                 const temporary_mark& mark);

// Whether a file replacement flushes the new content to disk before renaming it into place.
enum class flush { to_disk, no };

// A new file that takes the place of `target` once it is whole: written at a temporary name in
// the same folder, then renamed over `target`, so a reader (or a crash) sees the old content or
// the new, never a part. The temporary file is created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW), never opened through a link or shared with another writer, locked until it is
// renamed or removed (see temporary_lock), and removed again unless commit() published it. Meant
// for whole files as well as content that arrives in parts (a download). The folder must exist;
// see create_private_directories.
class replacement_file {
public:
    // At a fixed temporary name (such as "<name>.part"), replacing what is there (see
    // create_temporary).
    [[nodiscard]] static result<replacement_file>
    create(std::filesystem::path target, std::filesystem::path temporary, mode_t mode = 0600);
    // At a unique hidden name beside the target that carries `mark` (unique_temporary_prefix and
    // six characters): two writers never share a temporary file, and desktop tools that scan the
    // folder skip dot files.
    [[nodiscard]] static result<replacement_file>
    create_unique(std::filesystem::path target, const temporary_mark& mark, mode_t mode = 0600);

    replacement_file(replacement_file&& other) noexcept;
    replacement_file& operator=(replacement_file&&) noexcept = delete;
    ~replacement_file();

    [[nodiscard]] result<void> write(std::string_view bytes);
    // Closes the temporary file (flushed first when asked) and renames it over the target. A
    // failed close counts as a failed write: some file systems report a lost write only there.
    [[nodiscard]] result<void> commit(flush durability);

    [[nodiscard]] const std::filesystem::path& temporary() const { return m_temporary; }

private:
    replacement_file(new_temporary file, std::filesystem::path target)
        : m_fd(std::move(file.fd))
        , m_target(std::move(target))
        , m_temporary(std::move(file.path))
        , m_lock(std::move(file.lock)) {}

    unique_fd m_fd;
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    // Held until the file has been renamed or removed; commit() closes m_fd before it renames.
    temporary_lock m_lock;
    bool m_committed = false;
};

// Replaces the file's content all at once through a replacement_file at a unique name that
// carries `mark`, flushed to disk. The folder and its parents are created first (private). The
// new file has mode 0600.
[[nodiscard]] result<void> write_file_atomically(const std::filesystem::path& path,
                                                 const temporary_mark& mark,
                                                 std::string_view bytes);

// The same through a replacement_file at the fixed name `temporary`, flushed as asked.
[[nodiscard]] result<void> write_file_atomically(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes, flush durability);

} // namespace desk::plugins
