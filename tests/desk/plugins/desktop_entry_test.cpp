/*
 * Tests the desktop_entry helpers. exec_value quotes a program path and adds field codes,
 * string_value escapes text, render writes key/value pairs as a file, and find_value reads one key
 * back. Most checks render a value and then read it back with a GLib-style reader and
 * launch-argument expander. That tests both the escaping of string values and the quoting of Exec
 * together.
 */
#include "desk/plugins/desktop_entry.hpp"
#include "tests/desk/plugins/glib_reader.hpp"

#include <gtest/gtest.h>

namespace {

namespace entry = desk::plugins::desktop_entry;
using desk::plugins::testing::glib_launch_argv;
using desk::plugins::testing::glib_value;

TEST(DesktopEntry, ExecValueStartsExactlyTheProgramWhateverItsPathHolds) {
    // The "&" and "$HOME" in the URL must reach argv unexpanded.
    const std::string url = "my-app://open?x=1&y=$HOME";
    // Each path mixes in quotes, backticks, "$", backslashes, "%", shell operators, a newline, a
    // tab, non-ASCII text or a trailing backslash. Each must come back as exactly two arguments:
    // the path and the URL.
    for (std::string path : {
             "/usr/bin/app",
             "/opt/My App/bin/app",
             "/opt/a\"b/app",
             "/opt/`touch pwned`/app",
             "/opt/$HOME/app",
             "/opt/back\\slash/app",
             "/opt/back\\\\\"two/app",
             "/opt/100%u/app",
             "/opt/%%/app",
             "/opt/'single'; rm -rf x & y | z/app",
             "/opt/line\nbreak/app",
             "/opt/tab\there/app",
             "/opt/ünï 日本/app",
             "/opt/end\\",
         }) {
        SCOPED_TRACE(path);
        auto exec = entry::exec_value(path, "%u");
        ASSERT_TRUE(exec) << exec.error().message;
        auto read = glib_value(entry::render({{"Exec", *exec}}), "Exec");
        ASSERT_TRUE(read) << *exec;
        auto argv = glib_launch_argv(*read, url);
        ASSERT_TRUE(argv) << *read;
        EXPECT_EQ(*argv, (std::vector<std::string>{path, url}));
    }
}

TEST(DesktopEntry, ExecValueWithoutFieldCodesIsTheProgramAlone) {
    // With no field codes the value ends at the closing quote, with no trailing blank.
    auto exec = entry::exec_value("/opt/My App/app", "");
    ASSERT_TRUE(exec);
    EXPECT_EQ(*exec, "\"/opt/My App/app\"");
}

// Launchers that split the line on blanks and read no quotes start a plain path only when it is
// written bare; every path with another character stays quoted (the table above starts them).
TEST(DesktopEntry, PlainProgramPathsAreWrittenBare) {
    // Letters, digits and "_ . + , : @ - /" stay bare. "~ * # ( ) %" and non-ASCII characters
    // force quotes, and "%" is also doubled to "%%" so that it is not read as a field code.
    const std::pair<std::string, std::string> rows[] = {
        {"/usr/bin/quorin-kestrow", "/usr/bin/quorin-kestrow %u"},
        {"/opt/app_1.2+b,c:d@e/bin/app", "/opt/app_1.2+b,c:d@e/bin/app %u"},
        {"/opt/a~b/app", "\"/opt/a~b/app\" %u"},
        {"/opt/a*b/app", "\"/opt/a*b/app\" %u"},
        {"/opt/a#b/app", "\"/opt/a#b/app\" %u"},
        {"/opt/a(b)/app", "\"/opt/a(b)/app\" %u"},
        {"/opt/a%b/app", "\"/opt/a%%b/app\" %u"},
        {"/opt/ü/app", "\"/opt/ü/app\" %u"},
    };
    for (const auto& [path, expected] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(entry::exec_value(path, "%u"), expected);
    }
}

TEST(DesktopEntry, ProgramPathsTheFormatCannotCarryAreRefused) {
    // An empty or relative path, the control bytes 0x01 and 0x7f, and invalid UTF-8 are all
    // refused. The invalid UTF-8 cases are a lone 0xff, a truncated sequence, an encoded surrogate
    // and an overlong encoding.
    for (std::string path : {"", "relative/app", "/opt/\x01/app", "/opt/\x7f/app", "/opt/\xff/app",
                             "/opt/\xc3/app", "/opt/\xed\xa0\x80/app", "/opt/\xc0\xaf/app"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(entry::exec_value(path, "%u"));
    }
}

TEST(DesktopEntry, StringValuesReadBackUnchangedAndAddNoKey) {
    // A newline followed by "Injected=true" must stay inside the Name value, and backslash
    // sequences already in the text must read back literally.
    for (std::string text : {"Plain Name", " leading", "trailing ", "  both  ", "a\\b", "a\\sb",
                             "line\nInjected=true", "tab\tand\rreturn", "ünï 日本", "=#[x]"}) {
        SCOPED_TRACE(text);
        auto value = entry::string_value(text);
        ASSERT_TRUE(value) << value.error().message;
        auto file = entry::render({{"Name", *value}});
        EXPECT_EQ(glib_value(file, "Name"), text);
        EXPECT_EQ(glib_value(file, "Injected"), std::nullopt);
    }
}

TEST(DesktopEntry, FindValueLooksOnlyAtTheMainGroupsExactKey) {
    struct test_case {
        std::string text;
        std::optional<std::string> hidden;
    };
    // Blanks around the key and value and a trailing \r are trimmed. Comments, localised keys,
    // longer key names, other groups and a line without "=" are ignored. A value in a group before
    // [Desktop Entry] does not count, but the main group's value after it does.
    const test_case cases[] = {
        {"[Desktop Entry]\nHidden=true\n", "true"},
        {"[Desktop Entry]\n  Hidden =  true  \r\n", "true"},
        {"# Hidden=true\n[Desktop Entry]\nName=x\n", std::nullopt},
        {"[Desktop Entry]\n#Hidden=true\nHidden[de]=true\nHiddenX=true\n", std::nullopt},
        {"[Desktop Entry]\nName=x\n[Desktop Action a]\nHidden=true\n", std::nullopt},
        {"[Other]\nHidden=true\n[Desktop Entry]\nHidden=false", "false"},
        {"[Desktop Entry]\nHidden\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(entry::find_value(c.text, "Hidden"), c.hidden);
    }
}

} // namespace
