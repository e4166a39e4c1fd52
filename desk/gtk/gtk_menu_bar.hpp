#pragma once

#include "desk/core/backend.hpp"
#include "desk/gtk/gobject_ptr.hpp"

#include <cstdint>
#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace desk::gtk {

// A shortcut as GTK binds it. "CmdOrCtrl" is Control here.
struct gdk_shortcut {
    guint keyval = 0;
    GdkModifierType modifiers = GdkModifierType(0);

    friend bool operator==(const gdk_shortcut&, const gdk_shortcut&) = default;
};

// None for a key GDK has no key value for.
[[nodiscard]] std::optional<gdk_shortcut> to_gdk(const accelerator& shortcut);

// How a predefined item looks in a GTK menu bar: its label when the application gives none
// ("{}" stands for the application's name) and its usual shortcut. None for the items GTK has no
// counterpart of (Services, Hide, Hide Others, Show All): they are left out of the bar.
struct predefined_look {
    std::string_view label;
    std::string_view shortcut; // an accelerator text; empty for none
};
[[nodiscard]] std::optional<predefined_look> look_of(predefined_item item);

// Copies the text, enabled and checked state of `item` to the entry with its key under `root`.
void apply_item_state(backend::menu_node& root, const backend::menu_node& item);

// What a menu tree is built as: a window's menu bar, or a GtkMenu of its own (a context menu,
// a tray icon's menu).
enum class menu_shell { bar, popup };

// One window's GtkMenuBar, built from the menu tree, with its shortcuts in an accelerator group
// that the window adds. Each window has its own: a GTK widget has one parent. Main thread.
class menu_bar_widget {
public:
    // `chosen` hears every entry the user picks, with the entry as it was last updated (no
    // children). It must not destroy this object from inside the call.
    using chosen_hook = std::function<void(const backend::menu_node& entry)>;

    menu_bar_widget(const backend::menu_node& root, std::string app_name, chosen_hook chosen,
                    menu_shell shell = menu_shell::bar);
    menu_bar_widget(const menu_bar_widget&) = delete;
    menu_bar_widget& operator=(const menu_bar_widget&) = delete;

    [[nodiscard]] GtkWidget* widget() const { return m_bar.get(); }
    [[nodiscard]] GtkAccelGroup* accel_group() const { return m_accel.get(); }

    // Applies the text, enabled and checked state of `item` to its widget.
    void update(const backend::menu_node& item);

private:
    struct entry {
        GtkWidget* widget = nullptr; // owned by the bar's widget tree
        gulong activate = 0;
        backend::menu_node node; // without children
    };

    void add_children(GtkMenuShell* shell, const backend::menu_node& parent);
    GtkWidget* make_item(const backend::menu_node& node);

    std::string m_app_name;
    chosen_hook m_chosen;
    gobject_ptr<GtkWidget> m_bar;
    gobject_ptr<GtkAccelGroup> m_accel;
    std::unordered_map<std::uint64_t, entry> m_entries;
};

} // namespace desk::gtk
