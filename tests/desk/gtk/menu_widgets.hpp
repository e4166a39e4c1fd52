#pragma once

// Reading GTK menus in real-window tests. Main thread.

#include <gtk/gtk.h>
#include <string>
#include <string_view>

namespace desk::gtk::testing {

// The labels of a menu shell's items ("-" for a separator), submenus in brackets.
inline std::string labels(GtkWidget* shell) {
    std::string out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* child = children; child; child = child->next) {
        auto* item = GTK_MENU_ITEM(child->data);
        if (!out.empty())
            out += ", ";
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            out += "-";
            continue;
        }
        const char* label = gtk_menu_item_get_label(item);
        out += label ? label : "(no label)";
        if (GtkWidget* sub = gtk_menu_item_get_submenu(item))
            out += " [" + labels(sub) + "]";
    }
    g_list_free(children);
    return out;
}

inline GtkWidget* menu_bar_of(GtkWindow* window) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child; child = child->next)
        if (GTK_IS_MENU_BAR(child->data))
            found = GTK_WIDGET(child->data);
    g_list_free(children);
    return found;
}

// The item labelled `label` anywhere under `shell`.
inline GtkWidget* item_labelled(GtkWidget* shell, std::string_view label) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* child = children; child && !found; child = child->next) {
        auto* item = GTK_MENU_ITEM(child->data);
        const char* text =
            GTK_IS_SEPARATOR_MENU_ITEM(item) ? nullptr : gtk_menu_item_get_label(item);
        if (text && text == label)
            found = GTK_WIDGET(item);
        else if (GtkWidget* sub = gtk_menu_item_get_submenu(item))
            found = item_labelled(sub, label);
    }
    g_list_free(children);
    return found;
}

} // namespace desk::gtk::testing
