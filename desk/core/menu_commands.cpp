// The "menu" command group: menus a page makes, shown as a window's menu bar, as a context menu
// or as a tray icon's menu. Every entry (menu, submenu, item, check item, icon item, predefined
// item) is a resource of the page with an id ("rid"); an entry may sit in several menus.
//
//   new            {kind, id?, text?, enabled?, checked?, accelerator?, icon?, item?, items?}
//                  -> {rid, id, kind}
//       kind: "menu", "submenu", "item", "check", "icon" or "predefined". id: the text clicks
//       report (default: the rid as text). accelerator: e.g. "CmdOrCtrl+Shift+S". icon: an
//       image's rid (icon items). item: the predefined item's name ("separator", "copy", "quit",
//       ...; see predefined_names below). items: rids to put in a menu or submenu.
//   create_default {}                               -> {rid, id, kind}  the standard menu bar
//   append, prepend {rid, items: rid | [rid...]}    -> null
//   insert         {rid, items, position}           -> null
//   remove         {rid, item: rid}                 -> null
//   remove_at      {rid, position}                  -> the removed {rid, id, kind}, or null
//   items          {rid}                            -> [{rid, id, kind}...]
//   get            {rid, id}                        -> {rid, id, kind} found depth first, or null
//   popup          {rid, at?: {x, y}, window?}      -> null  (physical pixels from the web
//                                                   view's corner; default: at the pointer)
//   set_as_app_menu    {rid}                        -> the rid of the page-made menu it
//   set_as_window_menu {rid, window?}                  replaces there, or null
//       Both show the menu as the menu bar of a window: the caller's own, or `window` (a
//       label). The window's own menu bar comes back when the menu is closed or its page goes.
//   set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp {rid} -> null
//       Placements of a submenu that only macOS has; accepted without effect.
//   text {rid} -> string; set_text {rid, text}; is_enabled {rid} -> bool; set_enabled {rid,
//   enabled}; is_checked {rid} -> bool; set_checked {rid, checked}; set_accelerator {rid,
//   accelerator: string | null}; set_icon {rid, icon: image rid | null} -> null
//
// A click on an item reaches the page that made it as the event "menu://click" with the payload
// {rid, id} ({rid, id, checked} for a check item, whose mark flips first). Predefined items do
// their platform's work and report nothing.

#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/page_args.hpp"
#include "desk/core/detail/page_menu.hpp"
#include "desk/core/detail/resource_plugins.hpp"

#include <algorithm>
#include <array>

namespace desk::detail {

namespace {

using kind = page_menu_node::kind;

constexpr std::string_view click_event = "menu://click";

struct kind_name {
    std::string_view name;
    kind type;
};
constexpr std::array kind_names{
    kind_name{"menu", kind::menu}, kind_name{"submenu", kind::submenu},
    kind_name{"item", kind::item}, kind_name{"check", kind::check},
    kind_name{"icon", kind::icon}, kind_name{"predefined", kind::predefined},
};

struct predefined_name {
    std::string_view name;
    predefined_item item;
};
constexpr std::array predefined_names{
    predefined_name{"separator", predefined_item::separator},
    predefined_name{"about", predefined_item::about},
    predefined_name{"services", predefined_item::services},
    predefined_name{"hide", predefined_item::hide},
    predefined_name{"hide_others", predefined_item::hide_others},
    predefined_name{"show_all", predefined_item::show_all},
    predefined_name{"quit", predefined_item::quit},
    predefined_name{"undo", predefined_item::undo},
    predefined_name{"redo", predefined_item::redo},
    predefined_name{"cut", predefined_item::cut},
    predefined_name{"copy", predefined_item::copy},
    predefined_name{"paste", predefined_item::paste},
    predefined_name{"select_all", predefined_item::select_all},
    predefined_name{"fullscreen", predefined_item::fullscreen},
    predefined_name{"minimize", predefined_item::minimize},
    predefined_name{"maximize", predefined_item::maximize},
    predefined_name{"close_window", predefined_item::close_window},
};

template <class Table>
std::string names_of(const Table& table) {
    std::string out;
    for (const auto& row : table)
        out += (out.empty() ? "\"" : ", \"") + std::string(row.name) + "\"";
    return out;
}

bool has_text(kind type) {
    return type != kind::menu;
}
bool has_enabled(kind type) {
    return type != kind::menu && type != kind::predefined;
}
bool has_accelerator(kind type) {
    return type == kind::item || type == kind::check || type == kind::icon;
}

// The command group's view of one call: the page's resources and menus.
class menu_call {
public:
    menu_call(app_state& owner, page_call& call)
        : m_owner(owner)
        , m_call(call) {}

