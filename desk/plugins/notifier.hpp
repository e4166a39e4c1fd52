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

// An action on a shown notification: "tap" is a click on the notification itself, any other id
// the id of the button pressed.
struct notifier_action {
    std::string id;
    std::int32_t notification_id = 0;
};

// Called on the notifier's own thread, one at a time. They must not block for long (they hold up
// the notifier's other work) and must not destroy the notifier.
using notifier_action_handler = std::move_only_function<void(notifier_action)>;
// A notification of the application's, by its id, is no longer shown.
using notifier_closed_handler = std::move_only_function<void(std::int32_t notification_id)>;
// The outcome of one show: the notification's application id, or why it was not shown.
using notifier_shown_handler = std::move_only_function<void(result<std::int32_t>)>;

struct notifier_options {
    // The sending application's name, shown by some servers beside the notification.
    std::string app_name;
    // The application's desktop entry name without ".desktop", sent as the "desktop-entry" hint
    // so that the desktop can tie notifications to the application. Empty: no hint.
    std::string desktop_entry{};
    // The D-Bus address of the bus to use. Empty: the session bus.
    std::string bus_address{};
    // How long a call waits for the notification server's answer.
    std::chrono::milliseconds call_timeout{10'000};
};

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// The notifier runs a GLib main context on a thread of its own, so it works with or without a
// toolkit loop, and no caller's thread ever waits for the bus: all D-Bus work happens there, with
// asynchronous calls, so a server that does not answer holds up nothing but its own answers. The
// connection is private, opened on the first show and again after the bus has closed it; the
// server's capabilities are asked once per connection, and shows wait for that answer in order.
// Each notification asks for the "default" action, which servers invoke when the notification
// itself is clicked, and one action per button; the server's ActionInvoked(server id, "default")
// is reported as the action "tap" with the application's id, a button's as the button's id.
// NotificationClosed reports the close and forgets the notification. Signals are taken only from
// the current owner of the service's name, and only for notifications this notifier showed. A
// notification with a tag replaces the one still shown with the same tag (replaces_id).
class notifier {
public:
    notifier(notifier_options options, notifier_action_handler on_action,
             notifier_closed_handler on_closed = nullptr);
    notifier(notifier&&) noexcept;
    notifier& operator=(notifier&&) noexcept;
    // Stops the thread; no call may overlap it. Shows still waiting are answered "the notifier
    // has stopped"; actions and closes not yet delivered are dropped.
    ~notifier();

    // Any thread, including the handlers': shows a notification without waiting. `done` is
    // called exactly once with its application id, or a readable text when the bus or the
    // notification service cannot be reached, refuses, or does not answer in time; on the
    // notifier's thread, or on the calling one when the notifier has been moved from.
    void show(const notification& note, notifier_shown_handler done);
    // The same, waiting for the outcome. Not on the notifier's own thread (the handlers'), where
    // it fails at once.
    [[nodiscard]] result<std::int32_t> show(const notification& note);
    // Any thread: withdraws the shown notifications with the application id `id`
    // (CloseNotification); the close is reported when the server confirms it.
    void close(std::int32_t id);

private:
    class worker;
    std::unique_ptr<worker> m_worker;
};

} // namespace desk::plugins
