#include "desk/plugins/xdg.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace desk::plugins;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;

TEST(Identifier, OnlyOnePlainPathComponentNamesFiles) {
    for (std::string_view good : {"app.example.desktop", "a", "..a", "with space"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(check_identifier(good));
    }
    for (std::string_view bad :
         {std::string_view(""), std::string_view("."), std::string_view(".."),
          std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(check_identifier(bad));
    }
}

TEST(UserFolders, AbsoluteXdgVariableElseHomeElseRelative) {
    struct test_case {
        std::map<std::string, std::string> env;
        std::filesystem::path config, data;
    };
    const test_case cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
         "/x/config",
         "/x/data"},
        {{{"XDG_CONFIG_HOME", "relative/config"},
          {"XDG_DATA_HOME", "relative/data"},
          {"HOME", "/home/u"}},
         "/home/u/.config",
         "/home/u/.local/share"},
        {{{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.config",
         "/home/u/.local/share"},
        {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/share"},
        {{{"HOME", ""}}, ".config", ".local/share"},
        {{}, ".config", ".local/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(config_home(fake_env(c.env)), c.config);
        EXPECT_EQ(data_home(fake_env(c.env)), c.data);
    }
}

TEST(SystemFolders, AbsoluteEntriesOfTheListElseTheDefaults) {
    using paths = std::vector<std::filesystem::path>;
    struct test_case {
        std::map<std::string, std::string> env;
        paths data, config;
    };
    const test_case cases[] = {
        {{{"XDG_DATA_DIRS", "/a:/b/"}, {"XDG_CONFIG_DIRS", "/c"}}, {"/a", "/b/"}, {"/c"}},
        {{{"XDG_DATA_DIRS", "relative::/a:"}, {"XDG_CONFIG_DIRS", "x:y"}},
         {"/a"},
         {"/etc/xdg"}},
        {{{"XDG_DATA_DIRS", ""}}, {"/usr/local/share", "/usr/share"}, {"/etc/xdg"}},
        {{}, {"/usr/local/share", "/usr/share"}, {"/etc/xdg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.front());
        EXPECT_EQ(data_dirs(fake_env(c.env)), c.data);
        EXPECT_EQ(config_dirs(fake_env(c.env)), c.config);
    }
}

class RuntimeDir : public ::testing::Test {
protected:
    std::filesystem::path fallback() const {
        return tmp / ("app.test-" + std::to_string(::geteuid()));
    }
    desk::result<std::filesystem::path> resolve(std::map<std::string, std::string> env) {
        env.emplace("TMPDIR", tmp.path());
        return private_runtime_dir("app.test", fake_env(std::move(env)));
    }

    temp_dir runtime; // mkdtemp: 0700, ours
    temp_dir tmp;
};

TEST_F(RuntimeDir, PrivateXdgRuntimeDirIsUsedAsItIs) {
    auto dir = resolve({{"XDG_RUNTIME_DIR", runtime.path()}});
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, runtime.path());
    EXPECT_FALSE(std::filesystem::exists(fallback()));
}

TEST_F(RuntimeDir, UnusableXdgRuntimeDirFallsBackToAPrivateFolder) {
    auto shared = runtime / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    for (std::string value : {std::string(), std::string("relative/dir"), shared.string(),
                              (runtime / "missing").string()}) {
        SCOPED_TRACE(value);
        auto dir = resolve({{"XDG_RUNTIME_DIR", value}});
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_EQ(*dir, fallback());
        struct stat info {};
        ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

TEST_F(RuntimeDir, FallbackNameTakenByALinkOrAnOpenFolderIsRefused) {
    auto elsewhere = runtime / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, fallback());
    auto linked = resolve({});
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message.find(fallback().string()), std::string::npos);

    std::filesystem::remove(fallback());
    std::filesystem::create_directory(fallback());
    ::chmod(fallback().c_str(), 0770);
    EXPECT_FALSE(resolve({}));
}

} // namespace