    result<std::shared_ptr<page_menu_node>> entry(std::string_view key = "rid") const {
        auto rid = m_call.arg<std::uint32_t>(key);
        if (!rid)
            return std::unexpected(rid.error());
        return m_owner.resources.get<page_menu_node>(m_call.webview, *rid, "a menu entry");
    }

    // An entry that holds others: a menu, or a submenu too when `submenus`.
    result<std::shared_ptr<page_menu_node>> container(bool submenus = true) const {
        auto found = entry();
        if (!found)
            return found;
        auto type = (*found)->type;
        if (type == kind::menu || (submenus && type == kind::submenu))
            return found;
        return fail("resource id " + std::to_string((*found)->rid) + " is not a menu" +
                    (submenus ? " or submenu" : ""));
    }

    // An entry that has the property `what`.
    result<std::shared_ptr<page_menu_node>> with(bool (*has)(kind), std::string_view what) const {
        auto found = entry();
        if (found && !has((*found)->type))
            return fail("the " + std::string(page_menu_node::name_of((*found)->type)) + " entry " +
                        std::to_string((*found)->rid) + " has no " + std::string(what));
        return found;
    }

    // `items`: one rid or an array of them, entries that may go into `into`.
    result<std::vector<std::shared_ptr<page_menu_node>>>
    items(const page_menu_node& into, std::string_view key = "items") const {
        auto value = m_call.arg<desk::json>(key);
        if (!value)
            return std::unexpected(value.error());
        desk::json list = value->is_array() ? *value : desk::json::array({*value});
        std::vector<std::shared_ptr<page_menu_node>> out;
        for (const auto& element : list) {
            if (!element.is_number_unsigned())
                return arg_error(m_call, key, "expected a resource id or an array of them");
            auto rid = element.get<std::uint64_t>();
            auto found = rid > UINT32_MAX ? fail(resource_table::missing_text(0))
                                          : m_owner.resources.get<page_menu_node>(
                                                m_call.webview, resource_id(rid), "a menu entry");
            if (!found)
                return std::unexpected(found.error());
            const auto& child = **found;
            if (child.type == kind::menu)
                return fail("resource id " + std::to_string(rid) +
                            " is a menu, which cannot go into another; use a submenu");
            if (child.contains(into))
                return fail("resource id " + std::to_string(rid) + " holds menu " +
                            std::to_string(into.rid) + " and cannot go into it");
            out.push_back(*found);
        }
        return out;
    }

    result<std::optional<accelerator>> shortcut(std::string_view key = "accelerator") const {
        auto text = optional_arg<std::string>(m_call, key);
        if (!text)
            return std::unexpected(text.error());
        if (!*text || (*text)->empty())
            return std::optional<accelerator>{};
        auto parsed = accelerator::parse(**text);
        if (!parsed)
            return arg_error(m_call, key, parsed.error().message);
        return std::optional(std::move(*parsed));
    }

    result<std::shared_ptr<const util::rgba_image>> icon() const {
        return image_arg(m_owner.resources, m_call, "icon");
    }

    // Makes an entry of the page and enters it in the page's resources.
    std::shared_ptr<page_menu_node> make(kind type) const {
        auto node = m_owner.menus_of_pages.make(type, m_call.webview);
        node->rid = m_owner.resources.add(m_call.webview, node);
        node->id = std::to_string(node->rid);
        return node;
    }

