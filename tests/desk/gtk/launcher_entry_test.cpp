#include "desk/gtk/launcher_entry.hpp"
#include "gui_session.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace desk::gtk {
namespace {

using testing::run_until;

TEST(launcher_entry, update_signal_carries_the_count_and_its_visibility) {
    testing::ensure_display();
    auto bus =
        gobject_ptr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    std::vector<std::string> updates;
    guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* path, const char*, const char*,
           GVariant* parameters, gpointer data) {
            EXPECT_TRUE(g_str_has_prefix(path, "/com/canonical/unity/launcherentry/"));
            char* text = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->push_back(text);
            g_free(text);
        },
        &updates, nullptr);

    launcher_entry entry("org.example.app.desktop");
    for (std::int64_t count : {3, 1, 0, -5})
        entry.set_count(count);
    ASSERT_TRUE(run_until([&] { return updates.size() == 4; }));
    const char* app = "'application://org.example.app.desktop'";
    EXPECT_EQ(updates[0],
              std::string("(") + app + ", {'count': <int64 3>, 'count-visible': <true>})");
    EXPECT_EQ(updates[1],
              std::string("(") + app + ", {'count': <int64 1>, 'count-visible': <true>})");
    EXPECT_EQ(updates[2],
              std::string("(") + app + ", {'count': <int64 0>, 'count-visible': <false>})");
    EXPECT_EQ(updates[3], updates[2]);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
}

TEST(launcher_entry, without_a_session_bus_nothing_happens) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/desk-test-bus", TRUE);
    launcher_entry entry("org.example.app.desktop");
    entry.set_count(2);
    entry.set_count(0);
}

} // namespace
} // namespace desk::gtk
