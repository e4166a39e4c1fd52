#pragma once

#include "desk/core/plugin.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace desk {

// The data of the notification an action refers to.
struct notification_data {
    std::int32_t id = 0;
};

// An action on a shown notification: "tap" is a click on the notification itself.
struct notification_action {
    std::string id;
    std::optional<notification_data> notification;
};

// The notification plug-in ("notification"). Showing notifications comes with the desktop
// backend; this part holds the application's action listener.
class notification_plugin : public plugin {
public:
    using action_listener = std::function<void(const notification_action&)>;

    [[nodiscard]] std::string_view name() const override { return "notification"; }

    // Registers the application's action listener, replacing an earlier one.
    [[nodiscard]] result<void> on_action(action_listener listener);

    // Any thread: hands an action to the listener, on the calling thread. Without a listener the
    // action is dropped.
    void report_action(const notification_action& action) const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const action_listener> m_listener;
};

// The updater plug-in ("updater"); its operations come with the update service client.
class updater_plugin : public plugin {
public:
    [[nodiscard]] std::string_view name() const override { return "updater"; }
};

} // namespace desk
