#pragma once

#include "desk/core/event.hpp"

#include <cstddef>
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

    // Events held for a web view until a page of it listens for them (see app::emit_held).
    //
    // Each web view has one queue, in the order the events came, whatever their names. Events
    // leave it from the front only: an event waits while an earlier held event still waits, also
    // one of another name. So a page that listens for "a" and then for "b" gets a held "b" before
    // the "a" that came after it, as they came; and a page that listens for "a" only gets no held
    // "a" that came after a held "b" until it listens for "b" too (or the bound drops the "b").
    // A held event stays here until the main thread has handed it to the pages.
    //
    // The queue is bounded: past held_count_limit events or held_bytes_limit bytes (names and
    // payloads as JSON text), the oldest are dropped; an event beyond the byte bound by itself
    // is dropped alone. The drops of one overflow episode are reported in one line on standard
    // error when the episode ends: when the survivors go to a page, or when they are dropped
    // with the web view or the application.
    using held_event = std::shared_ptr<const event>;
    static constexpr std::size_t held_count_limit = 1000;
    static constexpr std::size_t held_bytes_limit = std::size_t{4} << 20;
    // Keeps `e` for `webview` when its page does not listen for it, or when anything is still
    // held there (that goes first); true when kept. Main thread.
    [[nodiscard]] bool hold_unless_heard(std::string_view webview, const held_event& e);
    // The held events that a page of `webview` listens for now, taken out: the longest run from
    // the front of its queue whose names a page listens for. Main thread.
    [[nodiscard]] std::vector<held_event> take_heard(std::string_view webview);
    // Whether events are held for `webview`, or drops are still to be reported. Any thread.
    [[nodiscard]] bool holds(std::string_view webview) const;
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
    struct held_queue {
        struct entry {
            held_event e;
            std::size_t bytes = 0;
        };
        std::deque<entry> events;
        std::size_t bytes = 0;
        // Dropped for the bound since the last report.
        std::size_t dropped = 0;
    };
    // By web view label; a queue is removed once empty and reported.
    std::map<std::string, held_queue, std::less<>> m_held;
    std::vector<native_listener> m_native;
    listener_id m_next_id = 1;
};

} // namespace desk::detail
