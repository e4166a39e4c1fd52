#include "desk/plugins/single_instance.hpp"

#include "desk/plugins/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace desk::plugins {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// How long a launch waits for the running instance, and the running instance for a launch's
// message. Both sides are local and quick; the bounds only keep a hung or silent peer from
// holding up the other side (and the lock) for ever.
constexpr auto handover_timeout = 5s;
constexpr auto message_timeout = 2s;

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
    ~unique_fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Opens (creating it when needed) and locks the lock file; the lock goes with the descriptor.
result<unique_fd> lock_exclusively(const std::filesystem::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return fail(system_error_text("cannot open the lock file", path, errno));
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return fail(system_error_text("cannot lock", path, errno));
        }
    }
    return fd;
}

void set_timeouts(int fd, std::chrono::seconds timeout) {
    timeval value{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

result<void> hand_over(int fd, const handover::launch& self, const std::filesystem::path& path) {
    auto message = handover::encode(self);
    if (!message) {
        return std::unexpected(message.error());
    }
    auto refused = [&] {
        return fail("the running instance at " + path.string() + " did not accept the hand-over");
    };
    if (!send_all(fd, *message)) {
        return refused();
    }
    char answer = 0;
    ssize_t got;
    do {
        got = ::recv(fd, &answer, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || answer != handover::acknowledgement) {
        return refused();
    }
    return {};
}

} // namespace

// The primary's side: the listening socket and the thread that serves it.
class single_instance::listener {
public:
    // `wake` is a pipe (read end first) whose read end becomes readable when the thread must
    // stop.
    listener(unique_fd socket, std::filesystem::path socket_path, std::filesystem::path lock_path,
             std::pair<unique_fd, unique_fd> wake, second_instance_handler handler)
        : m_socket(std::move(socket))
        , m_socket_path(std::move(socket_path))
        , m_lock_path(std::move(lock_path))
        , m_handler(std::move(handler))
        , m_wake_read(std::move(wake.first))
        , m_wake_write(std::move(wake.second)) {
        struct stat info {};
        if (::lstat(m_socket_path.c_str(), &info) == 0) {
            m_socket_id = {info.st_dev, info.st_ino};
        }
        m_thread = std::thread([this] { run(); });
    }

    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    ~listener() {
        // Under the lock no launch is half-way through its hand-over, and none starts until the
        // socket is gone.
        auto lock = lock_exclusively(m_lock_path);
        char stop = 0;
        while (::write(m_wake_write.get(), &stop, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
        // Only our own socket: a file by that name that is not the one we bound was put there by
        // someone else and is theirs to remove.
        struct stat info {};
        if (::lstat(m_socket_path.c_str(), &info) == 0 &&
            std::pair(info.st_dev, info.st_ino) == m_socket_id) {
            ::unlink(m_socket_path.c_str());
        }
    }

private:
    enum class wait_result { ready, stopped, timed_out };

    // Waits until `fd` is readable, the owner asks the thread to stop, or `deadline` passes
    // (never, when there is none).
    wait_result wait_readable(int fd, std::optional<clock::time_point> deadline) const {
        for (;;) {
            int timeout_ms = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
                if (left <= 0ms) {
                    return wait_result::timed_out;
                }
                timeout_ms = static_cast<int>(left.count());
            }
            pollfd fds[] = {{.fd = m_wake_read.get(), .events = POLLIN, .revents = 0},
                            {.fd = fd, .events = POLLIN, .revents = 0}};
            int ready = ::poll(fds, 2, timeout_ms);
            if (ready < 0 && errno != EINTR) {
                return wait_result::stopped;
            }
            if (fds[0].revents != 0) {
                return wait_result::stopped;
            }
            if (ready > 0 && fds[1].revents != 0) {
                return wait_result::ready;
            }
        }
    }

    // Fills `buffer` from a non-blocking connection; false on end of stream, error, timeout or
    // stop.
    bool receive(int fd, char* buffer, std::size_t size, clock::time_point deadline) const {
        while (size > 0) {
            ssize_t got = ::recv(fd, buffer, size, 0);
            if (got > 0) {
                buffer += got;
                size -= static_cast<std::size_t>(got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            if (wait_readable(fd, deadline) != wait_result::ready) {
                return false;
            }
        }
        return true;
    }

    // Reads one launch from a connection; nothing when the peer is another user or the message
    // is too long, malformed or incomplete.
    std::optional<handover::launch> read_launch(int fd) const {
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
            peer.uid != ::geteuid()) {
            return std::nullopt;
        }
        auto deadline = clock::now() + message_timeout;
        char prefix[handover::length_prefix];
        if (!receive(fd, prefix, sizeof prefix, deadline)) {
            return std::nullopt;
        }
        auto length = handover::decode_length(prefix);
        if (length > handover::max_message) {
            return std::nullopt;
        }
        std::string body(length, '\0');
        if (!receive(fd, body.data(), body.size(), deadline)) {
            return std::nullopt;
        }
        return handover::decode(body);
    }

    void run() {
        for (;;) {
            if (wait_readable(m_socket.get(), std::nullopt) != wait_result::ready) {
                return;
            }
            unique_fd client(
                ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: back off instead of spinning on the
                    // connection that stays pending.
                    if (wait_readable(m_wake_read.get(), clock::now() + 100ms) !=
                        wait_result::timed_out) {
                        return;
                    }
                }
                continue;
            }
            auto launch = read_launch(client.get());
            if (!launch) {
                continue;
            }
            ::send(client.get(), &handover::acknowledgement, 1, MSG_NOSIGNAL);
            client = unique_fd();
            m_handler(std::move(launch->args), std::move(launch->cwd));
        }
    }

    unique_fd m_socket;
    std::filesystem::path m_socket_path;
    std::filesystem::path m_lock_path;
    std::pair<dev_t, ino_t> m_socket_id{};
    second_instance_handler m_handler;
    unique_fd m_wake_read;
    unique_fd m_wake_write;
    std::thread m_thread;
};

result<single_instance> single_instance::acquire(std::string_view identifier,
                                                 const handover::launch& self,
                                                 second_instance_handler on_second_instance,
                                                 const env_lookup& env) {
    auto dir = private_runtime_dir(identifier, env);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    auto socket_path = *dir / (std::string(identifier) + ".sock");
    auto lock_path = *dir / (std::string(identifier) + ".lock");
    if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return fail("socket path " + socket_path.string() + " is too long for a Unix socket");
    }
    auto address = socket_address(socket_path);

    auto lock = lock_exclusively(lock_path);
    if (!lock) {
        return std::unexpected(lock.error());
    }

    unique_fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) {
        return fail(system_error_text("cannot create a socket for", socket_path, errno));
    }
    set_timeouts(peer.get(), handover_timeout);
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (auto sent = hand_over(peer.get(), self, socket_path); !sent) {
            return std::unexpected(sent.error());
        }
        return single_instance(nullptr);
    }
    if (errno == ECONNREFUSED) {
        // A socket file that nobody listens on, left by an instance that crashed. Under the lock
        // no other launch can be binding it right now, so it is safe to replace; anything that is
        // not a socket is not ours to delete.
        struct stat info {};
        if (::lstat(socket_path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
            return fail(socket_path.string() + " is in the way of the instance socket");
        }
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
            return fail(system_error_text("cannot remove the stale socket", socket_path, errno));
        }
    } else if (errno != ENOENT) {
        return fail(system_error_text("cannot connect to", socket_path, errno));
    }

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail("cannot create a pipe: " + std::generic_category().message(errno));
    }
    std::pair wake_pipe{unique_fd(wake[0]), unique_fd(wake[1])};

    unique_fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) {
        return fail(system_error_text("cannot create a socket for", socket_path, errno));
    }
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(system_error_text("cannot bind", socket_path, errno));
    }
    if (::listen(server.get(), SOMAXCONN) != 0) {
        int error_number = errno;
        ::unlink(socket_path.c_str());
        return fail(system_error_text("cannot listen on", socket_path, error_number));
    }
    return single_instance(std::make_unique<listener>(std::move(server), std::move(socket_path),
                                                      std::move(lock_path), std::move(wake_pipe),
                                                      std::move(on_second_instance)));
}

single_instance::single_instance(std::unique_ptr<listener> listener)
    : m_listener(std::move(listener)) {}

single_instance::single_instance(single_instance&&) noexcept = default;
single_instance& single_instance::operator=(single_instance&&) noexcept = default;
single_instance::~single_instance() = default;

} // namespace desk::plugins
