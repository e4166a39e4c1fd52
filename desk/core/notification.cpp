/*
 * Keeps a locked record of the notifications the page shows, the action types and the channels,
 * and connects the plug-in to its service and to the page's events. show and show_async hand a
 * note to the service and, once it answers with an id, store it in the book through did_show;
 * close and withdraw mark records as closing, and report_closed removes them through did_close.
 * Events reach the page only through the app that the first handle stored with set_app. The
 * updater's program path is resolved at the end.
 */
#include "desk/core/notification.hpp"

#include "desk/core/bridge.hpp"
#include "desk/core/detail/notification_book.hpp"
#include "desk/core/program.hpp"

#include <algorithm>

namespace desk {
namespace detail {

desk::json notification_json(const notification& note, std::int32_t id,
                             std::string_view action_type) {
    // An empty text is written as JSON null, matching what the page sends for "none".
    auto text_or_null = [](std::string_view text) {
        return text.empty() ? desk::json(nullptr) : desk::json(text);
    };
    desk::json out = desk::json::object();
    out["id"] = id;
    out["title"] = note.title;
    out["body"] = note.body;
    out["icon"] = text_or_null(note.icon);
    out["tag"] = text_or_null(note.tag);
    out["action_type"] = text_or_null(action_type);
    return out;
}

void notification_book::did_show(notification note, std::int32_t id, std::string action_type) {
    std::lock_guard guard(m_mutex);
    // Before storing, drop any record with the same id and any record with the same non-empty tag.
    // Each id then appears at most once, and a tagged note replaces its predecessor. For example,
    // showing id 5 with tag "x" removes a shown id 3 that is also tagged "x".
    std::erase_if(m_shown, [&](const shown& s) {
        return *s.note.id == id || (!note.tag.empty() && s.note.tag == note.tag);
    });
    // The record's id is always the one the service answered with, so later `*s.note.id`
    // dereferences are set.
    note.id = id;
    m_shown.push_back({std::move(note), std::move(action_type)});
}

std::vector<std::int32_t>
notification_book::withdraw(const std::optional<std::vector<std::int32_t>>& ids) {
    std::lock_guard guard(m_mutex);
    std::vector<std::int32_t> out;
    // When ids are named, they are returned as given, including ids that are unknown or already
    // closing. Only a null list collects the ids found below.
    if (ids)
        out = *ids;
    for (auto& s : m_shown) {
        if (s.closing)
            continue;
        const bool named = !ids || std::ranges::find(*ids, *s.note.id) != ids->end();
        if (!named)
            continue;
        // The record is kept, only hidden from active(), until did_close removes it when the
        // desktop confirms the close.
        s.closing = true;
        if (!ids)
            out.push_back(*s.note.id);
    }
    return out;
}

desk::json notification_book::did_close(std::int32_t id) {
    std::lock_guard guard(m_mutex);
    // Describe before erasing, so the closed event still carries the full record. An unknown id
    // yields only {"id": id}.
    auto described = describe_locked(id);
    std::erase_if(m_shown, [&](const shown& s) { return *s.note.id == id; });
    return described;
}

desk::json notification_book::describe(std::int32_t id) const {
    std::lock_guard guard(m_mutex);
    return describe_locked(id);
}

desk::json notification_book::describe_locked(std::int32_t id) const {
    auto found = std::ranges::find_if(m_shown, [&](const shown& s) { return *s.note.id == id; });
    if (found == m_shown.end())
        return desk::json{{"id", id}};
    return notification_json(found->note, id, found->action_type);
}

desk::json notification_book::active() const {
    std::lock_guard guard(m_mutex);
    desk::json out = desk::json::array();
    for (const auto& s : m_shown)
        if (!s.closing)
            out.push_back(notification_json(s.note, *s.note.id, s.action_type));
    return out;
}

void notification_book::register_action_type(std::string id,
                                             std::vector<notification_button> buttons) {
    std::lock_guard guard(m_mutex);
    // Re-registering an id replaces its buttons in place and keeps the registration order.
    auto found =
        std::ranges::find(m_action_types, id, &decltype(m_action_types)::value_type::first);
    if (found != m_action_types.end())
        found->second = std::move(buttons);
    else
        m_action_types.emplace_back(std::move(id), std::move(buttons));
}

std::optional<std::vector<notification_button>>
notification_book::action_type(std::string_view id) const {
    std::lock_guard guard(m_mutex);
    for (const auto& [type, buttons] : m_action_types)
        if (type == id)
            return buttons;
    return std::nullopt;
}

void notification_book::create_channel(channel c) {
    std::lock_guard guard(m_mutex);
    auto found = std::ranges::find(m_channels, c.id, &channel::id);
    // A channel id created again overwrites the whole record.
    if (found != m_channels.end())
        *found = std::move(c);
    else
        m_channels.push_back(std::move(c));
}

bool notification_book::delete_channel(std::string_view id) {
    std::lock_guard guard(m_mutex);
    // False when no channel had this id, which the command reports as an error.
    return std::erase_if(m_channels, [&](const channel& c) { return c.id == id; }) > 0;
}

desk::json notification_book::channels() const {
    std::lock_guard guard(m_mutex);
    desk::json out = desk::json::array();
    for (const auto& c : m_channels) {
        desk::json item = desk::json::object();
        item["id"] = c.id;
        item["name"] = c.name;
        item["description"] = c.description ? desk::json(*c.description) : desk::json(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

void notification_book::set_app(const app& a) {
    std::lock_guard guard(m_mutex);
    // Only the first app given is kept; later calls leave it unchanged.
    if (!m_app)
        m_app = a;
}

std::optional<app> notification_book::events_app() const {
    std::lock_guard guard(m_mutex);
    return m_app;
}

} // namespace detail

notification_plugin::notification_plugin()
    : m_book(std::make_shared<detail::notification_book>()) {}

notification_plugin::notification_plugin(std::shared_ptr<notification_service> service)
    : m_book(std::make_shared<detail::notification_book>())
    , m_service(std::move(service)) {}

notification_plugin::~notification_plugin() = default;

result<void> notification_plugin::on_action(action_listener listener) {
    if (!listener)
        return fail("the notification action listener is empty");
    auto shared = std::make_shared<const action_listener>(std::move(listener));
    std::lock_guard guard(m_mutex);
    m_listener = std::move(shared);
    return {};
}

void notification_plugin::report_action(const notification_action& action) const {
    // The listener is copied under the lock and called outside it. A listener that calls on_action
    // therefore does not block on the non-recursive mutex.
    std::shared_ptr<const action_listener> listener;
    {
        std::lock_guard guard(m_mutex);
        listener = m_listener;
    }
    if (listener)
        (*listener)(action);
    // A page can only match an action to a notification it knows.
    if (!action.notification)
        return;
    // Without a stored app, only the application's listener hears of the action.
    if (auto a = m_book->events_app()) {
        desk::json payload = desk::json::object();
        payload["action"] = action.id;
        payload["notification"] = m_book->describe(action.notification->id);
        (void)a->emit(detail::notification_action_event, std::move(payload));
    }
}

void notification_plugin::report_closed(std::int32_t id) const {
    // The record is removed even when no app is known to receive the event.
    auto record = m_book->did_close(id);
    if (auto a = m_book->events_app()) {
        desk::json payload = desk::json::object();
        payload["notification"] = std::move(record);
        (void)a->emit(detail::notification_closed_event, std::move(payload));
    }
}

std::shared_ptr<notification_service> notification_plugin::service() const {
    std::lock_guard guard(m_mutex);
    return m_service;
}

result<std::int32_t> notification_plugin::show(const notification& note) const {
    // Shown outside the lock: a service may wait seconds for the desktop's answer.
    auto s = service();
    if (!s)
        return fail("no notification service is available");
    auto shown = s->show(note);
    // Synchronous shows record no action type; only show_async can name one.
    if (shown)
        m_book->did_show(note, *shown, {});
    return shown;
}

void notification_plugin::show_async(const notification& note, shown_handler done) const {
    show_async(note, {}, std::move(done));
}

void notification_plugin::show_async(const notification& note, std::string action_type,
                                     shown_handler done) const {
    auto s = service();
    if (!s) {
        done(fail("no notification service is available"));
        return;
    }
    // The callback holds the book by shared pointer and copies the note, so both stay valid if the
    // service answers after the plug-in is gone.
    s->show_async(note, [book = m_book, note, action_type = std::move(action_type),
                         done = std::move(done)](result<std::int32_t> shown) mutable {
        if (shown)
            book->did_show(std::move(note), *shown, std::move(action_type));
        done(std::move(shown));
    });
}

void notification_plugin::close(std::int32_t id) const {
    (void)m_book->withdraw(std::vector<std::int32_t>{id});
    if (auto s = service())
        s->close(id);
}

std::shared_ptr<notification_service> notification_plugin::use_service(
    const std::function<std::shared_ptr<notification_service>()>& make) {
    std::lock_guard guard(m_mutex);
    // `make` runs only while no service exists, under the lock, so two racing callers share one
    // service.
    if (!m_service && make)
        m_service = make();
    return m_service;
}

const std::filesystem::path& updater_plugin::program() const {
    // An empty option falls back to the running program's path.
    return m_options.program.empty() ? desk::program_path() : m_options.program;
}

} // namespace desk
