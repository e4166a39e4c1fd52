#pragma once

#include "desk/core/accelerator.hpp"
#include "desk/core/backend.hpp"
#include "desk/core/detail/resources.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Menus that pages make: a tree of entries, each of them a resource of the page. A menu shows as
// a window's menu bar, as a context menu, or as a tray icon's menu; every change of an entry
// that is shown rebuilds what shows it on the next turn of the main loop (a change may come
// from inside the toolkit's own handler of a click on the very entry). Main thread only.
namespace desk::detail {

class app_state;

class page_menu_node final : public resource,
                             public std::enable_shared_from_this<page_menu_node> {
public:
    enum class kind { menu, submenu, item, check, icon, predefined };

    page_menu_node(kind type, std::string owner, std::weak_ptr<app_state> app);

    const std::uint64_t key; // the key menu choices are reported with
    const kind type;
    const std::string owner; // the web view whose page made it
    resource_id rid = 0;

    std::string id; // reported with clicks
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<accelerator> shortcut;
    predefined_item predefined = predefined_item::separator;
    std::shared_ptr<const util::rgba_image> icon;
    std::vector<std::shared_ptr<page_menu_node>> children;

    [[nodiscard]] std::string_view kind_name() const override;
    [[nodiscard]] static std::string_view name_of(kind type);
    [[nodiscard]] bool is_container() const { return type == kind::menu || type == kind::submenu; }
    // True when `other` is this entry or one below it.
    [[nodiscard]] bool contains(const page_menu_node& other) const;
    // Depth first, this entry first.
    [[nodiscard]] std::shared_ptr<page_menu_node> find_id(std::string_view wanted);
    [[nodiscard]] backend::menu_node snapshot() const;
    // {rid, id, kind}: how commands describe an entry to the page.
    [[nodiscard]] desk::json describe() const;

    void did_close() override;

private:
    std::weak_ptr<app_state> m_app;
};

// Something that shows page-made menus and must follow their changes (a tray icon).
class menu_viewer {
public:
    virtual ~menu_viewer() = default;
    virtual void menus_changed() = 0;
};

class page_menus {
public:
    explicit page_menus(app_state& owner)
        : m_owner(owner) {}

    // Makes an entry owned by the page of `webview`, known by its key from now on.
    std::shared_ptr<page_menu_node> make(page_menu_node::kind type, std::string_view webview);
    [[nodiscard]] std::shared_ptr<page_menu_node> find_key(std::uint64_t key) const;

    // Shows `menu` as window `label`'s menu bar; the menu shown there before, if page-made.
    [[nodiscard]] result<std::shared_ptr<page_menu_node>>
    set_window_menu(std::string_view label, std::shared_ptr<page_menu_node> menu);
    // The menu is closed: windows that show it get their own menu bar back.
    void did_close_menu(const page_menu_node& menu);
    // The window is gone.
    void forget_window(std::string_view label);

    void add_viewer(std::weak_ptr<menu_viewer> viewer);
    // An entry changed: what shows page-made menus is rebuilt on the next turn of the loop.
    void changed();
    // The user chose `entry` in window `window_label` (not a predefined item).
    void did_choose(page_menu_node& entry);
    void clear();

private:
    void refresh();

    app_state& m_owner;
    std::unordered_map<std::uint64_t, std::weak_ptr<page_menu_node>> m_keys;
    std::size_t m_pruned_at = 0;
    std::map<std::string, std::shared_ptr<page_menu_node>, std::less<>> m_windows;
    std::vector<std::weak_ptr<menu_viewer>> m_viewers;
    bool m_refresh_posted = false;
};

} // namespace desk::detail
