#include "desk/core/menu.hpp"

#include "desk/core/detail/menu_state.hpp"

#include <atomic>

namespace desk {
namespace detail {

namespace {
std::atomic<std::uint64_t> next_key = 1;
} // namespace

std::uint64_t next_menu_key() {
    return next_key.fetch_add(1);
}

menu_entry_state::menu_entry_state(kind type, std::string id, std::string text, bool enabled,
                                   bool checked, std::optional<accelerator> shortcut,
                                   predefined_item predefined,
                                   std::optional<std::string> about_name)
    : key(next_menu_key())
    , type(type)
    , id(std::move(id))
    , shortcut(std::move(shortcut))
    , predefined(predefined)
    , about_name(std::move(about_name))
    , text(std::move(text))
    , enabled(enabled)
    , checked(checked) {}

backend::menu_node menu_entry_state::snapshot(bool with_children) const {
    std::vector<std::shared_ptr<menu_entry_state>> kids;
    backend::menu_node node;
    {
        std::lock_guard guard(mutex);
        node.key = key;
        node.type = type;
        node.id = id;
        node.text = text;
        node.enabled = enabled;
        node.checked = checked;
        node.shortcut = shortcut;
        node.predefined = predefined;
        node.about_name = about_name;
        if (with_children)
            kids = children;
    }
    for (const auto& child : kids)
        node.children.push_back(child->snapshot(true));
    return node;
}

std::shared_ptr<menu_entry_state> menu_entry_state::of(const menu_entry& entry) {
    return std::visit([](const menu_handle& h) { return h.m_state; }, entry);
}

menu_entry menu_entry_state::to_entry(std::shared_ptr<menu_entry_state> state) {
    switch (state->type) {
    case kind::item:
        return menu_item(std::move(state));
    case kind::check:
        return check_menu_item(std::move(state));
    case kind::predefined:
        return predefined_menu_item(std::move(state));
    case kind::submenu:
        break;
    }
    return submenu(std::move(state));
}

} // namespace detail

namespace {

using detail::menu_entry_state;
using kind = menu_entry_state::kind;

result<std::optional<accelerator>> parse_shortcut(std::string_view text) {
    if (text.empty())
        return std::optional<accelerator>{};
    auto parsed = accelerator::parse(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    return std::optional<accelerator>(std::move(*parsed));
}

std::shared_ptr<menu_entry_state>
make_state(kind type, std::string id, std::string text, bool enabled, bool checked,
           std::optional<accelerator> shortcut = {},
           predefined_item predefined = predefined_item::separator,
           std::optional<std::string> about_name = {}) {
    return std::make_shared<menu_entry_state>(type, std::move(id), std::move(text), enabled,
                                              checked, std::move(shortcut), predefined,
                                              std::move(about_name));
}

} // namespace

const std::string& menu_handle::id() const {
    return m_state->id;
}

std::string menu_handle::text() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->text;
}

bool menu_handle::is_enabled() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->enabled;
}

result<void> menu_handle::set_text(std::string text) const {
    return m_state->change([&] { m_state->text = std::move(text); });
}

result<void> menu_handle::set_enabled(bool enabled) const {
    return m_state->change([&] { m_state->enabled = enabled; });
}

result<menu_item> menu_item::create(std::string id, std::string text, bool enabled,
                                    std::string_view shortcut) {
    auto accel = parse_shortcut(shortcut);
    if (!accel)
        return std::unexpected(accel.error());
    return menu_item(
        make_state(kind::item, std::move(id), std::move(text), enabled, false, std::move(*accel)));
}

result<check_menu_item> check_menu_item::create(std::string id, std::string text, bool enabled,
                                                bool checked, std::string_view shortcut) {
    auto accel = parse_shortcut(shortcut);
    if (!accel)
        return std::unexpected(accel.error());
    return check_menu_item(make_state(kind::check, std::move(id), std::move(text), enabled, checked,
                                      std::move(*accel)));
}

bool check_menu_item::is_checked() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->checked;
}

result<void> check_menu_item::set_checked(bool checked) const {
    return m_state->change([&] { m_state->checked = checked; });
}

predefined_menu_item predefined_menu_item::create(predefined_item item,
                                                  std::optional<std::string> text) {
    return predefined_menu_item(
        make_state(kind::predefined, {}, text.value_or(std::string{}), true, false, {}, item));
}

predefined_menu_item predefined_menu_item::about(std::optional<std::string> text,
                                                 std::optional<std::string> app_name) {
    return predefined_menu_item(make_state(kind::predefined, {}, text.value_or(std::string{}), true,
                                           false, {}, predefined_item::about, std::move(app_name)));
}

predefined_menu_item predefined_menu_item::separator() {
    return create(predefined_item::separator);
}

predefined_item predefined_menu_item::kind() const {
    return m_state->predefined;
}

result<submenu> submenu::create(std::string text, bool enabled, std::vector<menu_entry> entries) {
    auto state = make_state(kind::submenu, {}, std::move(text), enabled, false);
    for (const auto& entry : entries)
        state->children.push_back(menu_entry_state::of(entry));
    return submenu(std::move(state));
}

result<void> submenu::append(menu_entry entry) const {
    auto child = menu_entry_state::of(entry);
    std::lock_guard guard(m_state->mutex);
    if (m_state->installed)
        return fail("the submenu is part of an installed menu bar and cannot change");
    m_state->children.push_back(std::move(child));
    return {};
}

std::vector<menu_entry> submenu::entries() const {
    std::vector<std::shared_ptr<menu_entry_state>> children;
    {
        std::lock_guard guard(m_state->mutex);
        children = m_state->children;
    }
    std::vector<menu_entry> out;
    for (auto& child : children)
        out.push_back(menu_entry_state::to_entry(std::move(child)));
    return out;
}

result<menu> menu::create(std::vector<submenu> submenus) {
    auto root = make_state(kind::submenu, {}, {}, true, false);
    for (const auto& sub : submenus)
        root->children.push_back(menu_entry_state::of(sub));
    return menu(std::move(root));
}

std::vector<submenu> menu::submenus() const {
    std::vector<submenu> out;
    for (auto& entry : std::get<submenu>(menu_entry_state::to_entry(m_root)).entries())
        out.push_back(std::get<submenu>(std::move(entry)));
    return out;
}

} // namespace desk
