#include "desk/core/state.hpp"

#include <algorithm>

namespace desk {

bool state_registry::insert(std::type_index type, std::shared_ptr<void> value,
                            const std::string& name) {
    {
        std::lock_guard guard(m_mutex);
        if (std::ranges::none_of(m_values,
                                 [&](const auto& entry) { return entry.first == type; })) {
            m_values.emplace_back(type, std::move(value));
            return true;
        }
    }
    report("state of type " + name + " is already registered; the second value is dropped");
    return false;
}

std::shared_ptr<void> state_registry::find(std::type_index type) const {
    std::lock_guard guard(m_mutex);
    for (const auto& [key, value] : m_values)
        if (key == type)
            return value;
    return nullptr;
}

void state_registry::missing(const std::string& name) {
    fatal("state of type " + name + " was requested but is not registered");
}

void state_registry::clear() {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values;
    {
        std::lock_guard guard(m_mutex);
        values.swap(m_values);
    }
    // Destructors run outside the lock (they may look other state up), newest first.
    while (!values.empty())
        values.pop_back();
}

} // namespace desk