    result<desk::json> create() const;
    desk::json create_default() const;

private:
    app_state& m_owner;
    page_call& m_call;
};

result<desk::json> menu_call::create() const {
    auto name = m_call.arg<std::string>("kind");
    if (!name)
        return std::unexpected(name.error());
    auto known = std::ranges::find(kind_names, *name, &kind_name::name);
    if (known == kind_names.end())
        return arg_error(m_call, "kind", "expected one of " + names_of(kind_names));
    const kind type = known->type;
    auto id = optional_arg<std::string>(m_call, "id");
    auto text = optional_arg<std::string>(m_call, "text");
    auto enabled = optional_arg<bool>(m_call, "enabled");
    auto checked = optional_arg<bool>(m_call, "checked");
    if (!id || !text || !enabled || !checked)
        return std::unexpected((!id        ? id.error()
                                : !text    ? text.error()
                                : !enabled ? enabled.error()
                                           : checked.error()));
    auto keys = has_accelerator(type) ? shortcut() : std::optional<accelerator>{};
    if (!keys)
        return std::unexpected(keys.error());
    auto image = type == kind::icon ? icon() : std::shared_ptr<const util::rgba_image>{};
    if (!image)
        return std::unexpected(image.error());
    predefined_item predefined = predefined_item::separator;
    if (type == kind::predefined) {
        auto item = m_call.arg<std::string>("item");
        if (!item)
            return std::unexpected(item.error());
        auto found = std::ranges::find(predefined_names, *item, &predefined_name::name);
        if (found == predefined_names.end())
            return arg_error(m_call, "item", "expected one of " + names_of(predefined_names));
        predefined = found->item;
    }
    // Checked before anything is made: a failed call leaves no entry behind.
    std::vector<std::shared_ptr<page_menu_node>> children;
    bool with_items =
        (type == kind::menu || type == kind::submenu) && m_call.args.contains("items");
    if (with_items) {
        page_menu_node none(kind::submenu, {}, {}); // nothing can hold a new entry yet
        auto listed = items(none);
        if (!listed)
            return std::unexpected(listed.error());
        children = std::move(*listed);
    }
    auto node = make(type);
    if (*id)
        node->id = std::move(**id);
    if (has_text(type))
        node->text = text->value_or("");
    if (has_enabled(type))
        node->enabled = enabled->value_or(true);
    node->checked = type == kind::check && checked->value_or(false);
    node->shortcut = std::move(*keys);
    node->icon = std::move(*image);
    node->predefined = predefined;
    node->children = std::move(children);
    return node->describe();
}

desk::json menu_call::create_default() const {
    auto standard = [&](predefined_item item) {
        auto node = make(kind::predefined);
        node->predefined = item;
        return node;
    };
    auto sub = [&](std::string text, std::initializer_list<predefined_item> items) {
        auto node = make(kind::submenu);
        node->text = std::move(text);
        for (auto item : items)
            node->children.push_back(standard(item));
        return node;
    };
    using p = predefined_item;
    auto bar = make(kind::menu);
    bar->children = {
        sub(m_owner.context.app_name(), {p::about, p::separator, p::services, p::separator, p::hide,
                                         p::hide_others, p::show_all, p::separator, p::quit}),
        sub("Edit", {p::undo, p::redo, p::separator, p::cut, p::copy, p::paste, p::select_all}),
        sub("View", {p::fullscreen}),
        sub("Window", {p::minimize, p::maximize, p::separator, p::close_window}),
    };
    return bar->describe();
}

result<std::optional<backend::menu_position>> position_arg(const page_call& call) {
    auto at = optional_arg<desk::json>(call, "at");
    if (!at)
        return std::unexpected(at.error());
    if (!*at)
        return std::optional<backend::menu_position>{};
    const auto& value = **at;
    auto coordinate = [&](const char* name) -> std::optional<int> {
        if (!value.is_object() || !value.contains(name) || !value[name].is_number_integer())
            return std::nullopt;
        auto n = value[name].get<std::int64_t>();
        if (n < INT32_MIN || n > INT32_MAX)
            return std::nullopt;
        return int(n);
    };
    auto x = coordinate("x");
    auto y = coordinate("y");
    if (!x || !y)
        return arg_error(call, "at", "expected {x, y} with integer coordinates");
    return std::optional(backend::menu_position{*x, *y});
}

desk::json previous_of(const std::shared_ptr<page_menu_node>& previous) {
    return previous ? desk::json(previous->rid) : desk::json(nullptr);
}

} // namespace

// page_menu_node

page_menu_node::page_menu_node(kind type, std::string owner, std::weak_ptr<app_state> app)
    : key(next_menu_key())
    , type(type)
    , owner(std::move(owner))
    , m_app(std::move(app)) {}

std::string_view page_menu_node::name_of(kind type) {
    for (const auto& row : kind_names)
        if (row.type == type)
            return row.name;
    return "entry";
}

std::string_view page_menu_node::kind_name() const {
    return name_of(type);
}

bool page_menu_node::contains(const page_menu_node& other) const {
    if (this == &other)
        return true;
    return std::ranges::any_of(children, [&](const auto& child) { return child->contains(other); });
}

std::shared_ptr<page_menu_node> page_menu_node::find_id(std::string_view wanted) {
    if (id == wanted)
        return shared_from_this();
    for (const auto& child : children)
        if (auto found = child->find_id(wanted))
            return found;
    return nullptr;
}

backend::menu_node page_menu_node::snapshot() const {
    backend::menu_node node;
    node.key = key;
    switch (type) {
    case kind::menu:
    case kind::submenu:
        node.type = backend::menu_node::kind::submenu;
        break;
    case kind::check:
        node.type = backend::menu_node::kind::check;
        break;
    case kind::predefined:
        node.type = backend::menu_node::kind::predefined;
        break;
    case kind::item:
    case kind::icon:
        node.type = backend::menu_node::kind::item;
        break;
    }
    node.id = id;
    node.text = text;
    node.enabled = enabled;
    node.checked = checked;
    node.shortcut = shortcut;
    node.predefined = predefined;
    node.icon = icon;
    for (const auto& child : children)
        node.children.push_back(child->snapshot());
    return node;
}

desk::json page_menu_node::describe() const {
    desk::json out = desk::json::object();
    out["rid"] = rid;
    out["id"] = id;
    out["kind"] = kind_name();
    return out;
}

void page_menu_node::did_close() {
    if (type != kind::menu)
        return;
    if (auto app = m_app.lock())
        app->menus_of_pages.did_close_menu(*this);
}

// page_menus

std::shared_ptr<page_menu_node> page_menus::make(page_menu_node::kind type,
                                                 std::string_view webview) {
    auto node =
        std::make_shared<page_menu_node>(type, std::string(webview), m_owner.weak_from_this());
    // Entries that have gone leave their keys behind; they are swept once the map has doubled.
    if (m_keys.size() >= 2 * m_pruned_at + 64) {
        std::erase_if(m_keys, [](const auto& pair) { return pair.second.expired(); });
        m_pruned_at = m_keys.size();
    }
    m_keys.emplace(node->key, node);
    return node;
}

std::shared_ptr<page_menu_node> page_menus::find_key(std::uint64_t key) const {
    auto found = m_keys.find(key);
    return found == m_keys.end() ? nullptr : found->second.lock();
}

result<std::shared_ptr<page_menu_node>>
page_menus::set_window_menu(std::string_view label, std::shared_ptr<page_menu_node> menu) {
    auto window = m_owner.find_window(label);
    if (!window || window->closed)
        return fail("there is no window labelled " + std::string(label));
    if (auto shown = m_owner.platform->set_window_menu(label, menu->snapshot()); !shown)
        return std::unexpected(shown.error());
    auto& slot = m_windows[std::string(label)];
    return std::exchange(slot, std::move(menu));
}

void page_menus::did_close_menu(const page_menu_node& menu) {
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (it->second.get() != &menu) {
            ++it;
            continue;
        }
        std::string label = it->first;
        it = m_windows.erase(it);
        if (!m_owner.ended())
            (void)m_owner.platform->set_window_menu(label, std::nullopt);
    }
}

