#include "desk/plugins/notification_plugin.hpp"

#include "desk/core/app.hpp"

namespace desk::plugins {

desktop_notifications::desktop_notifications(notifier_options options,
                                             const notification_plugin& plugin)
    : m_notifier(
          std::move(options),
          [&plugin](notifier_action action) {
              plugin.report_action(
                  {std::move(action.id), notification_data{action.notification_id}});
          },
          [&plugin](std::int32_t id) { plugin.report_closed(id); }) {}

result<std::int32_t> desktop_notifications::show(const notification& note) {
    return m_notifier.show(note);
}

void desktop_notifications::show_async(const notification& note, shown_handler done) {
    m_notifier.show(note, std::move(done));
}

void desktop_notifications::close(std::int32_t id) {
    m_notifier.close(id);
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
