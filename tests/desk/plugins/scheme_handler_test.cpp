/*
 * Tests scheme handler lookup and registration against a fake desktop kept under one temporary
 * root. fake_env points HOME, XDG_DATA_DIRS, XDG_CONFIG_DIRS and PATH into that root, so desktop
 * entries, association lists and programs are all files the test writes itself. Table-driven tests
 * write each row's files, check the outcome and remove the files again, so rows do not leak into
 * one another. Registration tests check the returned registration value (written, kept or
 * removed), the user's entry and list, and that files of other ids are left byte for byte as they
 * were.
 */
#include "desk/plugins/scheme_handler.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>

namespace {

using namespace desk::plugins;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so a row can place a file at any depth; an existing file is
// truncated.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A user's home and a system data and configuration folder, all private to the test, with
// program files that exist or have been deleted.
class Desktop : public ::testing::Test {
protected:
    // std::map::merge never overwrites, so `more` can only add variables such as
    // XDG_CURRENT_DESKTOP: a HOME or PATH in `more` stays in `more` and the test root's value is
    // used.
    env_lookup env(std::map<std::string, std::string> more = {}) const {
        std::map<std::string, std::string> vars{{"HOME", (root / "home").string()},
                                                {"XDG_DATA_DIRS", (root / "system").string()},
                                                {"XDG_CONFIG_DIRS", (root / "etc").string()},
                                                {"PATH", (root / "bin").string()}};
        vars.merge(more);
        return fake_env(std::move(vars));
    }
    // These three paths are where the code under test looks, given the variables set in env():
    // HOME/.local/share/applications, XDG_DATA_DIRS/applications and HOME/.config/mimeapps.list.
    fs::path user_apps() const { return root / "home/.local/share/applications"; }
    fs::path system_apps() const { return root / "system/applications"; }
    fs::path user_list() const { return root / "home/.config/mimeapps.list"; }

    // An executable file at `path` (made relative to the test's folder).
    std::string program(const std::string& path) const {
        // A one-line shell script with owner read, write and execute, enough for program_exists to
        // accept it.
        auto file = root / path;
        write(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_all);
        return file.string();
    }

    // Exec gets " %u" appended, and by default the entry claims the my-app scheme. Passing "" as
    // `mime` gives an entry that claims no type, so it can only be chosen when a list names it.
    static std::string entry(const std::string& exec,
                             const std::string& mime = "x-scheme-handler/my-app;",
                             const std::string& more = "") {
        return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + " %u\nMimeType=" +
               mime + "\n" + more;
    }

    // Places are rebuilt from the same environment on every call, so a variable added through
    // `more` changes which lists are read and in what order.
    std::optional<scheme_handler> handler(std::map<std::string, std::string> more = {}) const {
        auto e = env(std::move(more));
        return find_scheme_handler("my-app", application_places::from(e), e);
    }
    // "<desktop id> <program>" of the handler, or "none".
    std::string chosen(std::map<std::string, std::string> more = {}) const {
        auto found = handler(std::move(more));
        return found ? found->desktop_id + " " + found->program : "none";
    }

    // Our launcher entry, claiming the my-app scheme; only the program path varies, so tests can
    // tell which copy a registration points at.
    launcher_entry ours(const std::string& program) const {
        return {.name = "My App",
                .comment = "Does things",
                .program = program,
                .icon = "org.example.app",
                .startup_wm_class = "org.example.app",
                .categories = {"Office"},
                .schemes = {"my-app"}};
    }

