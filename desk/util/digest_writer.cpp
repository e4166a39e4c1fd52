#include "desk/util/digest_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace desk::util {

namespace {

// Read back in parts of this size: large enough that the digest runs on long stretches, small
// enough to stay in the cache between the read and the digest.
constexpr std::size_t read_part = 1 << 20;

std::unexpected<error> io_failure(int code) {
    return fail(std::error_code(code, std::generic_category()).message());
}

} // namespace

result<std::shared_ptr<digest_writer>> digest_writer::start(int fd, consumer digest) {
    std::shared_ptr<digest_writer> writer;
    try {
        writer = std::make_shared<digest_writer>(private_tag{}, fd, std::move(digest));
        writer->m_reader = std::thread([w = writer.get()] { w->read_back(); });
    } catch (const std::exception& e) {
        if (!writer)
            ::close(fd);
        return fail(std::string("cannot start the thread that checks the file: ") + e.what());
    }
    return writer;
}

digest_writer::digest_writer(private_tag, int fd, consumer digest)
    : m_fd(fd)
    , m_digest(std::move(digest)) {}

digest_writer::~digest_writer() {
    stop_reader();
    if (m_fd >= 0)
        ::close(m_fd);
}

void digest_writer::stop_reader() {
    if (!m_reader.joinable())
        return;
    m_cancelled.store(true);
    m_written.fetch_or(ended, std::memory_order_release);
    m_written.notify_one();
    m_reader.join();
}

result<void> digest_writer::write(byte_view piece) {
    const std::uint64_t before = m_written.load(std::memory_order_relaxed) & ~ended;
    for (std::size_t done = 0; done < piece.size();) {
        const ssize_t n = ::write(m_fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return io_failure(errno);
        done += static_cast<std::size_t>(n);
    }
    m_written.store(before + piece.size(), std::memory_order_release);
    m_written.notify_one();
    return {};
}

result<std::uint64_t> digest_writer::finish() {
    const std::uint64_t total = m_written.load(std::memory_order_relaxed) & ~ended;
    m_written.fetch_or(ended, std::memory_order_release);
    m_written.notify_one();
    if (m_reader.joinable())
        m_reader.join();
    if (m_failure)
        return std::unexpected(*m_failure);
    return total;
}

int digest_writer::release() {
    return std::exchange(m_fd, -1);
}

void digest_writer::read_back() {
    bytes part;
    try {
        part.resize(read_part);
    } catch (const std::bad_alloc&) {
        m_failure = error{"no memory to check the file"};
        return;
    }
    std::uint64_t done = 0;
    for (std::uint64_t seen = 0;;) {
        m_written.wait(seen, std::memory_order_acquire);
        seen = m_written.load(std::memory_order_acquire);
        if (m_cancelled.load())
            return;
        const std::uint64_t available = seen & ~ended;
        while (done < available) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(read_part, available - done));
            const ssize_t n = ::pread(m_fd, part.data(), want, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                m_failure = error{std::error_code(errno, std::generic_category()).message()};
                return;
            }
            if (n == 0) {
                m_failure = error{"the file became shorter while it was written"};
                return;
            }
            m_digest(byte_view(part.data(), static_cast<std::size_t>(n)));
            done += static_cast<std::uint64_t>(n);
        }
        if (seen & ended)
            return;
    }
}

} // namespace desk::util