void page_menus::forget_window(std::string_view label) {
    if (auto found = m_windows.find(label); found != m_windows.end())
        m_windows.erase(found);
}

void page_menus::add_viewer(std::weak_ptr<menu_viewer> viewer) {
    std::erase_if(m_viewers, [](const auto& v) { return v.expired(); });
    m_viewers.push_back(std::move(viewer));
}

void page_menus::changed() {
    if (m_refresh_posted)
        return;
    m_refresh_posted = m_owner.post_main([weak = m_owner.weak_from_this()] {
        if (auto app = weak.lock())
            app->menus_of_pages.refresh();
    });
}

void page_menus::refresh() {
    m_refresh_posted = false;
    if (m_owner.ended())
        return;
    for (const auto& [label, menu] : m_windows)
        (void)m_owner.platform->set_window_menu(label, menu->snapshot());
    auto viewers = m_viewers;
    for (const auto& weak : viewers)
        if (auto viewer = weak.lock())
            viewer->menus_changed();
}

void page_menus::did_choose(page_menu_node& entry) {
    desk::json payload = desk::json::object();
    payload["rid"] = entry.rid;
    payload["id"] = entry.id;
    if (entry.type == kind::check) {
        entry.checked = !entry.checked;
        payload["checked"] = entry.checked;
        changed();
    }
    (void)m_owner.emit(entry.owner, click_event, std::move(payload), false);
}

