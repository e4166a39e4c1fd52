#include "desk/core/notification.hpp"

namespace desk {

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

} // namespace desk
