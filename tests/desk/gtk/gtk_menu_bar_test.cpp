#include "app_session.hpp"
#include "desk/gtk/gtk_menu_bar.hpp"
#include "menu_widgets.hpp"

#include <gtest/gtest.h>

namespace desk::gtk {
namespace {

using testing::driver;
using testing::item_labelled;
using testing::labels;
using testing::menu_bar_of;

TEST(to_gdk, binds_shortcuts_with_control_for_the_command_key) {
    struct row {
        std::string_view text;
        guint keyval;
        unsigned modifiers;
    };
    const row rows[] = {
        {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK},
        {"CmdOrCtrl+Shift+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"Alt+Shift+CmdOrCtrl+V", GDK_KEY_v, GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK},
        {"Ctrl+Super+1", GDK_KEY_1, GDK_CONTROL_MASK | GDK_SUPER_MASK},
        {"CmdOrCtrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
        {"CmdOrCtrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
        {"F11", GDK_KEY_F11, 0},
        {"Shift+F24", GDK_KEY_F24, GDK_SHIFT_MASK},
        {"PageDown", GDK_KEY_Page_Down, 0},
        {"Ctrl+Enter", GDK_KEY_Return, GDK_CONTROL_MASK},
        {"Space", GDK_KEY_space, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto parsed = accelerator::parse(r.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(to_gdk(*parsed), (gdk_shortcut{r.keyval, GdkModifierType(r.modifiers)}));
    }
}

TEST(look_of, leaves_out_the_items_gtk_has_no_counterpart_of) {
    for (auto item : {predefined_item::services, predefined_item::hide,
                      predefined_item::hide_others, predefined_item::show_all})
        EXPECT_FALSE(look_of(item).has_value());
    EXPECT_EQ(look_of(predefined_item::quit)->label, "Quit {}");
    EXPECT_EQ(look_of(predefined_item::copy)->shortcut, "CmdOrCtrl+C");
}

struct test_menu {
    menu_item reload = *menu_item::create("reload", "Reload", true, "CmdOrCtrl+R");
    check_menu_item beta = *check_menu_item::create("beta", "Get Beta Updates", true, false);
    menu_item restart = *menu_item::create("restart-update", "Restart to Update", false);

    // The application menu of a macOS program: GTK has none of the items between About and Quit,
    // and shows one separator where they were.
    result<menu> build() const {
        auto app_menu = submenu::create("Test App", true,
                                        {predefined_menu_item::about(std::nullopt, "Test App"),
                                         predefined_menu_item::separator(),
                                         predefined_menu_item::create(predefined_item::services),
                                         predefined_menu_item::separator(),
                                         predefined_menu_item::create(predefined_item::hide),
                                         predefined_menu_item::create(predefined_item::hide_others),
                                         predefined_menu_item::create(predefined_item::show_all),
                                         predefined_menu_item::separator(),
                                         predefined_menu_item::create(predefined_item::quit)});
        auto view = submenu::create("View", true, {reload, beta, restart});
        auto window =
            submenu::create("Window", true,
                            {predefined_menu_item::create(predefined_item::minimize),
                             predefined_menu_item::create(predefined_item::maximize),
                             predefined_menu_item::create(predefined_item::close_window, "Close")});
        return menu::create({*app_menu, *view, *window});
    }
};

TEST(gtk_menu_bar, shows_the_menu_in_every_window_and_reports_what_the_user_picks) {
    test_menu entries;
    std::vector<std::string> picked; // main thread
    builder b;
    b.menu([&](app&) { return entries.build(); });
    b.on_menu_event([&](app&, const menu_event& event) { picked.push_back(event.id); });
    b.setup([](app& a) -> result<void> {
        auto w = window_builder("main", "index.html").build(a);
        return w ? result<void>{} : std::unexpected(w.error());
    });
    testing::run_app(
        std::move(b), testing::test_context({{"/index.html", "<p>app</p>"}}), [&](driver& d) {
            auto bar = [&](std::string_view label) {
                return menu_bar_of(d.platform().gtk_window(label));
            };
            EXPECT_EQ(d.on_main([&] { return labels(bar("main")); }),
                      "Test App [About Test App, -, Quit Test App], "
                      "View [Reload, Get Beta Updates, Restart to Update], "
                      "Window [Minimize, Zoom, Close]");

            // A shortcut, a plain item and a check item, as the user picks them.
            EXPECT_TRUE(d.on_main([&] {
                return gtk_accel_groups_activate(G_OBJECT(d.platform().gtk_window("main")),
                                                 GDK_KEY_r, GDK_CONTROL_MASK);
            }));
            d.on_main([&] {
                gtk_menu_item_activate(
                    GTK_MENU_ITEM(item_labelled(bar("main"), "Get Beta Updates")));
            });
            EXPECT_TRUE(entries.beta.is_checked());
            auto beta_checked = [&] {
                return bool(gtk_check_menu_item_get_active(
                    GTK_CHECK_MENU_ITEM(item_labelled(bar("main"), "Get Beta Updates"))));
            };
            EXPECT_TRUE(d.on_main(beta_checked));

            // Changes made from another thread reach the widgets and report nothing.
            ASSERT_TRUE(entries.beta.set_checked(false));
            ASSERT_TRUE(entries.restart.set_enabled(true));
            ASSERT_TRUE(entries.reload.set_text("Reload Page"));
            EXPECT_TRUE(d.until([&] { return !beta_checked(); }));
            EXPECT_TRUE(d.on_main([&] {
                return gtk_widget_get_sensitive(item_labelled(bar("main"), "Restart to Update")) &&
                       item_labelled(bar("main"), "Reload Page") != nullptr;
            }));
            d.on_main([&] { EXPECT_EQ(picked, (std::vector<std::string>{"reload", "beta"})); });

            // A window opened later shows the menu as it stands.
            ASSERT_TRUE(window_builder("second", "index.html").build(d.app()));
            EXPECT_EQ(d.on_main([&] { return labels(bar("second")); }),
                      d.on_main([&] { return labels(bar("main")); }));

            // About shows GTK's panel; Close closes the window from inside its own menu.
            d.on_main([&] {
                gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(bar("main"), "About Test App")));
            });
            EXPECT_TRUE(d.until([&] {
                bool shown = false;
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next)
                    shown = shown || (GTK_IS_ABOUT_DIALOG(w->data) &&
                                      gtk_widget_get_visible(GTK_WIDGET(w->data)));
                g_list_free(windows);
                return shown;
            }));
            d.on_main([&] {
                gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(bar("second"), "Close")));
            });
            EXPECT_TRUE(d.until([&] { return d.platform().gtk_window("second") == nullptr; }));
            EXPECT_FALSE(d.app().get_window("second").has_value());
        });
}

} // namespace
} // namespace desk::gtk