    // Every path in these tests lies under this folder, including the PATH the programs are looked
    // up in.
    temp_dir root;
};

// Lists come from HOME/.config, then each XDG_CONFIG_DIRS folder, then each applications folder,
// user first. Within a folder, a list for each desktop named in XDG_CURRENT_DESKTOP, lowercased
// and in order ("ubuntu:GNOME" gives ubuntu- then gnome-), precedes the plain mimeapps.list;
// defaults.list is only looked for in the applications folders, after all the others.
TEST_F(Desktop, PlacesFollowTheXdgVariablesWithTheCurrentDesktopsListsFirst) {
    auto places = application_places::from(fake_env({{"HOME", "/h"},
                                                     {"XDG_DATA_DIRS", "/s1:/s2"},
                                                     {"XDG_CONFIG_DIRS", "/etc/x"},
                                                     {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
    EXPECT_EQ(places.applications,
              (std::vector<fs::path>{"/h/.local/share/applications", "/s1/applications",
                                     "/s2/applications"}));
    EXPECT_EQ(
        places.lists,
        (std::vector<fs::path>{
            "/h/.config/ubuntu-mimeapps.list", "/h/.config/gnome-mimeapps.list",
            "/h/.config/mimeapps.list", "/etc/x/ubuntu-mimeapps.list",
            "/etc/x/gnome-mimeapps.list", "/etc/x/mimeapps.list",
            "/h/.local/share/applications/ubuntu-mimeapps.list",
            "/h/.local/share/applications/gnome-mimeapps.list",
            "/h/.local/share/applications/mimeapps.list", "/s1/applications/ubuntu-mimeapps.list",
            "/s1/applications/gnome-mimeapps.list", "/s1/applications/mimeapps.list",
            "/s2/applications/ubuntu-mimeapps.list", "/s2/applications/gnome-mimeapps.list",
            "/s2/applications/mimeapps.list", "/h/.local/share/applications/defaults.list",
            "/s1/applications/defaults.list", "/s2/applications/defaults.list"}));
}

TEST_F(Desktop, TheHandlerIsTheFirstUsableEntryTheListsOrTheEntriesName) {
    const auto alive = program("bin/alive");
    const auto other = program("bin/other");
    const auto gone = (root / "bin/gone").string();
    struct row {
        const char* what;
        std::map<fs::path, std::string> files;
        std::string expected;
    };
    // Lists beat claims even for an entry that claims nothing (mime ""); ids that are missing or
    // dead are passed over in a list. The user's list is read before the system's, an added
    // association counts as a claim, and a removed one withdraws it. A user entry shadows the
    // system entry of its id only while its program exists, but a hidden user entry hides the
    // system's for good.
    const std::vector<row> rows = {
        {"nothing installed", {}, "none"},
        {"an entry that claims the type",
         {{system_apps() / "vendor/app.desktop", entry(alive)}},
         "vendor-app.desktop " + alive},
        {"its program deleted", {{system_apps() / "app.desktop", entry(gone)}}, "none"},
        {"its TryExec deleted",
         {{system_apps() / "app.desktop", entry(alive, "x-scheme-handler/my-app;", "TryExec=" + gone)}},
         "none"},
        {"a bare program name found in PATH",
         {{system_apps() / "app.desktop", entry("alive")}},
         "app.desktop alive"},
        {"hidden", {{system_apps() / "app.desktop", entry(alive, "x-scheme-handler/my-app;", "Hidden=true")}}, "none"},
        {"not an application",
         {{system_apps() / "app.desktop",
           "[Desktop Entry]\nType=Link\nURL=x\nExec=" + alive + "\nMimeType=x-scheme-handler/my-app;\n"}},
         "none"},
        {"another type only", {{system_apps() / "app.desktop", entry(alive, "x-scheme-handler/other;")}}, "none"},
        {"not a desktop entry at all", {{system_apps() / "app.desktop", "\x01\x02 junk ["}}, "none"},
        {"the user's default beats an entry that claims the type",
         {{system_apps() / "a.desktop", entry(alive)},
          {system_apps() / "b.desktop", entry(other, "")},
          {user_list(), "[Default Applications]\nx-scheme-handler/my-app=b.desktop;\n"}},
         "b.desktop " + other},
        {"a default whose program is gone is passed over",
         {{system_apps() / "a.desktop", entry(alive)},
          {system_apps() / "b.desktop", entry(gone)},
          {user_list(), "[Default Applications]\nx-scheme-handler/my-app=b.desktop;\n"}},
         "a.desktop " + alive},
        {"the first usable of a list of defaults",
         {{system_apps() / "b.desktop", entry(gone)},
          {system_apps() / "c.desktop", entry(other, "")},
          {user_list(), "[Default Applications]\nx-scheme-handler/my-app=missing.desktop;b.desktop;c.desktop\n"}},
         "c.desktop " + other},
        {"a system default under the user's",
         {{system_apps() / "a.desktop", entry(alive, "")},
          {system_apps() / "b.desktop", entry(other, "")},
          {root / "etc/mimeapps.list", "[Default Applications]\nx-scheme-handler/my-app=b.desktop\n"},
          {user_list(), "[Default Applications]\nx-scheme-handler/my-app=a.desktop\n"}},
         "a.desktop " + alive},
        {"an added association",
         {{system_apps() / "b.desktop", entry(other, "")},
          {user_list(), "[Added Associations]\nx-scheme-handler/my-app=b.desktop;\n"}},
         "b.desktop " + other},
        {"a removed association",
         {{system_apps() / "a.desktop", entry(alive)},
          {user_list(), "[Removed Associations]\nx-scheme-handler/my-app=a.desktop;\n"}},
         "none"},
        {"the user's entry of an id shadows the system's",
         {{system_apps() / "app.desktop", entry(alive)},
          {user_apps() / "app.desktop", entry(other)}},
         "app.desktop " + other},
        {"a user entry whose program is gone leaves the system's of that id",
         {{system_apps() / "app.desktop", entry(alive)}, {user_apps() / "app.desktop", entry(gone)}},
         "app.desktop " + alive},
        {"a hidden user entry deletes the system's",
         {{system_apps() / "app.desktop", entry(alive)},
          {user_apps() / "app.desktop", "[Desktop Entry]\nHidden=true\n"}},
         "none"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Only files are removed afterwards; the folders stay, empty, which does not affect the
        // next row.
        for (const auto& [path, text] : r.files)
            write(path, text);
        EXPECT_EQ(chosen(), r.expected);
        for (const auto& [path, text] : r.files)
            fs::remove(path);
    }
}

// Without XDG_CURRENT_DESKTOP only mimeapps.list applies and names a. With "KDE",
// kde-mimeapps.list is read before mimeapps.list, so b wins.
TEST_F(Desktop, TheCurrentDesktopsOwnListComesFirst) {
    const auto a = program("bin/a");
    const auto b = program("bin/b");
    write(system_apps() / "a.desktop", entry(a, ""));
    write(system_apps() / "b.desktop", entry(b, ""));
    write(user_list(), "[Default Applications]\nx-scheme-handler/my-app=a.desktop\n");
    write(root / "home/.config/kde-mimeapps.list",
          "[Default Applications]\nx-scheme-handler/my-app=b.desktop\n");
    EXPECT_EQ(chosen(), "a.desktop " + a);
    EXPECT_EQ(chosen({{"XDG_CURRENT_DESKTOP", "KDE"}}), "b.desktop " + b);
}

// A path must name an executable regular file, and a bare name is looked up in PATH (root/bin). A
// non-executable file, a folder, an unknown name and the empty string are all refused.
TEST_F(Desktop, ProgramsExistAsExecutableFilesByPathOrInPath) {
    const auto alive = program("bin/alive");
    write(root / "bin/plain", "not executable");
    fs::create_directories(root / "bin/folder");
    // The folder gets execute permission, so its refusal shows that folders are rejected as
    // folders, not for lacking the execute bit.
    fs::permissions(root / "bin/folder", fs::perms::owner_all);
    const auto e = env();
    EXPECT_TRUE(program_exists(alive, e));
    EXPECT_TRUE(program_exists("alive", e));
    for (const std::string& missing : {(root / "bin/plain").string(), (root / "bin/folder").string(),
                                      std::string("plain"), std::string("folder"),
                                      std::string("gone"), std::string("")}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(program_exists(missing, e));
    }
}

// The first registration writes both the entry and the user's default. A second one with the same
// program returns kept and rewrites neither.
TEST_F(Desktop, RegistrationWritesOurEntryAndMakesItTheUsersDefault) {
    const auto me = program("build/app");
    auto registered = register_scheme_handler("org.example.app", ours(me), env());
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_EQ(*registered, registration::written);
    // The entry is the launcher entry the install rules write, with this program's path.
    EXPECT_EQ(read(user_apps() / "org.example.app.desktop"), *render_launcher_entry(ours(me)));
    EXPECT_EQ(read(user_list()),
              "[Default Applications]\nx-scheme-handler/my-app=org.example.app.desktop\n");
    EXPECT_EQ(chosen(), "org.example.app.desktop " + me);

    // A later start changes nothing.
    const auto list = read(user_list());
    // Comparing the write time, not just the content, shows the entry was not rewritten with the
    // same text.
    const auto written_at = fs::last_write_time(user_apps() / "org.example.app.desktop");
    EXPECT_EQ(register_scheme_handler("org.example.app", ours(me), env()), registration::kept);
    EXPECT_EQ(read(user_list()), list);
    EXPECT_EQ(fs::last_write_time(user_apps() / "org.example.app.desktop"), written_at);
}

// A second copy of the program is kept out while the registered entry's program still exists. Once
// that program is deleted, the entry counts as dead and the second copy's registration rewrites
// it.
TEST_F(Desktop, ASecondCopyLeavesTheSchemeToItsTwinUntilTheTwinIsGone) {
    const auto first = program("installed/app");
    const auto second = program("elsewhere/app");
    ASSERT_EQ(register_scheme_handler("org.example.app", ours(first), env()),
              registration::written);
    EXPECT_EQ(register_scheme_handler("org.example.app", ours(second), env()), registration::kept);
    EXPECT_EQ(chosen(), "org.example.app.desktop " + first);

    fs::remove(first);
    EXPECT_EQ(register_scheme_handler("org.example.app", ours(second), env()),
              registration::written);
    EXPECT_EQ(chosen(), "org.example.app.desktop " + second);
}

// Only the user's entry of our id, and the user's list, may change. A dead user entry is removed
// when a live system entry of the id can take over, and rewritten with our program otherwise. Live
// or user-hidden entries are left alone.
TEST_F(Desktop, ADeadEntryOfOurIdIsMendedSoEveryConsumerReachesALiveProgram) {
    const auto me = program("build/app");
    const auto installed = program("installed/app");
    const auto other = program("bin/other");
    const auto gone = (root / "deleted/app").string();
    const auto ours_file = user_apps() / "org.example.app.desktop";
    const auto twin = system_apps() / "org.example.app.desktop";
    // A user list naming our id; in some rows it points at a dead entry, so a rewrite is needed
    // for the list to lead anywhere.
    const auto names_us =
        "[Default Applications]\nx-scheme-handler/my-app=org.example.app.desktop\n";
    // A user entry that hides the id; its Exec is dead, yet being hidden it still counts as the
    // user's choice.
    const auto hidden = "[Desktop Entry]\nType=Application\nExec=" + gone + "\nHidden=true\n";
    const std::string as_it_was = "as it was";
    const std::string absent = "absent";
    struct row {
        const char* what;
        std::map<fs::path, std::string> files;
        registration expected;
        std::string user_entry; // afterwards: absent, as it was, or else its program
        std::string handler;
    };
    // The last row has a dead user entry of another id and no user entry of ours, so nothing is
    // written and the system entry of our id is chosen.
    const std::vector<row> rows = {
        {"dead, with the package's entry of the id",
         {{ours_file, entry(gone)}, {twin, entry(installed)}, {user_list(), names_us}},
         registration::removed,
         absent,
         "org.example.app.desktop " + installed},
        {"a dead TryExec, with the package's entry of the id",
         {{ours_file, entry(me, "x-scheme-handler/my-app;", "TryExec=" + gone)},
          {twin, entry(installed)}},
         registration::removed,
         absent,
         "org.example.app.desktop " + installed},
        {"dead, with nothing else",
         {{ours_file, entry(gone)}, {user_list(), names_us}},
         registration::written,
         me,
         "org.example.app.desktop " + me},
        // The list names our id, so GIO passes on to the other program and xdg-open fails.
        {"dead, while another program handles the scheme",
         {{ours_file, entry(gone)},
          {system_apps() / "other.desktop", entry(other)},
          {user_list(), names_us}},
         registration::written,
         me,
         "org.example.app.desktop " + me},
        {"dead, the package's entry of the id hidden",
         {{ours_file, entry(gone)},
          {twin, entry(installed, "x-scheme-handler/my-app;", "Hidden=true")}},
         registration::written,
         me,
         "org.example.app.desktop " + me},
        {"dead, the package's entry of the id dead too",
         {{ours_file, entry(gone)}, {twin, entry(gone)}},
         registration::written,
         me,
         "org.example.app.desktop " + me},
        {"live, for another copy",
         {{ours_file, entry(other)}, {twin, entry(installed)}},
         registration::kept,
         as_it_was,
         "org.example.app.desktop " + other},
        {"hidden by the user, its program gone",
         {{ours_file, hidden}, {twin, entry(installed)}},
         registration::kept,
         as_it_was,
         "none"},
        {"hidden by the user, with no handler at all",
         {{ours_file, hidden}},
         registration::kept,
         as_it_was,
         "none"},
        {"dead, of another id",
         {{user_apps() / "other.desktop", entry(gone)}, {twin, entry(installed)}},
         registration::kept,
         absent,
         "org.example.app.desktop " + installed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (const auto& [path, text] : r.files)
            write(path, text);
        // Empty when the row has no user entry of our id; used for the "as it was" check.
        const auto before = fs::exists(ours_file) ? read(ours_file) : std::string();
        EXPECT_EQ(register_scheme_handler("org.example.app", ours(me), env()), r.expected);
        if (r.user_entry == absent)
            EXPECT_FALSE(fs::exists(ours_file));
        else if (r.user_entry == as_it_was)
            EXPECT_EQ(read(ours_file), before);
        else
            EXPECT_EQ(read(ours_file), *render_launcher_entry(ours(r.user_entry)));
        EXPECT_EQ(chosen(), r.handler);
        // Entries of other ids are never touched.
        for (const auto& [path, text] : r.files) {
            // Every other file must keep exactly the text the row wrote.
            if (path != ours_file && path != user_list()) {
                EXPECT_EQ(read(path), text) << path;
            }
        }
        // Folders are removed whole between rows, because rows leave both entries and lists behind
        // and the next row must start from nothing.
        fs::remove_all(root / "home");
        fs::remove_all(root / "system");
    }
}

// When another live program already claims the scheme, nothing is registered, and not even the
// user's folders are created.
TEST_F(Desktop, AnotherProgramThatHandlesTheSchemeKeepsItAndNothingIsWritten) {
    const auto other = program("bin/other");
    write(system_apps() / "other.desktop", entry(other));
    EXPECT_EQ(register_scheme_handler("org.example.app", ours(program("build/app")), env()),
              registration::kept);
    EXPECT_FALSE(fs::exists(root / "home/.local"));
    EXPECT_FALSE(fs::exists(root / "home/.config"));
}

// The list holds a comment, unrelated keys, a second group and a repeated group header. After
// registration only our scheme's value changes, replacing the dead gone.desktop.
TEST_F(Desktop, TheRestOfTheUsersListIsKept) {
    write(user_list(), "# chosen by hand\n[Default Applications]\n"
                       "text/html=browser.desktop\nx-scheme-handler/my-app=gone.desktop;\n"
                       "[Added Associations]\nimage/png=viewer.desktop;\n"
                       "[Default Applications]\nName[de]=x\n");
    ASSERT_TRUE(register_scheme_handler("org.example.app", ours(program("build/app")), env()));
    const auto list = read(user_list());
    EXPECT_NE(list.find("# chosen by hand\n"), std::string::npos) << list;
    // Parsing with GKeyFile also checks that the rewritten list is still a valid key file;
    // g_autoptr frees it at scope end.
    g_autoptr(GKeyFile) keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keys, list.data(), list.size(), G_KEY_FILE_NONE, nullptr));
    auto value = [&](const char* group, const char* key) {
        g_autofree gchar* v = g_key_file_get_string(keys, group, key, nullptr);
        return v ? std::string(v) : std::string("<none>");
    };
    EXPECT_EQ(value("Default Applications", "text/html"), "browser.desktop");
    EXPECT_EQ(value("Default Applications", "x-scheme-handler/my-app"), "org.example.app.desktop");
    // The value keeps its trailing semicolon, so untouched keys are copied as written, not
    // reformatted.
    EXPECT_EQ(value("Added Associations", "image/png"), "viewer.desktop;");
}

// Each failure returns an error and leaves the user's folders and list as they were.
TEST_F(Desktop, RegistrationThatCannotBeDoneFailsAndLeavesFilesAlone) {
    const auto me = program("build/app");
    // No home folder: nothing is written relative to the working folder.
    auto homeless = register_scheme_handler("org.example.app", ours(me), fake_env({}));
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error().message,
              "there is no home folder to register in (HOME and the XDG folders are unset)");

    // A list the desktop could not read either is not overwritten.
    write(user_list(), "[Default Applications\nbroken");
    auto broken = register_scheme_handler("org.example.app", ours(me), env());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, user_list().string() + " is not a list file; it is left as it is");
    EXPECT_EQ(read(user_list()), "[Default Applications\nbroken");
    EXPECT_FALSE(fs::exists(user_apps()));

    // An entry that cannot be written, and an identifier that names no file.
    fs::remove(user_list());
    auto bad_entry = ours(me);
    // A category containing ';' cannot be written, since ';' separates the values of a list key.
    bad_entry.categories = {"Not;One"};
    EXPECT_FALSE(register_scheme_handler("org.example.app", bad_entry, env()));
    // An id with "../" would put the entry outside the applications folder, so it is refused.
    EXPECT_FALSE(register_scheme_handler("../app", ours(me), env()));
    EXPECT_FALSE(fs::exists(user_apps()));

    // A folder in the way.
    write(root / "home/.local/share", "a file");
    auto blocked = register_scheme_handler("org.example.app", ours(me), env());
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("cannot create the folder"), std::string::npos)
        << blocked.error().message;
}

} // namespace
