#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/menu.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desk::detail {

struct menu_entry_state;

// A key for a new menu entry, unique within the process: the application's menu and the menus
// pages make draw from the same keys, so a reported choice names one entry.
[[nodiscard]] std::uint64_t next_menu_key();

// Where changes of an installed entry go: the application, which applies them on the main thread.
class menu_sink {
public:
    virtual ~menu_sink() = default;
    [[nodiscard]] virtual result<void> entry_changed(std::shared_ptr<menu_entry_state> entry) = 0;
};

struct menu_entry_state : std::enable_shared_from_this<menu_entry_state> {
    using kind = backend::menu_node::kind;

    menu_entry_state(kind type, std::string id, std::string text, bool enabled, bool checked,
                     std::optional<accelerator> shortcut, predefined_item predefined,
                     std::optional<std::string> about_name);

    const std::uint64_t key;
    const kind type;
    const std::string id;
    const std::optional<accelerator> shortcut;
    const predefined_item predefined;
    const std::optional<std::string> about_name;

    mutable std::mutex mutex;
    std::string text;
    bool enabled;
    bool checked;
    std::vector<std::shared_ptr<menu_entry_state>> children;
    bool installed = false;
    std::weak_ptr<menu_sink> sink;

    [[nodiscard]] backend::menu_node snapshot(bool with_children) const;

    // Changes the state under the lock, then hands the entry to its sink when installed.
    template <class Fn>
    result<void> change(Fn&& fn) {
        std::shared_ptr<menu_sink> target;
        {
            std::lock_guard guard(mutex);
            fn();
            target = sink.lock();
            if (!target && installed)
                return fail("the menu's application has ended");
        }
        return target ? target->entry_changed(shared_from_this()) : result<void>{};
    }

    static std::shared_ptr<menu_entry_state> of(const menu_entry& entry);
    static menu_entry to_entry(std::shared_ptr<menu_entry_state> state);
    static menu make_menu(std::shared_ptr<menu_entry_state> root) { return menu(std::move(root)); }
    static const std::shared_ptr<menu_entry_state>& root_of(const menu& m) { return m.m_root; }
};

} // namespace desk::detail
