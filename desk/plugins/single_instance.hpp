#pragma once

#include "desk/plugins/handover.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::plugins {

// Receives a later launch's command-line arguments (the program path first) and working
// directory. Called on the listener's own thread, one launch at a time, after that launch has
// been acknowledged; the caller moves the work to its UI thread. It must not throw, and must not
// wait for the thread that destroys the single_instance.
using second_instance_handler =
    std::move_only_function<void(std::vector<std::string> args, std::string cwd)>;

// Keeps one running instance of a program per user session. The instance listens on a Unix
// stream socket "<identifier>.sock" in the private runtime folder (see private_runtime_dir); a
// later launch finds it there, hands over its launch (see handover.hpp) and exits.
//
// Launches that start at the same moment decide one at a time under an exclusive flock on
// "<identifier>.lock" beside the socket: connect to a listening instance, or else replace a socket
// nobody listens on (left by a crash) and listen. The same lock is taken while the primary shuts
// down, so a launch either completes its hand-over or finds no instance and becomes the primary
// itself. The lock file stays behind; it holds nothing.
//
// The running instance reads every connection at once, each for a bounded time: a process of the
// same user that connects and stays silent delays no launch. A launch waits a bounded time for the
// lock and for the acknowledgement, never for ever.
class single_instance {
public:
    // One of three outcomes:
    // - hands `self` over to the running instance: handed_over() is true and the caller exits
    //   with status 0;
    // - finds the running instance but cannot hand over to it (it does not acknowledge in time,
    //   or another process keeps the launches' lock): handover_error() says why, in one line, and
    //   the caller ends without starting a second instance;
    // - becomes the running instance and calls `on_second_instance` for every later launch until
    //   destroyed.
    // Fails when the runtime folder is unusable or the socket cannot be set up.
    [[nodiscard]] static result<single_instance> acquire(std::string_view identifier,
                                                         const handover::launch& self,
                                                         second_instance_handler on_second_instance,
                                                         const env_lookup& env);

    single_instance(single_instance&&) noexcept;
    single_instance& operator=(single_instance&&) noexcept;
    // Stops the listener thread (waiting for a hand-over in progress) and removes the socket.
    ~single_instance();

    bool handed_over() const { return m_listener == nullptr && !m_handover_error; }
    const std::optional<error>& handover_error() const { return m_handover_error; }

private:
    class listener;
    explicit single_instance(std::unique_ptr<listener> listener);
    explicit single_instance(error handover_error);

    std::unique_ptr<listener> m_listener;
    std::optional<error> m_handover_error;
};

} // namespace desk::plugins
