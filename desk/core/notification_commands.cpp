// The notification plug-in's page commands, "plugin:notification|<command>".
//
// Arguments are one JSON object; members a command does not name are ignored, and a member that
// is missing or of the wrong kind is answered with the bridge's argument error. Ids are signed
// 32-bit integers.
//
// A notification, as notify and show take it and as each item of batch gives it:
//   {"id": id or null, "title": string, "body": string or null, "icon": string or null,
//    "tag": string or null, "action_type": string or null}
//   id: absent or null, the plug-in picks a random one. icon: an icon name of the desktop's
//   theme, an absolute file path or a file: URL; other addresses are not shown. tag: a
//   notification still shown with the same tag is replaced by this one. action_type: an action
//   type registered before, whose actions become the notification's buttons. An empty text is
//   the same as null.
// A notification as the plug-in gives it back (get_active, events):
//   {"id", "title", "body", "icon": string or null, "tag": string or null,
//    "action_type": string or null}
//
//   command                 arguments                                   answer
//   notify, show            a notification                              its id, once the desktop
//                                                                       has shown it
//   batch                   {"notifications": [notification, ...]}      their ids, in order, once
//                                                                       all are shown; else the
//                                                                       first failure's text
//   is_permission_granted   -                                           true
//   permission_state,       -                                           "granted"
//   request_permission
//   check_permissions       -                                           {"notifications":
//   "granted"} get_active              -                                           [notification,
//   ...], the
//                                                                       oldest first
//   get_pending             -                                           [] (a desktop schedules
//                                                                       nothing)
//   remove_active           {"ids": [id, ...] or null}                  null; withdraws those shown
//                                                                       (null or absent: all)
//   cancel                  {"ids": [id, ...]}                          null; withdraws those shown
//   register_action_types   {"types": [{"id": string, "actions":        null; an id registered
//                           [{"id": string, "title": string}, ...]},    again is replaced
//                           ...]}
//   create_channel          {"id": string, "name": string,              null; an id created again
//                            "description": string or null}             is replaced
//   delete_channel          {"id": string}                              null
//   list_channels           -                                           [{"id", "name",
//                                                                       "description"}, ...]
//   register_listener       {"event": "action" or "closed",             the handler id
//                            "handler": a page handler id}
//   remove_listener         {"event": ..., "handler": ...}              null
//
// Ids of notifications that are no longer shown are skipped by remove_active and cancel. Type
// and action ids are not empty; "tap" and "default" are no action ids (a click on the
// notification itself is reported as "tap"). Channels have no meaning for the desktop's
// notifications: they are records for the page. delete_channel of an id that is not there is
// answered "no notification channel `{id}`"; a notification naming an action type that is not
// registered, "invalid args `action_type` for command `{command}`: no action type `{type}` is
// registered".
//
// Listeners belong to the calling web view's page, which gets the events on the main thread
// through its handler ids; they go when the web view loads another page.
//   "action": {"action": "tap" or the button's id, "notification": notification}
//   "closed": {"notification": notification}: the desktop closed it (it expired, the user
//             dismissed it, or the application withdrew it)
// The notification of an event is only {"id"} when the plug-in no longer knows it.

#include "desk/core/bridge.hpp"
#include "desk/core/detail/notification_book.hpp"
#include "desk/core/detail/page_args.hpp"
#include "desk/core/notification.hpp"

#include <memory>
#include <mutex>

