#include "desk/plugins/autostart.hpp"
#include "desk/plugins/files.hpp"
#include "tests/desk/plugins/glib_reader.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using desk::plugins::autostart;
using desk::plugins::read_file;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::glib_launch_argv;
using desk::plugins::testing::glib_value;
using desk::plugins::testing::temp_dir;

class Autostart : public ::testing::Test {
protected:
    autostart make(std::string program = "/opt/My App/app") {
        auto made = autostart::create("app.test", "My App", std::move(program),
                                      fake_env({{"XDG_CONFIG_HOME", config.path()}}));
        EXPECT_TRUE(made) << made.error().message;
        return std::move(*made);
    }
    void write_entry(const std::string& text) {
        std::filesystem::create_directories(entry_path.parent_path());
        std::ofstream(entry_path) << text;
    }

    temp_dir config;
    std::filesystem::path entry_path = config / "autostart" / "app.test.desktop";
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsTheProgramWithoutArguments) {
    auto entry = make();
    EXPECT_EQ(entry.path(), entry_path);
    EXPECT_EQ(entry.is_enabled(), false);

    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled(), true);
    auto text = read_file(entry_path);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(glib_value(**text, "Type"), "Application");
    EXPECT_EQ(glib_value(**text, "Name"), "My App");
    auto exec = glib_value(**text, "Exec");
    ASSERT_TRUE(exec);
    EXPECT_EQ(glib_launch_argv(*exec, "unused"), std::vector<std::string>{"/opt/My App/app"});

    // Nothing but the entry is left in the folder: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry_path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Autostart, DisableRemovesTheEntryAndAnAbsentEntryIsAlreadyDisabled) {
    auto entry = make();
    EXPECT_TRUE(entry.disable());
    ASSERT_TRUE(entry.enable());
    ASSERT_TRUE(entry.disable());
    EXPECT_FALSE(std::filesystem::exists(entry_path));
    EXPECT_EQ(entry.is_enabled(), false);
    EXPECT_TRUE(entry.disable());
}

TEST_F(Autostart, EntriesTurnedOffByTheDesktopCountAsDisabledUntilEnabledAgain) {
    struct test_case {
        const char* text;
        bool enabled;
    };
    const test_case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=app\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nName=x\n[Desktop Action y]\nHidden=true\n", true},
        {"", true},
    };
    auto entry = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_entry(c.text);
        EXPECT_EQ(entry.is_enabled(), c.enabled);
        if (!c.enabled) {
            ASSERT_TRUE(entry.enable());
            EXPECT_EQ(entry.is_enabled(), true);
        }
    }
}

TEST_F(Autostart, FailuresNameThePathAndTheSystemError) {
    auto entry = make();
    std::filesystem::create_directories(entry_path); // a folder where the file belongs
    auto state = entry.is_enabled();
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().message.find(entry_path.string()), std::string::npos);
    EXPECT_NE(state.error().message.find("Is a directory"), std::string::npos)
        << state.error().message;
    std::filesystem::create_directories(entry_path / "child");
    auto removed = entry.disable();
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find(entry_path.string()), std::string::npos);

    std::filesystem::remove_all(config / "autostart");
    std::ofstream(config / "autostart") << "a file where the folder belongs";
    auto enabled = entry.enable();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().message.find((config / "autostart").string()), std::string::npos)
        << enabled.error().message;
}

TEST_F(Autostart, ProgramPathThatCannotBeWrittenIsAnErrorAndLeavesNoFile) {
    auto entry = make("relative/app");
    auto enabled = entry.enable();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().message.find(entry_path.string()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(entry_path));
}

TEST(AutostartPath, FollowsTheConfigFolderAndRefusesUnusableInput) {
    auto home = autostart::create("app.test", "App", "/a", fake_env({{"HOME", "/home/u"}}));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->path(), "/home/u/.config/autostart/app.test.desktop");
    EXPECT_FALSE(autostart::create("../evil", "App", "/a", fake_env({{"HOME", "/home/u"}})));
    EXPECT_FALSE(autostart::create("app.test", "", "/a", fake_env({{"HOME", "/home/u"}})));
}

} // namespace
