#include "desk/plugins/single_instance.hpp"

#include "desk/plugins/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace desk::plugins {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// How long a launch waits for the running instance, and the running instance for a launch's
// message. Both sides are local and quick; the bounds only keep a hung or silent peer from
// holding up the other side for ever.
constexpr auto handover_timeout = 5s;
constexpr auto message_timeout = 2s;
// How long a launch waits for the launches before it to finish deciding. Each of them holds the
// lock for one hand-over at most, so only a process that keeps the lock for itself runs this out.
constexpr auto lock_timeout = 30s;
// Connections the running instance reads at once. A launch sends its whole message as soon as it
// has connected, so a connection that stays silent is no launch; when all places are taken, the
// one that has waited longest gives way to the newcomer.
constexpr std::size_t max_pending = 16;

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

result<unique_fd> open_lock_file(const std::filesystem::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return fail(system_error_text("cannot open the lock file", path, errno));
    }
    return fd;
}

// Takes the exclusive lock of an open lock file, waiting until `deadline` when there is one:
// false when it passed first.
result<bool> take_lock(const unique_fd& fd, const std::filesystem::path& path,
                       std::optional<clock::time_point> deadline) {
    auto pause = 1ms;
    while (::flock(fd.get(), deadline ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK || !deadline) {
            return fail(system_error_text("cannot lock", path, errno));
        }
        if (clock::now() >= *deadline) {
            return false;
        }
        // flock has no time-out of its own; the wait is normally a few milliseconds.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
    }
    return true;
}

// Opens (creating it when needed) and locks the lock file; the lock goes with the descriptor.
result<unique_fd> lock_exclusively(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) {
        return fd;
    }
    if (auto locked = take_lock(*fd, path, std::nullopt); !locked) {
        return std::unexpected(locked.error());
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
    // A connection whose launch message is still coming in.
    struct pending {
        unique_fd fd;
        clock::time_point deadline;
        std::string received;
    };

    enum class progress { more, done, dropped };

    // Reads what `p` has sent so far: done once the whole message is there, dropped when the
    // peer closed, failed or announced more than a launch may hold.
    static progress read_some(pending& p) {
        for (;;) {
            std::size_t wanted = handover::length_prefix;
            if (p.received.size() >= handover::length_prefix) {
                char prefix[handover::length_prefix];
                std::memcpy(prefix, p.received.data(), sizeof prefix);
                auto length = handover::decode_length(prefix);
                if (length > handover::max_message) {
                    return progress::dropped;
                }
                wanted += length;
                if (p.received.size() == wanted) {
                    return progress::done;
                }
            }
            char buffer[8192];
            const std::size_t room = std::min(sizeof buffer, wanted - p.received.size());
            ssize_t got = ::recv(p.fd.get(), buffer, room, 0);
            if (got > 0) {
                p.received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return progress::more;
            }
            return progress::dropped;
        }
    }

    // Takes one waiting connection, unless it comes from another user.
    void accept_one(std::vector<pending>& connections) {
        unique_fd client(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: give the connections under way room to end
                // instead of spinning on the connection that stays pending.
                m_backoff_until = clock::now() + 100ms;
            }
            return;
        }
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
            peer.uid != ::geteuid()) {
            return;
        }
        if (connections.size() >= max_pending) {
            connections.erase(std::ranges::min_element(connections, {}, &pending::deadline));
        }
        connections.push_back({std::move(client), clock::now() + message_timeout, {}});
    }

    // Answers a whole message and passes its launch on; a malformed one gets no answer. The
    // connection is closed before the handler runs.
    void finish(pending& p) {
        auto launch =
            handover::decode(std::string_view(p.received).substr(handover::length_prefix));
        if (!launch) {
            return;
        }
        ::send(p.fd.get(), &handover::acknowledgement, 1, MSG_NOSIGNAL);
        p.fd = unique_fd();
        m_handler(std::move(launch->args), std::move(launch->cwd));
    }

    // Serves every connection at once, each with its own deadline, so that a peer that connects
    // and stays silent holds up no launch behind it.
    void run() {
        std::vector<pending> connections;
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = clock::now();
            std::erase_if(connections, [&](const pending& p) { return p.deadline <= now; });
            const bool accepting = m_backoff_until <= now;
            auto next = accepting ? std::optional<clock::time_point>() : m_backoff_until;
            for (const auto& p : connections) {
                next = next ? std::min(*next, p.deadline) : p.deadline;
            }
            int timeout_ms = -1;
            if (next) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
                timeout_ms = static_cast<int>(std::max(left, 0ms).count());
            }

            fds.clear();
            fds.push_back({.fd = m_wake_read.get(), .events = POLLIN, .revents = 0});
            fds.push_back({.fd = accepting ? m_socket.get() : -1, .events = POLLIN, .revents = 0});
            for (const auto& p : connections) {
                fds.push_back({.fd = p.fd.get(), .events = POLLIN, .revents = 0});
            }
            int ready = ::poll(fds.data(), fds.size(), timeout_ms);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                return;
            }
            // A connection that is done, or dropped, is closed here and removed below; accepting
            // comes last, as it may make room by removing one.
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (fds[i + 2].revents == 0) {
                    continue;
                }
                switch (read_some(connections[i])) {
                case progress::more:
                    break;
                case progress::done:
                    finish(connections[i]);
                    connections[i].fd = unique_fd();
                    break;
                case progress::dropped:
                    connections[i].fd = unique_fd();
                    break;
                }
            }
            std::erase_if(connections, [](const pending& p) { return !p.fd; });
            if (fds[1].revents != 0) {
                accept_one(connections);
            }
        }
    }

    unique_fd m_socket;
    std::filesystem::path m_socket_path;
    std::filesystem::path m_lock_path;
    std::pair<dev_t, ino_t> m_socket_id{};
    second_instance_handler m_handler;
    unique_fd m_wake_read;
    unique_fd m_wake_write;
    clock::time_point m_backoff_until{};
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

    auto lock = open_lock_file(lock_path);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto locked = take_lock(*lock, lock_path, clock::now() + lock_timeout);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    if (!*locked) {
        return single_instance(error{"another process has held " + lock_path.string() + " for " +
                                     std::to_string(lock_timeout.count()) + " s"});
    }

    unique_fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) {
        return fail(system_error_text("cannot create a socket for", socket_path, errno));
    }
    set_timeouts(peer.get(), handover_timeout);
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (auto sent = hand_over(peer.get(), self, socket_path); !sent) {
            return single_instance(sent.error());
        }
        return single_instance(nullptr);
    }
    if (errno == EAGAIN || errno == ETIMEDOUT) {
        // An instance listens but has not taken a connection for the whole time-out.
        return single_instance(error{"the running instance at " + socket_path.string() +
                                     " did not take the connection within " +
                                     std::to_string(handover_timeout.count()) + " s"});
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

single_instance::single_instance(error handover_error)
    : m_handover_error(std::move(handover_error)) {}

single_instance::single_instance(single_instance&&) noexcept = default;
single_instance& single_instance::operator=(single_instance&&) noexcept = default;
single_instance::~single_instance() = default;

} // namespace desk::plugins
