#include "desk/plugins/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace desk::plugins {

namespace {

// Closes the descriptor when the scope ends; the temporary file is removed too unless the
// rename that publishes it went through.
class temporary_file {
public:
    temporary_file(int fd, std::string path)
        : m_fd(fd)
        , m_path(std::move(path)) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_published) {
            ::unlink(m_path.c_str());
        }
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    // close() reports write-back errors that an ignored close in the destructor would hide.
    [[nodiscard]] bool close() {
        int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }
    void published() { m_published = true; }

private:
    int m_fd;
    std::string m_path;
    bool m_published = false;
};

} // namespace

std::string system_error_text(std::string_view what, const std::filesystem::path& path,
                              int error_number) {
    return std::string(what) + " " + path.string() + ": " +
           std::generic_category().message(error_number);
}

result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(system_error_text("cannot open", path, errno));
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error_number = errno;
            ::close(fd);
            return fail(system_error_text("cannot read", path, error_number));
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    auto folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            return fail(system_error_text("cannot create the folder", folder, error.value()));
        }
    }
    // A unique hidden name beside the target: two writers never share a temporary file, and
    // desktop tools that scan the folder skip dot files.
    std::string hidden = ".";
    hidden += path.filename().string();
    hidden += ".XXXXXX";
    std::string pattern = (folder / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(system_error_text("cannot create a temporary file for", path, errno));
    }
    temporary_file temporary(fd, name.data());
    while (!bytes.empty()) {
        ssize_t written = ::write(temporary.fd(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return fail(system_error_text("cannot write", temporary.path(), errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(temporary.fd()) != 0 || !temporary.close()) {
        return fail(system_error_text("cannot write", temporary.path(), errno));
    }
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        return fail(system_error_text("cannot replace", path, errno));
    }
    temporary.published();
    return {};
}

} // namespace desk::plugins