namespace desk {
namespace {

using detail::answer_with;
using detail::notification_book;
using detail::optional_arg;

// One command's work: the plug-in, its records, the application and the call, which the
// command answers (at once or later, from the desktop's answer).
struct command_scope {
    const notification_plugin& plugin;
    notification_book& book;
    app& a;
    page_call& call;
};

// The call's view of one item of a list argument: its arguments are the item, so that the
// bridge's argument kinds and texts apply to the item's members.
page_call item_call(const page_call& call, desk::json args) {
    page_call item;
    item.command = call.command;
    item.args = std::move(args);
    return item;
}

// An optional text where an empty one counts as none.
result<std::string> optional_text(const page_call& call, std::string_view key) {
    auto text = call.arg<std::optional<std::string>>(key);
    if (!text)
        return std::unexpected(text.error());
    return text->value_or(std::string());
}

// The items of the list `key`, each of which must be an object.
result<std::vector<page_call>> object_items(const page_call& call, std::string_view key) {
    auto items = call.arg<std::vector<desk::json>>(key);
    if (!items)
        return std::unexpected(items.error());
    std::vector<page_call> out;
    for (auto& item : *items) {
        if (!item.is_object())
            return fail(invalid_args_text(key, call.command, "every item must be an object"));
        out.push_back(item_call(call, std::move(item)));
    }
    return out;
}

result<std::vector<std::int32_t>> read_ids(const page_call& call, std::string_view key) {
    auto items = call.arg<std::vector<desk::json>>(key);
    if (!items)
        return std::unexpected(items.error());
    std::vector<std::int32_t> ids;
    for (auto& item : *items) {
        desk::json one = desk::json::object();
        one[std::string(key)] = std::move(item);
        auto id = item_call(call, std::move(one)).arg<std::int32_t>(key);
        if (!id)
            return std::unexpected(id.error());
        ids.push_back(*id);
    }
    return ids;
}

// A non-empty id.
result<std::string> read_id(const page_call& call) {
    auto id = call.arg<std::string>("id");
    if (id && id->empty())
        return fail(invalid_args_text("id", call.command, "the id is empty"));
    return id;
}

struct page_notification {
    notification note;
    std::string action_type;
};

result<page_notification> read_notification(const page_call& call, const notification_book& book) {
    page_notification out;
    auto id = optional_arg<std::int32_t>(call, "id");
    if (!id)
        return std::unexpected(id.error());
    out.note.id = *id;
    auto title = call.arg<std::string>("title");
    if (!title)
        return std::unexpected(title.error());
    out.note.title = std::move(*title);
    for (auto [key, field] :
         {std::pair{"body", &out.note.body}, std::pair{"icon", &out.note.icon},
          std::pair{"tag", &out.note.tag}, std::pair{"action_type", &out.action_type}}) {
        auto text = optional_text(call, key);
        if (!text)
            return std::unexpected(text.error());
        *field = std::move(*text);
    }
    if (!out.action_type.empty()) {
        auto buttons = book.action_type(out.action_type);
        if (!buttons)
            return fail(
                invalid_args_text("action_type", call.command,
                                  "no action type `" + out.action_type + "` is registered"));
        out.note.buttons = std::move(*buttons);
    }
    return out;
}

void show(command_scope& s) {
    auto page = read_notification(s.call, s.book);
    if (!page) {
        s.call.answer.reject(page.error().message);
        return;
    }
    s.plugin.show_async(page->note, std::move(page->action_type),
                        [answer = std::move(s.call.answer)](result<std::int32_t> shown) mutable {
                            if (shown)
                                answer.resolve(*shown);
                            else
                                answer.reject(shown.error().message);
                        });
}

// The outcomes of a batch's shows, answered once the last has come.
class batch_answer {
public:
    batch_answer(desk::answer answer, std::size_t count)
        : m_answer(std::move(answer))
        , m_outcomes(count)
        , m_remaining(count) {}

