#include "desk/gtk/gtk_menu_bar.hpp"

#include "desk/gtk/signal.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace desk::gtk {

namespace {

using kind = backend::menu_node::kind;

struct named_key {
    std::string_view name;
    guint keyval;
};

constexpr std::array named_keys{
    named_key{"Enter", GDK_KEY_Return},
    named_key{"Tab", GDK_KEY_Tab},
    named_key{"Space", GDK_KEY_space},
    named_key{"Backspace", GDK_KEY_BackSpace},
    named_key{"Delete", GDK_KEY_Delete},
    named_key{"Escape", GDK_KEY_Escape},
    named_key{"Insert", GDK_KEY_Insert},
    named_key{"Home", GDK_KEY_Home},
    named_key{"End", GDK_KEY_End},
    named_key{"PageUp", GDK_KEY_Page_Up},
    named_key{"PageDown", GDK_KEY_Page_Down},
    named_key{"Up", GDK_KEY_Up},
    named_key{"Down", GDK_KEY_Down},
    named_key{"Left", GDK_KEY_Left},
    named_key{"Right", GDK_KEY_Right},
};

std::optional<guint> keyval_of(std::string_view key) {
    if (key.size() == 1) {
        // Letters are bound by their lower-case key value, as GTK's own accelerators are.
        guint value = gdk_unicode_to_keyval(g_ascii_tolower(key[0]));
        return value == GDK_KEY_VoidSymbol ? std::nullopt : std::optional(value);
    }
    for (const auto& entry : named_keys)
        if (entry.name == key)
            return entry.keyval;
    if (key.size() >= 2 && key[0] == 'F') {
        int n = 0;
        auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
        if (error == std::errc{} && end == key.data() + key.size() && n >= 1 && n <= 24)
            return GDK_KEY_F1 + static_cast<guint>(n - 1);
    }
    return std::nullopt;
}

// Replaces "{}" in `label` with the application's name.
std::string fill_in(std::string_view label, std::string_view app_name) {
    std::string out(label);
    if (auto at = out.find("{}"); at != std::string::npos)
        out.replace(at, 2, app_name);
    return out;
}

// The icon at menu size (16 x 16 logical pixels), scaled from the image's own pixels.
gobject_ptr<GdkPixbuf> menu_icon(const util::rgba_image& image) {
    auto pixels = gobject_ptr<GdkPixbuf>::adopt(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                       static_cast<int>(image.height)));
    if (!pixels)
        return {};
    const int stride = gdk_pixbuf_get_rowstride(pixels.get());
    guchar* to = gdk_pixbuf_get_pixels(pixels.get());
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(to + std::size_t(y) * stride, image.rgba.data() + std::size_t(y) * image.width * 4,
                    std::size_t(image.width) * 4);
    return gobject_ptr<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(pixels.get(), 16, 16, GDK_INTERP_BILINEAR));
}

// A menu item with the icon before its label (GTK 3 has no icon item that is not deprecated).
GtkWidget* icon_item(const backend::menu_node& node) {
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (auto icon = menu_icon(*node.icon))
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(icon.get()), FALSE, FALSE, 0);
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    return item;
}

} // namespace

void apply_item_state(backend::menu_node& root, const backend::menu_node& item) {
    std::vector<backend::menu_node*> pending{&root};
    while (!pending.empty()) {
        auto* node = pending.back();
        pending.pop_back();
        if (node->key == item.key) {
            node->text = item.text;
            node->enabled = item.enabled;
            node->checked = item.checked;
            return;
        }
        for (auto& child : node->children)
            pending.push_back(&child);
    }
}

std::optional<gdk_shortcut> to_gdk(const accelerator& shortcut) {
    auto keyval = keyval_of(shortcut.key);
    if (!keyval)
        return std::nullopt;
    unsigned modifiers = 0;
    if (shortcut.has(modifier::primary) || shortcut.has(modifier::control))
        modifiers |= GDK_CONTROL_MASK;
    if (shortcut.has(modifier::alt))
        modifiers |= GDK_MOD1_MASK;
    if (shortcut.has(modifier::shift))
        modifiers |= GDK_SHIFT_MASK;
    if (shortcut.has(modifier::super))
        modifiers |= GDK_SUPER_MASK;
    return gdk_shortcut{*keyval, GdkModifierType(modifiers)};
}

