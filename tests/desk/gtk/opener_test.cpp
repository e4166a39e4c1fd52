#include "desk/gtk/opener.hpp"
#include "gui_session.hpp"
#include "tests/desk/plugins/fake_file_manager.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace desk::gtk {
namespace {

namespace fs = std::filesystem;
using desk::plugins::testing::fake_file_manager;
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

TEST_F(opener_test, reveal_asks_the_file_manager_to_show_the_file) {
    fs::path file = m_root / "report (2).pdf";
    std::ofstream(file) << "x";
    fake_file_manager manager(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                              fake_file_manager::answer::shown);
    reveal_file(file);
    ASSERT_TRUE(run_until([&] { return !manager.calls().empty(); }));
    EXPECT_EQ(manager.calls(), std::vector<std::vector<std::string>>{
                                   {"file://" + m_root.string() + "/report%20(2).pdf"}});
}

TEST_F(opener_test, reveal_opens_the_folder_when_no_file_manager_shows_the_file) {
    fs::path file = m_root / "report.pdf";
    std::ofstream(file) << "x";
    // None on the bus, then one that answers an error.
    reveal_file(file);
    // GIO hands a local folder to the handler as a path.
    EXPECT_EQ(wait_for_record(), m_root.string());
    fs::remove(m_record);
    fake_file_manager manager(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                              fake_file_manager::answer::error);
    reveal_file(file);
    EXPECT_EQ(wait_for_record(), m_root.string());
    EXPECT_EQ(manager.calls().size(), 1u);
}

} // namespace
} // namespace desk::gtk