    void did_show(std::size_t index, result<std::int32_t> shown) {
        std::lock_guard guard(m_mutex);
        m_outcomes[index] = std::move(shown);
        if (--m_remaining > 0)
            return;
        desk::json ids = desk::json::array();
        for (const auto& outcome : m_outcomes) {
            if (!*outcome) {
                m_answer.reject(outcome->error().message);
                return;
            }
            ids.push_back(**outcome);
        }
        m_answer.resolve(std::move(ids));
    }

private:
    std::mutex m_mutex;
    desk::answer m_answer;
    std::vector<std::optional<result<std::int32_t>>> m_outcomes;
    std::size_t m_remaining;
};

void batch(command_scope& s) {
    auto items = object_items(s.call, "notifications");
    if (!items) {
        s.call.answer.reject(items.error().message);
        return;
    }
    // Every item is read before anything is shown: a bad one shows none.
    std::vector<page_notification> pages;
    for (const auto& item : *items) {
        auto page = read_notification(item, s.book);
        if (!page) {
            s.call.answer.reject(page.error().message);
            return;
        }
        pages.push_back(std::move(*page));
    }
    if (pages.empty()) {
        s.call.answer.resolve(desk::json::array());
        return;
    }
    auto answer = std::make_shared<batch_answer>(std::move(s.call.answer), pages.size());
    for (std::size_t n = 0; n < pages.size(); ++n)
        s.plugin.show_async(
            pages[n].note, std::move(pages[n].action_type),
            [answer, n](result<std::int32_t> shown) { answer->did_show(n, std::move(shown)); });
}

void withdraw(command_scope& s, result<std::optional<std::vector<std::int32_t>>> ids) {
    if (!ids) {
        s.call.answer.reject(ids.error().message);
        return;
    }
    for (auto id : s.book.withdraw(*ids))
        s.plugin.close(id);
    s.call.answer.resolve(nullptr);
}

void remove_active(command_scope& s) {
    auto found = s.call.args.find("ids");
    if (found == s.call.args.end() || found->is_null())
        return withdraw(s, std::optional<std::vector<std::int32_t>>{});
    auto ids = read_ids(s.call, "ids");
    if (!ids)
        return withdraw(s, std::unexpected(ids.error()));
    withdraw(s, std::optional(std::move(*ids)));
}

void cancel(command_scope& s) {
    auto ids = read_ids(s.call, "ids");
    if (!ids)
        return withdraw(s, std::unexpected(ids.error()));
    withdraw(s, std::optional(std::move(*ids)));
}

result<std::vector<notification_button>> read_buttons(const page_call& type) {
    auto actions = object_items(type, "actions");
    if (!actions)
        return std::unexpected(actions.error());
    std::vector<notification_button> buttons;
    for (const auto& action : *actions) {
        auto id = read_id(action);
        if (!id)
            return std::unexpected(id.error());
        if (*id == "tap" || *id == "default")
            return fail(
                invalid_args_text("id", type.command, "the action id `" + *id + "` is reserved"));
        auto title = action.arg<std::string>("title");
        if (!title)
            return std::unexpected(title.error());
        buttons.push_back({std::move(*id), std::move(*title)});
    }
    return buttons;
}

void register_action_types(command_scope& s) {
    auto types = object_items(s.call, "types");
    if (!types) {
        s.call.answer.reject(types.error().message);
        return;
    }
    // Every type is read before any is registered: a bad one registers none.
    std::vector<std::pair<std::string, std::vector<notification_button>>> read;
    for (const auto& type : *types) {
        auto id = read_id(type);
        if (!id) {
            s.call.answer.reject(id.error().message);
            return;
        }
        auto buttons = read_buttons(type);
        if (!buttons) {
            s.call.answer.reject(buttons.error().message);
            return;
        }
        read.emplace_back(std::move(*id), std::move(*buttons));
    }
    for (auto& [id, buttons] : read)
        s.book.register_action_type(std::move(id), std::move(buttons));
    s.call.answer.resolve(nullptr);
}

result<desk::json> create_channel(command_scope& s) {
    auto id = read_id(s.call);
    if (!id)
        return std::unexpected(id.error());
    auto name = s.call.arg<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    auto description = s.call.arg<std::optional<std::string>>("description");
    if (!description)
        return std::unexpected(description.error());
    s.book.create_channel({std::move(*id), std::move(*name), std::move(*description)});
    return nullptr;
}

result<desk::json> delete_channel(command_scope& s) {
    auto id = s.call.arg<std::string>("id");
    if (!id)
        return std::unexpected(id.error());
    if (!s.book.delete_channel(*id))
        return fail("no notification channel `" + *id + "`");
    return nullptr;
}

// The event a page listener names, and the handler it is registered with.
result<std::pair<std::string_view, std::uint32_t>> read_listener(const page_call& call) {
    auto event = call.arg<std::string>("event");
    if (!event)
        return std::unexpected(event.error());
    std::string_view name;
    if (*event == "action")
        name = detail::notification_action_event;
    else if (*event == "closed")
        name = detail::notification_closed_event;
    else
        return fail(invalid_args_text("event", call.command,
                                      "no notification event `" + *event +
                                          "`; the events are \"action\" and \"closed\""));
    auto handler = call.arg<std::uint32_t>("handler");
    if (!handler)
        return std::unexpected(handler.error());
    return std::pair{name, *handler};
}

result<desk::json> register_listener(command_scope& s) {
    auto listener = read_listener(s.call);
    if (!listener)
        return std::unexpected(listener.error());
    s.a.listen_page(s.call.webview, std::string(listener->first), listener->second);
    return listener->second;
}

result<desk::json> remove_listener(command_scope& s) {
    auto listener = read_listener(s.call);
    if (!listener)
        return std::unexpected(listener.error());
    s.a.unlisten_page(s.call.webview, listener->first, listener->second);
    return nullptr;
}

// Commands that answer from what they return, at once.
struct immediate_command {
    std::string_view name;
    result<desk::json> (*run)(command_scope&);
};

constexpr immediate_command immediate_commands[] = {
    {"is_permission_granted",
     [](command_scope&) -> result<desk::json> {
         return notification_plugin::is_permission_granted();
     }},
    {"permission_state",
     [](command_scope&) -> result<desk::json> { return notification_plugin::permission_state(); }},
    {"request_permission",
     [](command_scope&) -> result<desk::json> { return notification_plugin::permission_state(); }},
    {"check_permissions",
     [](command_scope&) -> result<desk::json> {
         desk::json states = desk::json::object();
         states["notifications"] = notification_plugin::permission_state();
         return states;
     }},
    {"get_active", [](command_scope& s) -> result<desk::json> { return s.book.active(); }},
    {"get_pending", [](command_scope&) -> result<desk::json> { return desk::json::array(); }},
    {"create_channel", create_channel},
    {"delete_channel", delete_channel},
    {"list_channels", [](command_scope& s) -> result<desk::json> { return s.book.channels(); }},
    {"register_listener", register_listener},
    {"remove_listener", remove_listener},
};

// Commands that answer the call themselves, some once the desktop has answered.
struct answering_command {
    std::string_view name;
    void (*run)(command_scope&);
};

constexpr answering_command answering_commands[] = {
    {"notify", show},   {"show", show},
    {"batch", batch},   {"remove_active", remove_active},
    {"cancel", cancel}, {"register_action_types", register_action_types},
};

} // namespace

bool notification_plugin::handle(app& a, std::string_view command, page_call& call) {
    m_book->set_app(a);
    command_scope scope{*this, *m_book, a, call};
    for (const auto& entry : immediate_commands)
        if (entry.name == command) {
            answer_with(call, entry.run(scope));
            return true;
        }
    for (const auto& entry : answering_commands)
        if (entry.name == command) {
            entry.run(scope);
            return true;
        }
    return false;
}

} // namespace desk
