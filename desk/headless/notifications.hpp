#pragma once

#include "desk/core/notification.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desk::headless {

// The desktop's notification center for tests: records what is shown and withdrawn. A show is
// answered at once with the notification's id (the center picks 1000, 1001, ... for those
// without one) unless shows are held, and fails while a failure is set. The test delivers what
// the desktop reports (harness::deliver_notification_action, deliver_notification_closed).
// Any thread.
class notification_center final : public notification_service {
public:
    [[nodiscard]] result<std::int32_t> show(const notification& note) override;
    void show_async(const notification& note, shown_handler done) override;
    void close(std::int32_t id) override;

    // While held, show_async answers nothing (a server that does not answer); release() answers
    // the held shows in the order they came, on the calling thread.
    void hold();
    void release();
    // Shows fail with `failure` while one is set.
    void fail_with(std::optional<std::string> failure);

    // The notifications shown, each with the id it was shown under.
    [[nodiscard]] std::vector<notification> shown() const;
    // The ids withdrawn, in order.
    [[nodiscard]] std::vector<std::int32_t> closed() const;
    [[nodiscard]] std::size_t held() const;

private:
    struct held_show {
        notification note;
        shown_handler done;
    };
    result<std::int32_t> show_locked(notification note);

    mutable std::mutex m_mutex;
    bool m_holding = false;
    std::deque<held_show> m_held;
    std::optional<std::string> m_failure;
    std::int32_t m_next_id = 1000;
    std::vector<notification> m_shown;
    std::vector<std::int32_t> m_closed;
};

} // namespace desk::headless
