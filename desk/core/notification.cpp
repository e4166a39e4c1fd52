#include "desk/core/notification.hpp"

#include "desk/core/bridge.hpp"
#include "desk/core/program.hpp"

namespace desk {

notification_plugin::notification_plugin(std::shared_ptr<notification_service> service)
    : m_service(std::move(service)) {}

bool notification_plugin::handle(app&, std::string_view command, page_call& call) {
    if (command == "is_permission_granted") {
        call.answer.resolve(is_permission_granted());
        return true;
    }
    if (command == "request_permission" || command == "permission_state") {
        call.answer.resolve(permission_state());
        return true;
    }
    return false;
}

result<void> notification_plugin::on_action(action_listener listener) {
    if (!listener)
        return fail("the notification action listener is empty");
    auto shared = std::make_shared<const action_listener>(std::move(listener));
    std::lock_guard guard(m_mutex);
    m_listener = std::move(shared);
    return {};
}

void notification_plugin::report_action(const notification_action& action) const {
    std::shared_ptr<const action_listener> listener;
    {
        std::lock_guard guard(m_mutex);
        listener = m_listener;
    }
    if (listener)
        (*listener)(action);
}

result<std::int32_t> notification_plugin::show(const notification& note) const {
    std::shared_ptr<notification_service> service;
    {
        std::lock_guard guard(m_mutex);
        service = m_service;
    }
    // Shown outside the lock: a service may wait seconds for the desktop's answer.
    if (!service)
        return fail("no notification service is available");
    return service->show(note);
}

std::shared_ptr<notification_service> notification_plugin::use_service(
    const std::function<std::shared_ptr<notification_service>()>& make) {
    std::lock_guard guard(m_mutex);
    if (!m_service && make)
        m_service = make();
    return m_service;
}

const std::filesystem::path& updater_plugin::program() const {
    return m_options.program.empty() ? desk::program_path() : m_options.program;
}

} // namespace desk
