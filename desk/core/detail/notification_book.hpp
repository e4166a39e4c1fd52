#pragma once

#include "desk/core/app.hpp"
#include "desk/core/json.hpp"
#include "desk/core/notification.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::detail {

// The events the notification plug-in sends to the page listeners registered with its
// register_listener command.
inline constexpr std::string_view notification_action_event = "notification://action";
inline constexpr std::string_view notification_closed_event = "notification://closed";

// What the notification plug-in keeps for the page's commands. Any thread, under its lock; the
// plug-in and the callbacks of shows in flight share it.
class notification_book {
public:
    // A notification shown through the plug-in that the desktop has not closed yet.
    struct shown {
        notification note; // its id set
        std::string action_type;
        // Withdrawn by the application; listed no more, kept until the desktop confirms.
        bool closing = false;
    };

    struct channel {
        std::string id;
        std::string name;
        std::optional<std::string> description;
    };

    // A show succeeded: `note` is shown under `id`. It replaces the record of the same id and
    // those of the same tag, as the desktop replaces the notifications themselves.
    void did_show(notification note, std::int32_t id, std::string action_type);
    // Marks the records of `ids` (every shown one when none are given) as closing; returns the ids
    // to withdraw.
    std::vector<std::int32_t> withdraw(const std::optional<std::vector<std::int32_t>>& ids);
    // The desktop closed notification `id`: its record goes. Returns the record's JSON (only
    // the id when there was none).
    desk::json did_close(std::int32_t id);
    // The JSON of the record of `id` (only the id when there is none).
    [[nodiscard]] desk::json describe(std::int32_t id) const;
    // The shown notifications, oldest first, that are not being withdrawn.
    [[nodiscard]] desk::json active() const;

    // Action types by id; registering an id again replaces its buttons.
    void register_action_type(std::string id, std::vector<notification_button> buttons);
    [[nodiscard]] std::optional<std::vector<notification_button>>
    action_type(std::string_view id) const;

    // Channels by id, in the order they were created; creating an id again replaces it.
    void create_channel(channel c);
    // False when there is no channel `id`.
    bool delete_channel(std::string_view id);
    [[nodiscard]] desk::json channels() const;

    // The application whose pages hear the plug-in's events. Page listeners exist only once a
    // page has called, so the first page call sets it; it goes with the plug-in at the
    // application's teardown.
    void set_app(const app& a);
    [[nodiscard]] std::optional<app> events_app() const;

private:
    [[nodiscard]] desk::json describe_locked(std::int32_t id) const;

    mutable std::mutex m_mutex;
    std::vector<shown> m_shown;
    std::vector<std::pair<std::string, std::vector<notification_button>>> m_action_types;
    std::vector<channel> m_channels;
    std::optional<app> m_app;
};

// The JSON of a notification as pages see it:
// {"id", "title", "body", "icon": text or null, "tag": text or null, "action_type": text or null}.
[[nodiscard]] desk::json notification_json(const notification& note, std::int32_t id,
                                           std::string_view action_type);

} // namespace desk::detail
