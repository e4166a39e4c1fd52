#include "desk/gtk/opener.hpp"
#include "gui_session.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace desk::gtk {
namespace {

namespace fs = std::filesystem;
using testing::run_until;

// A private XDG setup whose default handler for x-desk-test: links and for folders is a script
// that appends its arguments to a file.
class opener_test : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensure_display();
        m_root = fs::temp_directory_path() / ("desk-opener-" + std::to_string(getpid()));
        fs::create_directories(m_root / "data/applications");
        fs::create_directories(m_root / "config");
        m_record = m_root / "opened.txt";
        fs::path script = m_root / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << m_record.string()
                              << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(m_root / "data/applications/desk-test-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/x-desk-test;inode/directory;\n";
        std::ofstream(m_root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/x-desk-test=desk-test-opener.desktop\n"
               "inode/directory=desk-test-opener.desktop\n";
        g_setenv("XDG_DATA_HOME", (m_root / "data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), TRUE);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The handler runs as a separate process: wait until it has written a line.
    std::string wait_for_record() {
        std::string line;
        run_until([&] {
            std::ifstream in(m_record);
            return static_cast<bool>(std::getline(in, line));
        });
        return line;
    }

    fs::path m_root;
    fs::path m_record;
};

TEST_F(opener_test, opens_urls_with_the_default_handler_and_reports_glib_errors) {
    // Characters a shell would act on reach the handler as one plain argument.
    const std::string url = "x-desk-test://open/a;b$(touch%20x)'\"";
    ASSERT_TRUE(open_url(url).has_value());
    EXPECT_EQ(wait_for_record(), url);

    auto missing = open_url("x-desk-nothing-handles-this:foo");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().message.empty());
}

// A stand-in file manager on the test's session bus, served from its own thread and context
// (the call under test blocks the main thread).
class file_manager {
public:
    file_manager() {
        m_thread = std::thread([this] { serve(); });
        while (!m_ready)
            std::this_thread::yield();
    }
    ~file_manager() {
        m_stop = true;
        g_main_context_wakeup(m_context);
        m_thread.join();
    }
    std::string shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    void serve() {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface>"
            "</node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<file_manager*>(data);
                GVariant* uris = g_variant_get_child_value(parameters, 0);
                char* text = g_variant_print(uris, FALSE);
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_shown = text;
                }
                g_free(text);
                g_variant_unref(uris);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        g_variant_unref(owned);
        m_ready = true;
        while (!m_stop)
            g_main_context_iteration(m_context, TRUE);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    std::thread m_thread;
    GMainContext* m_context = nullptr;
    std::atomic<bool> m_ready = false;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::string m_shown;
};

TEST_F(opener_test, reveal_asks_the_file_manager_to_show_the_file) {
    fs::path file = m_root / "report (2).pdf";
    std::ofstream(file) << "x";
    file_manager manager;
    ASSERT_TRUE(reveal_file(file).has_value());
    EXPECT_EQ(manager.shown(), "['file://" + m_root.string() + "/report%20(2).pdf']");
}

TEST_F(opener_test, reveal_without_a_file_manager_opens_the_folder) {
    fs::path file = m_root / "report.pdf";
    std::ofstream(file) << "x";
    ASSERT_TRUE(reveal_file(file).has_value());
    // GIO hands a local folder to the handler as a path.
    EXPECT_EQ(wait_for_record(), m_root.string());
}

} // namespace
} // namespace desk::gtk
