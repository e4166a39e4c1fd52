#pragma once

#include "desk/core/accelerator.hpp"
#include "desk/core/backend.hpp"
#include "desk/util/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Menus: a menu bar of submenus holding items, check items, predefined items and nested
// submenus. Every entry is a shared handle: copies refer to the same entry, and a change made
// through any copy (text, enabled, checked), from any thread, is the entry's state at once and
// reaches the installed menu on the main thread.
namespace desk {

namespace detail {
struct menu_entry_state;
} // namespace detail

class menu_item;
class check_menu_item;
class predefined_menu_item;
class submenu;
using menu_entry = std::variant<menu_item, check_menu_item, predefined_menu_item, submenu>;

// What every entry handle has.
class menu_handle {
public:
    // The identifier that menu events carry; empty for predefined items and submenus.
    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_enabled() const;
    // Fail only when the installed menu can no longer be reached (the application has ended).
    [[nodiscard]] result<void> set_text(std::string text) const;
    [[nodiscard]] result<void> set_enabled(bool enabled) const;

protected:
    explicit menu_handle(std::shared_ptr<detail::menu_entry_state> state)
        : m_state(std::move(state)) {}
    std::shared_ptr<detail::menu_entry_state> m_state;

    friend struct detail::menu_entry_state;
    friend class app;
};

class menu_item : public menu_handle {
public:
    // `shortcut` is an accelerator text (see accelerator::parse); empty for none.
    [[nodiscard]] static result<menu_item>
    create(std::string id, std::string text, bool enabled = true, std::string_view shortcut = {});

private:
    friend struct detail::menu_entry_state;
    using menu_handle::menu_handle;
};

class check_menu_item : public menu_handle {
public:
    [[nodiscard]] static result<check_menu_item> create(std::string id, std::string text,
                                                        bool enabled, bool checked,
                                                        std::string_view shortcut = {});
    [[nodiscard]] bool is_checked() const;
    [[nodiscard]] result<void> set_checked(bool checked) const;

private:
    friend struct detail::menu_entry_state;
    using menu_handle::menu_handle;
};

class predefined_menu_item : public menu_handle {
public:
    // `text` replaces the platform's label.
    [[nodiscard]] static predefined_menu_item create(predefined_item kind,
                                                     std::optional<std::string> text = {});
    // The About item; `app_name` is the name its panel shows.
    [[nodiscard]] static predefined_menu_item about(std::optional<std::string> text,
                                                    std::optional<std::string> app_name);
    [[nodiscard]] static predefined_menu_item separator();

    [[nodiscard]] predefined_item kind() const;

private:
    friend struct detail::menu_entry_state;
    using menu_handle::menu_handle;
};

class submenu : public menu_handle {
public:
    [[nodiscard]] static result<submenu> create(std::string text, bool enabled,
                                                std::vector<menu_entry> entries);
    // Fails once the menu bar holding this submenu is installed.
    [[nodiscard]] result<void> append(menu_entry entry) const;
    [[nodiscard]] std::vector<menu_entry> entries() const;

private:
    friend struct detail::menu_entry_state;
    using menu_handle::menu_handle;
};

// A menu bar: its submenus, in order.
class menu {
public:
    [[nodiscard]] static result<menu> create(std::vector<submenu> submenus);
    [[nodiscard]] std::vector<submenu> submenus() const;

private:
    explicit menu(std::shared_ptr<detail::menu_entry_state> root)
        : m_root(std::move(root)) {}
    std::shared_ptr<detail::menu_entry_state> m_root;
    friend class app;
    friend struct detail::menu_entry_state;
};

// A menu entry the user chose, by the entry's identifier.
struct menu_event {
    std::string id;
};

} // namespace desk