void page_menus::clear() {
    m_windows.clear();
    m_viewers.clear();
    m_keys.clear();
}

void app_state::did_activate_page_menu_item(std::uint64_t key, std::string_view window_label) {
    auto entry = menus_of_pages.find_key(key);
    if (!entry || entry->is_container())
        return;
    if (entry->type == kind::predefined)
        run_predefined(entry->predefined, window_label);
    else
        menus_of_pages.did_choose(*entry);
}

// The command group

bool menu_plugin::handle(app&, std::string_view command, page_call& call) {
    menu_call menus(m_owner, call);
    auto& shown = m_owner.menus_of_pages;
    // A change of an entry's state or of a menu's entries.
    auto change = [&](auto&& fn, auto found) {
        if (rejected(call, found))
            return;
        fn(**found);
        shown.changed();
        call.answer.resolve(nullptr);
    };

    if (command == "new") {
        answer_with(call, menus.create());
    } else if (command == "create_default") {
        call.answer.resolve(menus.create_default());
    } else if (command == "append" || command == "prepend" || command == "insert") {
        auto into = menus.container();
        if (rejected(call, into))
            return true;
        auto items = menus.items(**into);
        if (rejected(call, items))
            return true;
        auto& children = (*into)->children;
        std::size_t at = command == "append" ? children.size() : 0;
        if (command == "insert") {
            auto position = call.arg<std::uint32_t>("position");
            if (rejected(call, position))
                return true;
            if (*position > children.size()) {
                call.answer.reject(
                    arg_error(call, "position",
                              "the menu has " + std::to_string(children.size()) + " entries")
                        .error()
                        .message);
                return true;
            }
            at = *position;
        }
        children.insert(children.begin() + std::ptrdiff_t(at), items->begin(), items->end());
        shown.changed();
        call.answer.resolve(nullptr);
    } else if (command == "remove") {
        auto from = menus.container();
        auto item = menus.entry("item");
        if (rejected(call, from) || rejected(call, item))
            return true;
        auto& children = (*from)->children;
        auto found = std::ranges::find(children, *item);
        if (found == children.end()) {
            call.answer.reject("resource id " + std::to_string((*item)->rid) +
                               " is not an entry of menu " + std::to_string((*from)->rid));
            return true;
        }
        children.erase(found);
        shown.changed();
        call.answer.resolve(nullptr);
    } else if (command == "remove_at") {
        auto from = menus.container();
        auto position = call.arg<std::uint32_t>("position");
        if (rejected(call, from) || rejected(call, position))
            return true;
        auto& children = (*from)->children;
        if (*position >= children.size()) {
            call.answer.resolve(nullptr);
            return true;
        }
        auto removed = children[*position];
        children.erase(children.begin() + *position);
        shown.changed();
        call.answer.resolve(removed->describe());
    } else if (command == "items") {
        auto from = menus.container();
        if (rejected(call, from))
            return true;
        desk::json list = desk::json::array();
        for (const auto& child : (*from)->children)
            list.push_back(child->describe());
        call.answer.resolve(std::move(list));
    } else if (command == "get") {
        auto from = menus.container();
        auto id = call.arg<std::string>("id");
        if (rejected(call, from) || rejected(call, id))
            return true;
        std::shared_ptr<page_menu_node> found;
        for (const auto& child : (*from)->children)
            if ((found = child->find_id(*id)))
                break;
        call.answer.resolve(found ? found->describe() : desk::json(nullptr));
    } else if (command == "popup") {
        auto menu = menus.container();
        auto at = position_arg(call);
        auto window = optional_arg<std::string>(call, "window");
        if (rejected(call, menu) || rejected(call, at) || rejected(call, window))
            return true;
        std::string label = window->value_or(call.window);
        auto core = m_owner.find_window(label);
        if (!core || core->closed) {
            call.answer.reject("there is no window labelled " + label);
            return true;
        }
        answer_with(call, m_owner.platform->popup_menu(label, (*menu)->snapshot(), *at));
    } else if (command == "set_as_app_menu" || command == "set_as_window_menu") {
        auto menu = menus.container(false);
        auto window = command == "set_as_window_menu" ? optional_arg<std::string>(call, "window")
                                                      : std::optional<std::string>{};
        if (rejected(call, menu) || rejected(call, window))
            return true;
        auto previous = shown.set_window_menu(window->value_or(call.window), *menu);
        if (rejected(call, previous))
            return true;
        call.answer.resolve(previous_of(*previous));
    } else if (command == "set_as_help_menu_for_nsapp" ||
               command == "set_as_windows_menu_for_nsapp") {
        auto found = menus.entry();
        if (found && (*found)->type != kind::submenu)
            found = fail("resource id " + std::to_string((*found)->rid) + " is not a submenu");
        answer_with(call, found ? result<void>{} : std::unexpected(found.error()));
    } else if (command == "text") {
        auto found = menus.with(has_text, "text");
        if (!rejected(call, found))
            call.answer.resolve((*found)->text);
    } else if (command == "set_text") {
        auto text = call.arg<std::string>("text");
        if (!rejected(call, text))
            change([&](page_menu_node& n) { n.text = std::move(*text); },
                   menus.with(has_text, "text"));
    } else if (command == "is_enabled") {
        auto found = menus.with(has_enabled, "enabled state");
        if (!rejected(call, found))
            call.answer.resolve((*found)->enabled);
    } else if (command == "set_enabled") {
        auto enabled = call.arg<bool>("enabled");
        if (!rejected(call, enabled))
            change([&](page_menu_node& n) { n.enabled = *enabled; },
                   menus.with(has_enabled, "enabled state"));
    } else if (command == "is_checked" || command == "set_checked") {
        auto found = menus.with([](kind t) { return t == kind::check; }, "check mark");
        if (command == "is_checked") {
            if (!rejected(call, found))
                call.answer.resolve((*found)->checked);
            return true;
        }
        auto checked = call.arg<bool>("checked");
        if (!rejected(call, checked))
            change([&](page_menu_node& n) { n.checked = *checked; }, std::move(found));
    } else if (command == "set_accelerator") {
        auto keys = menus.shortcut();
        if (!rejected(call, keys))
            change([&](page_menu_node& n) { n.shortcut = std::move(*keys); },
                   menus.with(has_accelerator, "accelerator"));
    } else if (command == "set_icon") {
        auto image = menus.icon();
        if (!rejected(call, image))
            change([&](page_menu_node& n) { n.icon = std::move(*image); },
                   menus.with([](kind t) { return t == kind::icon; }, "icon"));
    } else {
        return false;
    }
    return true;
}

} // namespace desk::detail
