#include "desk/core/detail/path_commands.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using desk::user_directory;
using desk::detail::base_directory;
using desk::detail::folder_sources;

folder_sources sources(std::map<std::string, std::string> env, std::string identifier = "app.id") {
    return folder_sources{
        .env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            if (found == env.end())
                return std::nullopt;
            return found->second;
        },
        .identifier = std::move(identifier),
        .cwd = "/work/dir",
        .downloads = [] { return std::filesystem::path("/dl"); },
        .user_dir = [](user_directory kind) -> std::optional<std::filesystem::path> {
            if (kind == user_directory::desktop)
                return "/home/u/Desktop";
            return std::nullopt;
        },
    };
}

std::string folder(std::string_view directory, const folder_sources& s) {
    auto found = base_directory(directory, s);
    return found ? found->string() : "error: " + found.error().message;
}

TEST(BaseDirectories, FollowTheXdgRulesAndTheApplicationsIdentifier) {
    const std::map<std::string, std::string> home_only{{"HOME", "/home/u"}};
    const std::map<std::string, std::string> all{
        {"HOME", "/home/u"},        {"XDG_DATA_HOME", "/x/data"},   {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_CACHE_HOME", "/x/c"}, {"XDG_STATE_HOME", "/x/state"}, {"XDG_RUNTIME_DIR", "/run/u"},
        {"TMPDIR", "/x/tmp"}};
    const std::map<std::string, std::string> relative{
        {"HOME", "/home/u"}, {"XDG_DATA_HOME", "x/data"}, {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"}};
    struct row {
        std::string directory;
        const std::map<std::string, std::string>* env;
        std::string expected;
    };
    const row rows[] = {
        {"home", &home_only, "/home/u"},
        {"data", &home_only, "/home/u/.local/share"},
        {"local_data", &all, "/x/data"},
        {"data", &relative, "/home/u/.local/share"},
        {"config", &home_only, "/home/u/.config"},
        {"config", &all, "/x/conf"},
        {"cache", &home_only, "/home/u/.cache"},
        {"cache", &all, "/x/c"},
        {"app_data", &home_only, "/home/u/.local/share/app.id"},
        {"app_local_data", &all, "/x/data/app.id"},
        {"app_config", &all, "/x/conf/app.id"},
        {"app_cache", &home_only, "/home/u/.cache/app.id"},
        {"app_log", &home_only, "/home/u/.local/state/app.id/logs"},
        {"app_log", &all, "/x/state/app.id/logs"},
        {"temp", &home_only, "/tmp"},
        {"temp", &all, "/x/tmp"},
        {"temp", &relative, "/tmp"},
        {"runtime", &all, "/run/u"},
        {"runtime", &relative,
         "error: the runtime folder is unknown: XDG_RUNTIME_DIR is not set to an absolute path"},
        {"download", &home_only, "/dl"},
        {"desktop", &home_only, "/home/u/Desktop"},
        {"video", &home_only, "error: the desktop names no videos folder"},
        {"Home", &home_only,
         "error: unknown directory `Home`; known: app_cache, app_config, app_data, "
         "app_local_data, app_log, audio, cache, config, data, desktop, document, download, home, "
         "local_data, picture, public, runtime, temp, template, video"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.directory);
        EXPECT_EQ(folder(r.directory, sources(*r.env)), r.expected);
    }
}

TEST(BaseDirectories, WithoutAHomeFolderTheyAreBelowTheWorkingFolder) {
    for (const auto& env : {std::map<std::string, std::string>{},
                            std::map<std::string, std::string>{{"HOME", ""}}}) {
        EXPECT_EQ(folder("app_data", sources(env)), "/work/dir/.local/share/app.id");
        EXPECT_EQ(folder("config", sources(env)), "/work/dir/.config");
        EXPECT_EQ(folder("home", sources(env)), "error: the home folder is unknown: HOME is not set");
    }
}

TEST(BaseDirectories, AnIdentifierThatIsNoFileNameNamesNoApplicationFolder) {
    for (const char* identifier : {"", "..", "a/b"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(folder("app_config", sources({{"HOME", "/home/u"}}, identifier)),
                  "error: application identifier \"" + std::string(identifier) +
                      "\" cannot name a file");
        EXPECT_EQ(folder("config", sources({{"HOME", "/home/u"}}, identifier)), "/home/u/.config");
    }
}

} // namespace
