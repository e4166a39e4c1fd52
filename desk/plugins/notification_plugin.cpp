#include "desk/plugins/notification_plugin.hpp"

#include "desk/core/app.hpp"

namespace desk::plugins {

desktop_notifications::desktop_notifications(notifier_options options,
                                             const notification_plugin& plugin)
    : m_notifier(std::move(options), [&plugin](notifier_action action) {
        plugin.report_action({std::move(action.id), notification_data{action.notification_id}});
    }) {}

result<std::int32_t> desktop_notifications::show(const notification& note) {
    return m_notifier.show(note);
}

notification_plugin& notifications(const app& a) {
    auto& plugin = a.plugin<notification_plugin>();
    (void)plugin.use_service([&]() -> std::shared_ptr<notification_service> {
        const auto& context = a.context();
        return std::make_shared<desktop_notifications>(
            notifier_options{.app_name = context.app_name(),
                             .desktop_entry = context.config.identifier},
            plugin);
    });
    return plugin;
}

} // namespace desk::plugins
