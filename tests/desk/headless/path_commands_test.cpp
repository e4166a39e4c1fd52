/*
 * Checks the path commands that a page of window "main" may call, on a headless harness whose
 * launch reports "/usr/bin/prog" started in "/home/u/work". The fixture grants only the eight path
 * commands and opens the main window in SetUp. It turns each call's outcome into one string: the
 * answer when that is a JSON string, otherwise the text desk_test::error_text gives. Table-driven
 * tests compare the text functions, join and resolve, argument errors and the named directories.
 * The directory test uses scoped_env, so each case sees fixed HOME and XDG values whatever the
 * machine has.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using desk_test::error_text;
using json = nlohmann::json;

// Sets an environment variable for the life of the object (tests of one process run one after
// the other; no thread of the application reads the environment meanwhile).
class scoped_env {
public:
    // Saves the variable's current value, if it has one, before changing it, so that the
    // destructor can put back exactly what was there. An empty `value` removes the variable for
    // the object's life rather than setting it to an empty string.
    scoped_env(const char* name, std::optional<std::string> value)
        : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Restores in either direction: a variable that was unset before is removed again rather than
    // left with the test's value. Objects in one scope are destroyed in reverse order, so no_home
    // first puts back "/home/u", and then home puts back the machine's own value.
    ~scoped_env() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Copying is forbidden because each copy would restore on destruction, and the later one could
    // overwrite a newer value.
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    // Only the pointer is kept, so the name's storage must outlive the object, as the string
    // literals used here do.
    const char* m_name;
    // Empty when the variable was unset at construction, which tells the destructor to unset it
    // rather than set it.
    std::optional<std::string> m_old;
};

class PathCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The launch's working folder is what relative paths are resolved against: resolve of "a"
        // gives "/home/u/work/a", and with HOME unset app_data falls below this folder.
        h.platform().set_launch({{"/usr/bin/prog"}, "/home/u/work"});
        std::vector<std::string> keys;
        // Builds each permission key as "plugin:path|" followed by the command name, the form that
        // make_context is given.
        for (const char* command : {"basename", "dirname", "extname", "is_absolute", "join",
                                    "normalize", "resolve", "resolve_directory"})
            keys.push_back(std::string("plugin:path|") + command);
        auto b = desk::builder{};
        b.setup(desk_test::open_main());
        auto started = h.start(std::move(b), desk_test::make_context(keys));
        ASSERT_TRUE(started) << started.error().message;
    }

    // Returns the answer itself only when it is a JSON string. A missing answer, an error or a
    // non-string answer all go through error_text, so one table column can hold either a result or
    // an error message.
    std::string call(const std::string& command, json args) {
        auto outcome = h.platform().call("main", "plugin:path|" + command, std::move(args));
        if (outcome && *outcome && (*outcome)->is_string())
            return (*outcome)->get<std::string>();
        return error_text(outcome);
    }

    desk::headless::harness h;
};

TEST_F(PathCommands, TextFunctionsFollowThePosixRules) {
    // path: basename, dirname, extname, normalize (the values Node's path.posix gives).
    struct row {
        std::string path, basename, dirname, extname, normalize;
    };
    // Each row holds a path, then its expected basename, dirname, extname and normalize. For
    // example, "a/../" normalizes to "./" because the trailing slash is kept after "a/.."
    // collapses to ".". A leading dot never starts an extension, so ".bashrc" has none, while
    // "..a" has ".a".
    const row rows[] = {
        {"", "", ".", "", "."},
        {"/", "", "/", "", "/"},
        {"///", "", "/", "", "/"},
        {"//a", "a", "//", "", "/a"},
        {"a", "a", ".", "", "a"},
        {"a/", "a", ".", "", "a/"},
        {"/a/b/", "b", "/a", "", "/a/b/"},
        {"/a//b", "b", "/a/", "", "/a/b"},
        {"a/b/c.txt", "c.txt", "a/b", ".txt", "a/b/c.txt"},
        {"../a", "a", "..", "", "../a"},
        {"/a/b/../c", "c", "/a/b/..", "", "/a/c"},
        {"a/./b/", "b", "a/.", "", "a/b/"},
        {"a/../../b", "b", "a/../..", "", "../b"},
        {"/../a", "a", "/..", "", "/a"},
        {"..", "..", ".", "", ".."},
        {"/a/b/c/..", "..", "/a/b/c", "", "/a/b"},
        {"a/..", "..", "a", "", "."},
        {"a/../", "..", "a", "", "./"},
        {"file.tar.gz", "file.tar.gz", ".", ".gz", "file.tar.gz"},
        {".bashrc", ".bashrc", ".", "", ".bashrc"},
        {"a/.bashrc.bak", ".bashrc.bak", "a", ".bak", "a/.bashrc.bak"},
        {"a.", "a.", ".", ".", "a."},
        {"..a", "..a", ".", ".a", "..a"},
        {"/a.b/c", "c", "/a.b", "", "/a.b/c"},
        {"/dir/é ü.ñ", "é ü.ñ", "/dir", ".ñ", "/dir/é ü.ñ"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("path \"" + r.path + "\"");
        json args{{"path", r.path}};
        EXPECT_EQ(call("basename", args), r.basename);
        EXPECT_EQ(call("dirname", args), r.dirname);
        EXPECT_EQ(call("extname", args), r.extname);
        EXPECT_EQ(call("normalize", args), r.normalize);
        // is_absolute answers with a boolean, which call() would not return as text, so this calls
        // the platform directly. It expects error_text to render a successful answer as "<resolved
        // true>" or "<resolved false>", true exactly when the path starts with '/'.
        EXPECT_EQ(error_text(h.platform().call("main", "plugin:path|is_absolute", args)),
                  r.path.starts_with('/') ? "<resolved true>" : "<resolved false>");
    }
}

TEST_F(PathCommands, BasenameDropsAGivenExtensionOnlyFromALongerName) {
    struct row {
        std::string path;
        json ext;
        std::string expected;
    };
    // The extension is removed only when the base name ends with it and is longer than it:
    // "/x/.html" with ".html" stays whole. "html" without its dot leaves "b.", a trailing slash is
    // ignored first, and a null or empty ext drops nothing.
    const row rows[] = {
        {"/x/b.html", ".html", "b"},   {"/x/b.html", "html", "b."}, {"/x/b.html", ".txt", "b.html"},
        {"/x/.html", ".html", ".html"}, {"/x/b.html/", ".html", "b"}, {"/x/b.html", nullptr, "b.html"},
        {"/x/b.html", "", "b.html"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path + " " + r.ext.dump());
        EXPECT_EQ(call("basename", {{"path", r.path}, {"ext", r.ext}}), r.expected);
    }
}

TEST_F(PathCommands, JoinAndResolveStartFromTheProgramsWorkingFolder) {
    struct row {
        std::string command;
        std::vector<std::string> paths;
        std::string expected;
    };
    // join with no parts, or with only empty parts, gives "." and keeps a trailing slash ("a/",
    // "b/" gives "a/b/"). resolve drops the trailing slash ("/w", "a/", "../b/" gives "/w/b") and
    // starts again at each absolute part, so "/a", "/b", "" gives "/b". Three ".." from
    // "/home/u/work" reach "/", and "x" then gives "/x". Neither can climb above the root, so join
    // of "/" and ".." stays "/".
    const row rows[] = {
        {"join", {}, "."},
        {"join", {""}, "."},
        {"join", {"a", "", "b"}, "a/b"},
        {"join", {"/a", "/b"}, "/a/b"},
        {"join", {"a", "../.."}, ".."},
        {"join", {"a/", "b/"}, "a/b/"},
        {"join", {"/", ".."}, "/"},
        {"resolve", {}, "/home/u/work"},
        {"resolve", {"a"}, "/home/u/work/a"},
        {"resolve", {"/b", "c"}, "/b/c"},
        {"resolve", {"/w", "a/", "../b/"}, "/w/b"},
        {"resolve", {"..", "..", "..", "x"}, "/x"},
        {"resolve", {"/a", "/b", ""}, "/b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " " + json(r.paths).dump());
        EXPECT_EQ(call(r.command, {{"paths", r.paths}}), r.expected);
    }
}

TEST_F(PathCommands, BadArgumentsGetTheBridgesArgumentErrors) {
    struct row {
        std::string command;
        json args;
        std::string expected;
    };
    // Each expected text reads "invalid args `name` for command `full command`: reason". The
    // unknown-directory message lists the accepted names in alphabetical order, so adding a
    // directory changes that row.
    const row rows[] = {
        {"basename", json::object(),
         "invalid args `path` for command `plugin:path|basename`: command plugin:path|basename "
         "missing required key path"},
        {"dirname", {{"path", nullptr}},
         "invalid args `path` for command `plugin:path|dirname`: invalid type: null, expected a "
         "string"},
        {"basename", {{"path", "a"}, {"ext", 1}},
         "invalid args `ext` for command `plugin:path|basename`: invalid type: the integer 1, "
         "expected a string or null"},
        {"join", {{"paths", "a"}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: a string, expected "
         "an array of strings"},
        {"resolve", {{"paths", {"a", false}}},
         "invalid args `paths` for command `plugin:path|resolve`: invalid type: the boolean "
         "false, expected an array of strings"},
        {"resolve_directory", {{"directory", "Downloads"}},
         "invalid args `directory` for command `plugin:path|resolve_directory`: unknown "
         "directory `Downloads`; known: app_cache, app_config, app_data, app_local_data, "
         "app_log, audio, cache, config, data, desktop, document, download, home, local_data, "
         "picture, public, runtime, temp, template, video"},
        {"resolve_directory", {{"directory", "home"}, {"path", 7}},
         "invalid args `path` for command `plugin:path|resolve_directory`: invalid type: the "
         "integer 7, expected a string or null"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " " + r.args.dump());
        EXPECT_EQ(call(r.command, r.args), r.expected);
    }
}

TEST_F(PathCommands, DirectoriesAreTheFoldersTheProgramUses) {
    // HOME is fixed and the two XDG variables are removed, so the answers depend only on the
    // values set here.
    scoped_env home("HOME", "/home/u");
    scoped_env data("XDG_DATA_HOME", std::nullopt);
    scoped_env runtime("XDG_RUNTIME_DIR", std::nullopt);
    // The platform's downloads and documents folders take the place of folders under HOME. A
    // "path" argument is joined on and normalized, so "a/../b.txt" lands at
    // ".../Telechargements/b.txt".
    h.platform().set_downloads_dir("/home/u/Telechargements");
    h.platform().set_user_dir(desk::user_directory::documents, "/home/u/Docs");
    struct row {
        json args;
        std::string expected;
    };
    // app_data and app_config go below HOME in ".local/share" and ".config", followed by the
    // application's identifier. picture has no folder set on the platform, and runtime needs
    // XDG_RUNTIME_DIR, so both answer with error text.
    const row rows[] = {
        {{{"directory", "home"}}, "/home/u"},
        {{{"directory", "app_data"}}, "/home/u/.local/share/org.example.test"},
        {{{"directory", "app_data"}, {"path", "web/current.json"}},
         "/home/u/.local/share/org.example.test/web/current.json"},
        {{{"directory", "app_config"}, {"path", nullptr}}, "/home/u/.config/org.example.test"},
        {{{"directory", "download"}, {"path", "a/../b.txt"}}, "/home/u/Telechargements/b.txt"},
        {{{"directory", "document"}}, "/home/u/Docs"},
        {{{"directory", "picture"}}, "the desktop names no pictures folder"},
        {{{"directory", "runtime"}},
         "the runtime folder is unknown: XDG_RUNTIME_DIR is not set to an absolute path"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.dump());
        EXPECT_EQ(call("resolve_directory", r.args), r.expected);
    }
    // Without a home folder, the program keeps its data below its working folder.
    scoped_env no_home("HOME", std::nullopt);
    // With HOME unset, the data folder goes below the launch's working folder instead of failing,
    // while the home directory itself reports an error.
    EXPECT_EQ(call("resolve_directory", {{"directory", "app_data"}}),
              "/home/u/work/.local/share/org.example.test");
    EXPECT_EQ(call("resolve_directory", {{"directory", "home"}}),
              "the home folder is unknown: HOME is not set");
}

} // namespace
