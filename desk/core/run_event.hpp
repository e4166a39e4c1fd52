#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace desk {

// The event loop is running: the setup hook has run just before.
struct ready_event {};

// The system asks the running program to reopen (a later launch without arguments).
struct reopen_event {
    bool has_visible_windows = false;
};

// The user or the system asks to close a window. Unless prevented, the window closes.
struct close_requested_event {
    explicit close_requested_event(std::string window_label)
        : label(std::move(window_label)) {}

    std::string label;

    void prevent_close() { m_prevented = true; }
    [[nodiscard]] bool close_prevented() const { return m_prevented; }

private:
    bool m_prevented = false;
};

struct window_destroyed_event {
    std::string label;
};

// The program is about to leave its loop; `code` is the exit code asked for.
struct exit_requested_event {
    int code = 0;
};

// The loop has ended; nothing runs after this but the application's teardown.
struct exit_event {
    int code = 0;
};

using run_event = std::variant<ready_event, reopen_event, close_requested_event,
                               window_destroyed_event, exit_requested_event, exit_event>;

} // namespace desk
