#pragma once

#include "desk/core/event.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::detail {

// The listeners of events: the pages' (per web view, registered through the page bridge) and
// the native ones. Any thread.
class event_hub {
public:
    struct page_listener {
        std::string event;
        std::uint32_t handler = 0;
        std::optional<std::string> target;
    };

    // Web view label -> the handler ids to call.
    using deliveries = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

    void listen_page(std::string_view webview, page_listener listener);
    void unlisten_page(std::string_view webview, std::string_view event, std::uint32_t handler);
    // A new page starts loading, or the web view is gone.
    void clear_page(std::string_view webview);

    // The handlers per web view for an event sent to everyone (no target) or to `target`: the
    // listeners of the web view labelled `target` (a window's web view has the window's label)
    // that registered without a target of their own, and every listener registered for `target`.
    [[nodiscard]] deliveries page_targets(std::string_view event,
                                          const std::optional<std::string>& target) const;

    // Events held for a web view until a page of it listens for them (see app::emit_held). A held
    // event stays here until the main thread has handed it to the pages.
    using held_event = std::shared_ptr<const event>;
    // Keeps `e` for `webview` when its page does not listen for it, or when earlier events of its
    // name are still held there (they go first); true when kept.
    [[nodiscard]] bool hold_unless_heard(std::string_view webview, const held_event& e);
    // The events of `name` held for `webview`, taken out, in the order they were held, once a
    // page of it listens for them; none while none listens.
    [[nodiscard]] std::vector<held_event> take_held(std::string_view webview,
                                                    std::string_view name);
    [[nodiscard]] bool holds(std::string_view webview, std::string_view name) const;
    // The web view is gone: what was held for it reaches no one.
    void drop_held(std::string_view webview);

    listener_id listen_native(std::string event, event_listener listener);
    void unlisten_native(listener_id id);
    // Calls the native listeners of `e.name` on this thread, outside the lock.
    void notify_native(const event& e) const;

    void clear();

private:
    struct native_listener {
        listener_id id;
        std::string event;
        std::shared_ptr<const event_listener> fn;
    };

    mutable std::mutex m_mutex;
    [[nodiscard]] bool page_listens(std::string_view webview, std::string_view name) const;

    std::map<std::string, std::vector<page_listener>, std::less<>> m_pages;
    // By web view label, then event name.
    std::map<std::string, std::map<std::string, std::deque<held_event>, std::less<>>, std::less<>>
        m_held;
    std::vector<native_listener> m_native;
    listener_id m_next_id = 1;
};

} // namespace desk::detail
