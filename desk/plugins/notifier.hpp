#pragma once

#include "desk/core/notification.hpp"
#include "desk/util/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace desk::plugins {

// The body is plain text; it is shown as written, also by servers that read markup in bodies.
using desk::notification;

// An action on a shown notification: "tap" is a click on the notification itself.
struct notifier_action {
    std::string id;
    std::int32_t notification_id = 0;
};

// Called on the notifier's own thread, one action at a time. It must not block for long (it
// holds up the notifier's other work) and must not destroy the notifier.
using notifier_action_handler = std::move_only_function<void(notifier_action)>;

struct notifier_options {
    // The sending application's name, shown by some servers beside the notification.
    std::string app_name;
    // The application's desktop entry name without ".desktop", sent as the "desktop-entry" hint
    // so that the desktop can tie notifications to the application. Empty: no hint.
    std::string desktop_entry{};
    // The D-Bus address of the bus to use. Empty: the session bus.
    std::string bus_address{};
    // How long show() waits for the notification server's answer.
    std::chrono::milliseconds call_timeout{10'000};
};

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// The notifier runs a GLib main context on a thread of its own, so it works with or without a
// toolkit loop. All D-Bus work happens there: the connection (private, opened on the first
// show() and again after the bus has closed it), the Notify calls and the signals. Each
// notification asks for the "default" action, which servers invoke when the notification itself
// is clicked; the server's ActionInvoked(server id, "default") is reported as the action "tap"
// with the application's id. NotificationClosed forgets a notification. Signals are taken only
// from the current owner of the service's name, and only for notifications this notifier showed.
class notifier {
public:
    notifier(notifier_options options, notifier_action_handler on_action);
    notifier(notifier&&) noexcept;
    notifier& operator=(notifier&&) noexcept;
    // Stops the thread; no show() may overlap it. Actions not yet delivered are dropped.
    ~notifier();

    // Shows a notification and returns its application id. Any thread, including the action
    // handler's; callers wait while the notifier's thread talks to the server. Fails with a
    // readable text when the bus or the notification service cannot be reached or refuses.
    [[nodiscard]] result<std::int32_t> show(const notification& note);

private:
    class worker;
    std::unique_ptr<worker> m_worker;
};

} // namespace desk::plugins
