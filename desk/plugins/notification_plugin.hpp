#pragma once

// The notification plug-in's service on the desktop: the freedesktop notification service,
// reached through a notifier.

#include "desk/core/notification.hpp"
#include "desk/plugins/notifier.hpp"

namespace desk::plugins {

// Shows notifications through a notifier of its own and reports their actions and closes to
// `plugin`, on the notifier's thread. `plugin` must outlive the service (it owns it).
class desktop_notifications final : public notification_service {
public:
    desktop_notifications(notifier_options options, const notification_plugin& plugin);

    [[nodiscard]] result<std::int32_t> show(const notification& note) override;
    void show_async(const notification& note, shown_handler done) override;
    void close(std::int32_t id) override;

private:
    notifier m_notifier;
};

// The application's notification plug-in, with the desktop's notification service attached
// unless it already has a service (a test's). Its notifier connects on the first show. Any
// thread. The program stops when the plug-in is not registered.
[[nodiscard]] notification_plugin& notifications(const app& a);

} // namespace desk::plugins