std::optional<predefined_look> look_of(predefined_item item) {
    switch (item) {
    case predefined_item::separator:
        return predefined_look{"", ""};
    case predefined_item::about:
        return predefined_look{"About {}", ""};
    case predefined_item::quit:
        return predefined_look{"Quit {}", "CmdOrCtrl+Q"};
    case predefined_item::undo:
        return predefined_look{"Undo", "CmdOrCtrl+Z"};
    case predefined_item::redo:
        return predefined_look{"Redo", "CmdOrCtrl+Shift+Z"};
    case predefined_item::cut:
        return predefined_look{"Cut", "CmdOrCtrl+X"};
    case predefined_item::copy:
        return predefined_look{"Copy", "CmdOrCtrl+C"};
    case predefined_item::paste:
        return predefined_look{"Paste", "CmdOrCtrl+V"};
    case predefined_item::select_all:
        return predefined_look{"Select All", "CmdOrCtrl+A"};
    case predefined_item::fullscreen:
        return predefined_look{"Toggle Full Screen", "F11"};
    case predefined_item::minimize:
        return predefined_look{"Minimize", "CmdOrCtrl+M"};
    case predefined_item::maximize:
        return predefined_look{"Zoom", ""};
    case predefined_item::close_window:
        return predefined_look{"Close Window", "CmdOrCtrl+W"};
    case predefined_item::services:
    case predefined_item::hide:
    case predefined_item::hide_others:
    case predefined_item::show_all:
        break;
    }
    return std::nullopt;
}

menu_bar_widget::menu_bar_widget(const backend::menu_node& root, std::string app_name,
                                 chosen_hook chosen, menu_shell shell)
    : m_app_name(std::move(app_name))
    , m_chosen(std::move(chosen))
    , m_bar(gobject_ptr<GtkWidget>::adopt(GTK_WIDGET(
          g_object_ref_sink(shell == menu_shell::bar ? gtk_menu_bar_new() : gtk_menu_new()))))
    , m_accel(gobject_ptr<GtkAccelGroup>::adopt(gtk_accel_group_new())) {
    if (shell == menu_shell::popup)
        gtk_menu_set_accel_group(GTK_MENU(m_bar.get()), m_accel.get());
    add_children(GTK_MENU_SHELL(m_bar.get()), root);
}

void menu_bar_widget::add_children(GtkMenuShell* shell, const backend::menu_node& parent) {
    for (const auto& child : parent.children) {
        if (GtkWidget* item = make_item(child))
            gtk_menu_shell_append(shell, item);
    }
}

GtkWidget* menu_bar_widget::make_item(const backend::menu_node& node) {
    std::optional<accelerator> shortcut = node.shortcut;
    GtkWidget* item = nullptr;
    switch (node.type) {
    case kind::submenu: {
        item = gtk_menu_item_new_with_label(node.text.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), m_accel.get());
        add_children(GTK_MENU_SHELL(menu), node);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        break;
    }
    case kind::check:
        item = gtk_check_menu_item_new_with_label(node.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
        break;
    case kind::item:
        item = node.icon ? icon_item(node) : gtk_menu_item_new_with_label(node.text.c_str());
        break;
    case kind::predefined: {
        auto look = look_of(node.predefined);
        if (!look)
            return nullptr;
        if (node.predefined == predefined_item::separator)
            return gtk_separator_menu_item_new();
        std::string name = node.about_name.value_or(m_app_name);
        std::string label = node.text.empty() ? fill_in(look->label, name) : node.text;
        item = gtk_menu_item_new_with_label(label.c_str());
        if (!look->shortcut.empty())
            if (auto parsed = accelerator::parse(look->shortcut))
                shortcut = std::move(*parsed);
        break;
    }
    }
    gtk_widget_set_sensitive(item, node.enabled);
    if (shortcut)
        if (auto key = to_gdk(*shortcut))
            gtk_widget_add_accelerator(item, "activate", m_accel.get(), key->keyval, key->modifiers,
                                       GTK_ACCEL_VISIBLE);
    entry& stored = m_entries[node.key];
    stored.widget = item;
    stored.node = node;
    stored.node.children.clear();
    if (node.type != kind::submenu) {
        // A check item flips its own mark before "activate" reaches handlers connected here; the
        // core flips its state to match and the update that follows finds the mark in place.
        stored.activate =
            connect<void(GtkMenuItem*)>(item, "activate", [this, key = node.key](GtkMenuItem*) {
                auto found = m_entries.find(key);
                if (found != m_entries.end() && m_chosen)
                    m_chosen(found->second.node);
            });
    }
    return item;
}

void menu_bar_widget::update(const backend::menu_node& item) {
    auto found = m_entries.find(item.key);
    if (found == m_entries.end())
        return;
    entry& stored = found->second;
    stored.node.text = item.text;
    stored.node.enabled = item.enabled;
    stored.node.checked = item.checked;
    GtkWidget* widget = stored.widget;
    gtk_widget_set_sensitive(widget, item.enabled);
    // A predefined item without a text of its own keeps GTK's label. An icon item's label sits
    // in a box of its own; its owner rebuilds the menu instead.
    if ((stored.node.type != kind::predefined || !item.text.empty()) && !stored.node.icon)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.text.c_str());
    if (stored.node.type == kind::check) {
        // Setting the mark activates the item in GTK 3; that is no choice of the user's.
        g_signal_handler_block(widget, stored.activate);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        g_signal_handler_unblock(widget, stored.activate);
    }
}

} // namespace desk::gtk
