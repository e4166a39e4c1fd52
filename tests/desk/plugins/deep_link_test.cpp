/*
 * Tests deep_link and render_launcher_entry. from_settings turns a settings document into
 * lowercased schemes, or into an error that names the bad member. startup_links picks out the
 * arguments of those schemes. The rendered launcher text is read back with a GLib-style reader, so
 * the tests check what a desktop would actually see and run, not just the raw text.
 */
#include "desk/plugins/deep_link.hpp"
#include "tests/desk/plugins/glib_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using desk::plugins::deep_link;
using desk::plugins::launcher_entry;
using desk::plugins::render_launcher_entry;
using desk::plugins::testing::glib_launch_argv;
using desk::plugins::testing::glib_value;
using nlohmann::json;

TEST(DeepLink, SchemesComeFromTheDesktopSettings) {
    auto links = deep_link::from_settings(json::parse(R"({"desktop": {"schemes": ["my-app"]}})"));
    ASSERT_TRUE(links) << links.error().message;
    EXPECT_EQ(links->schemes(), std::vector<std::string>{"my-app"});

    // "My-App" is lowercased, a plus, dot or hyphen may follow the first letter, and members other
    // than "desktop" are ignored.
    auto several = deep_link::from_settings(
        json::parse(R"({"mobile": [], "desktop": {"schemes": ["My-App", "x+y.z-1"]}})"));
    ASSERT_TRUE(several) << several.error().message;
    EXPECT_EQ(several->schemes(), (std::vector<std::string>{"my-app", "x+y.z-1"}));

    for (const char* none :
         {"null", "{}", R"({"desktop": {}})", R"({"desktop": {"schemes": []}})"}) {
        SCOPED_TRACE(none);
        auto empty = deep_link::from_settings(json::parse(none));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->schemes().empty());
    }
}

TEST(DeepLink, BadSettingsAreAnErrorThatNamesTheMember) {
    struct test_case {
        const char* settings;
        const char* mentioned;
    };
    // A top-level value that is not an object, a "desktop" that is not an object, and a "schemes"
    // that is not an array are each named. An element that is not a string, starts with a digit,
    // holds a blank or colon, or is empty is named by its index, as 7 at [1].
    const test_case cases[] = {
        {R"(["my-app"])", "object"},
        {R"({"desktop": ["my-app"]})", "\"desktop\""},
        {R"({"desktop": {"schemes": "my-app"}})", "\"desktop.schemes\""},
        {R"({"desktop": {"schemes": ["ok", 7]}})", "[1]"},
        {R"({"desktop": {"schemes": ["1abc"]}})", "[0]"},
        {R"({"desktop": {"schemes": ["my app"]}})", "[0]"},
        {R"({"desktop": {"schemes": ["my-app:"]}})", "[0]"},
        {R"({"desktop": {"schemes": [""]}})", "[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        auto links = deep_link::from_settings(json::parse(c.settings));
        ASSERT_FALSE(links);
        EXPECT_NE(links.error().message.find(c.mentioned), std::string::npos)
            << links.error().message;
    }
}

TEST(DeepLink, StartupLinksAreTheArgumentsOfOurSchemesKeptAsGiven) {
    // "Other" is lowercased too, so "other:" matches below.
    deep_link links({"my-app", "Other"});
    // The first argument is skipped as the program path, even though it is a my-app link.
    // "MY-APP:Open?X=%20" and "other:" with nothing after the colon are kept. A scheme that only
    // appears later in the text, a longer or shorter name, a leading blank, no colon, an empty
    // string and a non-ASCII scheme are all left out.
    const std::vector<std::string> args = {
        "my-app://program-path-is-never-a-link",
        "my-app://issues/42",
        "--help",
        "/home/u/file.txt",
        "https://example.com/my-app:",
        "MY-APP:Open?X=%20",
        "other:",
        "my-appx://no",
        "my-ap://no",
        " my-app://leading-blank",
        "my-app",
        "",
        "ünï:x",
    };
    EXPECT_EQ(links.startup_links(args),
              (std::vector<std::string>{"my-app://issues/42", "MY-APP:Open?X=%20", "other:"}));
    EXPECT_TRUE(links.startup_links({}).empty());
}

TEST(DeepLink, LauncherEntryRegistersTheProgramForItsSchemes) {
    // The space and "$" in the path must reach the launched argv unchanged, and "Second" appears
    // lowercased in MimeType, where every entry ends with ";".
    auto text = render_launcher_entry(
        {.name = "My App", .program = "/opt/My App/$bin/app", .schemes = {"my-app", "Second"}});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(glib_value(*text, "Type"), "Application");
    EXPECT_EQ(glib_value(*text, "Name"), "My App");
    EXPECT_EQ(glib_value(*text, "MimeType"), "x-scheme-handler/my-app;x-scheme-handler/second;");
    EXPECT_EQ(glib_value(*text, "NoDisplay"), "false");
    auto exec = glib_value(*text, "Exec");
    ASSERT_TRUE(exec);
    EXPECT_EQ(glib_launch_argv(*exec, "my-app://x"),
              (std::vector<std::string>{"/opt/My App/$bin/app", "my-app://x"}));
    // Keys left empty are left out.
    for (const char* key : {"Comment", "Icon", "StartupWMClass", "Categories"})
        EXPECT_EQ(glib_value(*text, key), std::nullopt) << key;
}

TEST(DeepLink, LauncherEntryCarriesWhatMenusAndLaunchersShow) {
    // The keys come in a fixed order. The comment's newline and trailing blank are escaped as \n
    // and \s, and the list values end with ";".
    auto text = render_launcher_entry({.name = "My App",
                                       .comment = "Tracks\nissues ",
                                       .program = "/usr/bin/my-app",
                                       .icon = "org.example.app",
                                       .startup_wm_class = "org.example.app",
                                       .categories = {"Office", "ProjectManagement"},
                                       .schemes = {"my-app"}});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=My App\nComment=Tracks\\nissues\\s\n"
                     "Exec=/usr/bin/my-app %u\nIcon=org.example.app\n"
                     "StartupWMClass=org.example.app\nMimeType=x-scheme-handler/my-app;\n"
                     "Categories=Office;ProjectManagement;\nTerminal=false\nNoDisplay=false\n");
    EXPECT_EQ(glib_value(*text, "Comment"), "Tracks\nissues ");
}

TEST(DeepLink, LauncherEntryRefusesWhatItCannotWriteSafely) {
    // The rows hold, in turn, an empty name, a relative program, a scheme containing ";", a
    // control character in the name, a comment that is not UTF-8, a category containing ";" and an
    // empty category. Each of them must render to an error.
    const launcher_entry entries[] = {
        {.name = "", .program = "/usr/bin/app", .schemes = {"my-app"}},
        {.name = "App", .program = "app", .schemes = {"my-app"}},
        {.name = "App", .program = "/usr/bin/app", .schemes = {"my-app;text/html"}},
        {.name = "Bad\x01", .program = "/usr/bin/app", .schemes = {"my-app"}},
        {.name = "App", .comment = "\xff", .program = "/usr/bin/app", .schemes = {"my-app"}},
        {.name = "Cat;egory", .program = "/usr/bin/app", .categories = {"A;B"}},
        {.name = "Empty category", .program = "/usr/bin/app", .categories = {""}},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name + " " + entry.program);
        EXPECT_FALSE(render_launcher_entry(entry));
    }
}

} // namespace
