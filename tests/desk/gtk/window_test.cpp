/*
 * Drives the GTK window wrapper on a real display and checks that size, title, focus, full-screen,
 * minimised state, position, decoration and close requests reach the window system and read back.
 * The window system applies most changes asynchronously, so each test polls with run_until instead
 * of reading straight after a call. Reads checked without polling, such as the title and hide,
 * must take effect at once. Tests that need a window manager ask for one first.
 */
#include "desk/gtk/window.hpp"
#include "gui_session.hpp"

#include <gtest/gtest.h>

namespace desk::gtk {
namespace {

using testing::run_until;

class window_test : public ::testing::Test {
protected:
    // Runs before each test body, since no widget can be created without a display.
    void SetUp() override { testing::ensure_display(); }
};

TEST_F(window_test, shows_with_its_title_inner_size_and_minimum_and_takes_focus) {
    window w(gtk_label_new("content"),
             {.title = "Main", .width = 1360, .height = 860, .min_width = 760, .min_height = 520});
    w.show();
    ASSERT_TRUE(
        run_until([&] { return w.is_visible() && w.inner_size() == std::pair(1360, 860); }));
    EXPECT_EQ(w.title(), "Main");

    // Below the minimum the window stops at it.
    w.set_inner_size(300, 200);
    // 300 by 200 is under the 760 by 520 minimum on both axes, so both clamp.
    ASSERT_TRUE(run_until([&] { return w.inner_size() == std::pair(760, 520); }));
    w.set_title("Other");
    EXPECT_EQ(w.title(), "Other");

    w.focus();
    ASSERT_TRUE(run_until([&] { return w.is_focused(); }));

    w.hide();
    EXPECT_FALSE(w.is_visible());
}

TEST_F(window_test, full_screen_and_minimise_follow_the_window_manager) {
    testing::ensure_window_manager();
    window w(gtk_label_new("content"), {.title = "Main"});
    w.show();
    // Waits until the window is mapped, so the window manager knows it before any state change is
    // asked for.
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.gtk_window())); }));

    w.set_fullscreen(true);
    ASSERT_TRUE(run_until([&] { return w.is_fullscreen(); }));
    w.set_fullscreen(false);
    ASSERT_TRUE(run_until([&] { return !w.is_fullscreen(); }));

    // Iconifies through GTK rather than the wrapper, so is_minimised must follow the window
    // manager's state, not a flag the wrapper set itself.
    gtk_window_iconify(w.gtk_window());
    ASSERT_TRUE(run_until([&] { return w.is_minimised(); }));
    w.unminimise();
    ASSERT_TRUE(run_until([&] { return !w.is_minimised(); }));
}

TEST_F(window_test, moves_where_asked_and_reports_every_change) {
    testing::ensure_window_manager();
    window w(gtk_label_new("content"), {.title = "Main", .width = 400, .height = 300});
    int changes = 0;
    w.on_changed = [&] { ++changes; };
    w.show();
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.gtk_window())); }));
    // The callback is set before show, so showing itself is counted.
    EXPECT_GT(changes, 0) << "showing is a change";

    int before = changes;
    w.move(120, 90);
    // The window manager may have moved the frame before the configure event reaches us, so the
    // position can read right while the report is still on its way.
    ASSERT_TRUE(run_until([&] { return w.position() == std::pair(120, 90); }));
    EXPECT_TRUE(run_until([&] { return changes > before; }));

    before = changes;
    w.set_decorated(false);
    EXPECT_FALSE(w.is_decorated());
    EXPECT_GT(changes, before);

    before = changes;
    w.hide();
    EXPECT_GT(changes, before);
}

TEST_F(window_test, close_request_is_asked_and_can_be_refused) {
    window w(gtk_label_new("content"), {.title = "Main"});
    int asked = 0;
    w.on_close_requested = [&] {
        ++asked;
        return close_verdict::keep_open;
    };
    w.show();
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The event drops a reference to its window when freed, hence the extra reference taken here.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w.gtk_window()))));
    gtk_main_do_event(event);
    gdk_event_free(event);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(w.is_visible());
}

} // namespace
} // namespace desk::gtk
