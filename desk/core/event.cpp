#include "desk/core/event.hpp"

#include "desk/core/detail/event_hub.hpp"
#include "desk/util/report.hpp"

#include <algorithm>
#include <utility>

namespace desk {

bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

namespace detail {

void event_hub::listen_page(std::string_view webview, page_listener listener) {
    std::lock_guard guard(m_mutex);
    auto& listeners = m_pages[std::string(webview)];
    // Registering the same handler for the same event twice keeps one entry.
    std::erase_if(listeners, [&](const page_listener& l) {
        return l.event == listener.event && l.handler == listener.handler;
    });
    listeners.push_back(std::move(listener));
}

void event_hub::unlisten_page(std::string_view webview, std::string_view event,
                              std::uint32_t handler) {
    std::lock_guard guard(m_mutex);
    auto found = m_pages.find(webview);
    if (found == m_pages.end())
        return;
    std::erase_if(found->second,
                  [&](const page_listener& l) { return l.event == event && l.handler == handler; });
}

void event_hub::clear_page(std::string_view webview) {
    std::lock_guard guard(m_mutex);
    if (auto found = m_pages.find(webview); found != m_pages.end())
        m_pages.erase(found);
}

event_hub::deliveries event_hub::page_targets(std::string_view event,
                                              const std::optional<std::string>& target) const {
    deliveries out;
    std::lock_guard guard(m_mutex);
    for (const auto& [webview, listeners] : m_pages) {
        for (const auto& l : listeners) {
            if (l.event != event)
                continue;
            bool reached = !target || (l.target ? *l.target == *target : webview == *target);
            if (reached)
                out[webview].push_back(l.handler);
        }
    }
    return out;
}

bool event_hub::page_listens(std::string_view webview, std::string_view name) const {
    auto found = m_pages.find(webview);
    return found != m_pages.end() &&
           std::ranges::any_of(found->second,
                               [&](const page_listener& l) { return l.event == name; });
}

namespace {

// What a held event weighs against the bound: its name and its payload as the page gets it.
std::size_t held_size(const event& e) {
    return e.name.size() + e.payload.dump().size();
}

void report_dropped(std::string_view webview, std::size_t count) {
    if (count == 0)
        return;
    report(std::to_string(count) + (count == 1 ? " event" : " events") + " held for web view `" +
           std::string(webview) +
           (count == 1 ? "` was dropped: more than " : "` were dropped: more than ") +
           std::to_string(event_hub::held_count_limit) + " events or " +
           std::to_string(event_hub::held_bytes_limit >> 20) +
           " MiB would have waited for its page to listen");
}

} // namespace

bool event_hub::hold_unless_heard(std::string_view webview, const held_event& e) {
    // Weighed before the lock: the lock also serves every other event on any thread.
    const std::size_t bytes = held_size(*e);
    std::lock_guard guard(m_mutex);
    auto held = m_held.find(webview);
    const bool waiting = held != m_held.end() && !held->second.events.empty();
    if (!waiting && page_listens(webview, e->name))
        return false;
    if (held == m_held.end())
        held = m_held.emplace(std::string(webview), held_queue{}).first;
    auto& queue = held->second;
    // One event beyond the bound alone would push out everything before it, and itself too.
    if (bytes > held_bytes_limit) {
        ++queue.dropped;
        return true;
    }
    queue.events.push_back({e, bytes});
    queue.bytes += bytes;
    while (queue.events.size() > held_count_limit || queue.bytes > held_bytes_limit) {
        queue.bytes -= queue.events.front().bytes;
        queue.events.pop_front();
        ++queue.dropped;
    }
    return true;
}

std::vector<event_hub::held_event> event_hub::take_heard(std::string_view webview) {
    std::vector<held_event> out;
    std::size_t dropped = 0;
    {
        std::lock_guard guard(m_mutex);
        auto held = m_held.find(webview);
        if (held == m_held.end())
            return out;
        auto& queue = held->second;
        while (!queue.events.empty() && page_listens(webview, queue.events.front().e->name)) {
            out.push_back(std::move(queue.events.front().e));
            queue.bytes -= queue.events.front().bytes;
            queue.events.pop_front();
        }
        // The episode ends once what survived it reaches a page.
        if (!out.empty() || queue.events.empty())
            dropped = std::exchange(queue.dropped, 0);
        if (queue.events.empty())
            m_held.erase(held);
    }
    report_dropped(webview, dropped);
    return out;
}

bool event_hub::holds(std::string_view webview) const {
    std::lock_guard guard(m_mutex);
    return m_held.contains(webview);
}

void event_hub::drop_held(std::string_view webview) {
    std::size_t dropped = 0;
    {
        std::lock_guard guard(m_mutex);
        auto held = m_held.find(webview);
        if (held == m_held.end())
            return;
        dropped = held->second.dropped;
        m_held.erase(held);
    }
    report_dropped(webview, dropped);
}

listener_id event_hub::listen_native(std::string event, event_listener listener) {
    std::lock_guard guard(m_mutex);
    auto id = m_next_id++;
    m_native.push_back(
        {id, std::move(event), std::make_shared<const event_listener>(std::move(listener))});
    return id;
}

void event_hub::unlisten_native(listener_id id) {
    std::lock_guard guard(m_mutex);
    std::erase_if(m_native, [&](const native_listener& l) { return l.id == id; });
}

void event_hub::notify_native(const event& e) const {
    std::vector<std::shared_ptr<const event_listener>> listeners;
    {
        std::lock_guard guard(m_mutex);
        for (const auto& l : m_native)
            if (l.event == e.name)
                listeners.push_back(l.fn);
    }
    for (const auto& fn : listeners)
        if (*fn)
            (*fn)(e);
}

void event_hub::clear() {
    std::map<std::string, std::vector<page_listener>, std::less<>> pages;
    std::vector<native_listener> native;
    decltype(m_held) held;
    {
        std::lock_guard guard(m_mutex);
        pages.swap(m_pages);
        native.swap(m_native);
        held.swap(m_held);
    }
    for (const auto& [webview, queue] : held)
        report_dropped(webview, queue.dropped);
}

} // namespace detail
} // namespace desk
