#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/desktop_entry.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using desk::plugins::autostart_plugin;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AutostartPlugin, EntryNamedAfterTheApplicationStartsThisExecutable) {
    temp_dir config;
    desk::headless::harness h;
    auto b = desk::builder{};
    b.plugin(std::make_unique<autostart_plugin>(
        fake_env({{"XDG_CONFIG_HOME", config.path().string()}})));
    auto started = h.start(std::move(b), desk_test::make_context());
    ASSERT_TRUE(started) << started.error().message;
    const auto& login = started->plugin<autostart_plugin>();

    EXPECT_EQ(login.is_enabled(), false);
    ASSERT_TRUE(login.enable());
    EXPECT_EQ(login.is_enabled(), true);
    auto text = read_text(config / "autostart" / "org.example.test.desktop");
    EXPECT_EQ(desk::plugins::desktop_entry::find_value(text, "Name"), "Test App");
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(desk::plugins::desktop_entry::find_value(text, "Exec"),
              desk::plugins::desktop_entry::exec_value(self, "").value());
    ASSERT_TRUE(login.disable());
    EXPECT_EQ(login.is_enabled(), false);
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
