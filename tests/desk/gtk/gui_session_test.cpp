// The test process that session_cleanup.sh starts, to end it in the ways a test process ends and
// look at what is left. Skipped in every other run.

#include "gui_session.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>

namespace desk::gtk {
namespace {

// DESK_SESSION_CHECK says how to end: "fail" fails an assertion and returns; "hold:<file>" writes
// the file once everything runs and waits to be killed.
TEST(gui_session, started_by_the_clean_up_check) {
    const char* check = std::getenv("DESK_SESSION_CHECK");
    if (!check)
        GTEST_SKIP() << "started by session_cleanup.sh";
    // Every kind of helper: the display, the bus, a window manager, and the engine's processes.
    testing::ensure_window_manager();
    auto context = testing::web_context_serving({{"/index.html", "<!doctype html><p>up</p>"}});
    GtkWidget* view = webkit_web_view_new_with_context(context.get());
    GtkWidget* window = testing::show_in_window(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "desk://localhost/index.html");
    ASSERT_TRUE(
        testing::run_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
    EXPECT_EQ(testing::evaluate(WEBKIT_WEB_VIEW(view), "document.body.textContent"), "\"up\"");

    const std::string_view how = check;
    if (how.starts_with("hold:")) {
        std::ofstream(std::string(how.substr(5))) << "ready\n";
        (void)testing::run_until([] { return false; }, std::chrono::minutes(2));
    }
    gtk_widget_destroy(window);
    ADD_FAILURE() << "ended as the clean-up check asked";
}

} // namespace
} // namespace desk::gtk
