#include "desk/headless/notifications.hpp"

namespace desk::headless {

result<std::int32_t> notification_center::show_locked(notification note) {
    if (m_failure)
        return fail(*m_failure);
    if (!note.id)
        note.id = m_next_id++;
    m_shown.push_back(note);
    return *note.id;
}

result<std::int32_t> notification_center::show(const notification& note) {
    std::lock_guard guard(m_mutex);
    return show_locked(note);
}

void notification_center::show_async(const notification& note, shown_handler done) {
    result<std::int32_t> outcome;
    {
        std::lock_guard guard(m_mutex);
        if (m_holding) {
            m_held.push_back({note, std::move(done)});
            return;
        }
        outcome = show_locked(note);
    }
    done(std::move(outcome));
}

void notification_center::close(std::int32_t id) {
    std::lock_guard guard(m_mutex);
    m_closed.push_back(id);
}

void notification_center::hold() {
    std::lock_guard guard(m_mutex);
    m_holding = true;
}

void notification_center::release() {
    std::deque<held_show> held;
    {
        std::lock_guard guard(m_mutex);
        m_holding = false;
        held.swap(m_held);
    }
    // Answered outside the lock: an answer may show the next notification.
    for (auto& h : held) {
        result<std::int32_t> outcome;
        {
            std::lock_guard guard(m_mutex);
            outcome = show_locked(std::move(h.note));
        }
        h.done(std::move(outcome));
    }
}

void notification_center::fail_with(std::optional<std::string> failure) {
    std::lock_guard guard(m_mutex);
    m_failure = std::move(failure);
}

std::vector<notification> notification_center::shown() const {
    std::lock_guard guard(m_mutex);
    return m_shown;
}

std::vector<std::int32_t> notification_center::closed() const {
    std::lock_guard guard(m_mutex);
    return m_closed;
}

std::size_t notification_center::held() const {
    std::lock_guard guard(m_mutex);
    return m_held.size();
}

} // namespace desk::headless
