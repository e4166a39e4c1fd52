#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace desk::util {

// Writes a file piece by piece while a thread of its own reads back what has been stored and
// passes it, in order, to a digest. The digest is thus taken of the stored bytes, as any later
// reader of the file sees them, and its cost overlaps the writing instead of following it: a
// download streamed to disk is checked as fast as it arrives, without holding its body in memory.
//
// Threads: write() from one thread at a time (the writer); finish() and release() from the
// owner's thread once the writer is done. The digest consumer runs on the reading thread only.
class digest_writer {
public:
    using consumer = std::move_only_function<void(byte_view piece)>;

    // Takes `fd`, an empty regular file open for reading and writing at offset 0, and starts the
    // reading thread. Fails when the thread cannot start (the descriptor is then closed).
    [[nodiscard]] static result<std::shared_ptr<digest_writer>> start(int fd, consumer digest);

    digest_writer(const digest_writer&) = delete;
    digest_writer& operator=(const digest_writer&) = delete;
    // Ends the reading thread, mid-file if need be, and closes the descriptor unless released.
    ~digest_writer();

    // Appends `piece` to the file; the file system's text on a failure.
    [[nodiscard]] result<void> write(byte_view piece);

    // Waits until every byte written has passed through the digest: the number of bytes, or the
    // error of the read-back (a file that shrank under it, an I/O error). Once.
    [[nodiscard]] result<std::uint64_t> finish();

    // The descriptor, still owned by the writer.
    [[nodiscard]] int fd() const { return m_fd; }
    // Hands the descriptor over to the caller, who closes it.
    [[nodiscard]] int release();

    // Public for make_shared only; use start().
    struct private_tag {};
    digest_writer(private_tag, int fd, consumer digest);

private:
    void read_back();
    void stop_reader();

    // Bit 63 of m_written: no more bytes will come.
    static constexpr std::uint64_t ended = std::uint64_t{1} << 63;

    int m_fd;
    consumer m_digest; // reading thread only
    // Bytes written so far, published after the write that stored them (release) and read
    // before they are read back (acquire).
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<bool> m_cancelled{false};
    std::optional<error> m_failure; // written by the reading thread before it ends
    std::thread m_reader;
};

} // namespace desk::util
