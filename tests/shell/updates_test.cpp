/*
 * Tests the update preferences: a record of channel and install identifier kept in updates.json.
 * Store loads and repairs the record, set_channel rewrites it through a side ".part" file, and the
 * record is combined with environment variables into update endpoints. Fixture tests use a fresh
 * temporary folder and compare file bytes with written_form. Death tests run each case in a child
 * process, and the crash test spawns updates_save_helper and kills it in the middle of a save.
 */
#include "apps/kestrow/spec.hpp"
#include "shell/config.hpp"
#include "shell/updates.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so the helper inherits this process's environment.
extern char** environ;

namespace {

namespace updates = quorin_shell::updates;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
using updates::Prefs;

// Itself matches is_uuid_v4, so a freshly generated id can be told from it only by value; the load
// test therefore also checks EXPECT_NE.
constexpr std::string_view id36 = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// Returns nullopt when the file cannot be opened, so a missing file compares differently from an
// empty one.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& file, std::string_view text) {
    // Parent folders are created first, and an existing file is truncated.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool is_uuid_v4(const std::string& id) {
    // Lowercase hex only, with version digit 4 and a variant digit of 8, 9, a or b, matched
    // against the whole string.
    static const std::regex form(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

// A death-test pattern that matches exactly `text`.
std::string exactly(std::string_view text) {
    // Each regex metacharacter is escaped and the pattern is anchored at both ends, so stderr must
    // equal `text` exactly: "a.b" becomes "^a\.b$".
    std::string pattern = "^";
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

class UpdatesStore : public ::testing::Test {
protected:
    // The file sits one folder below the temporary folder, so every store here must create "app"
    // itself.
    std::filesystem::path file() const { return folder / "app" / "updates.json"; }

    temp_dir folder;
};

// "kept" means the loaded id equals what parse_prefs reads from the same text. "rewritten false"
// means the file's bytes stay exactly as they were, extra members, repeats and trailing whitespace
// included. The samples show that an id of 16 bytes is kept and one of 15 replaced. A channel in
// the wrong case resets only the channel, while a repeated channel or install_id, trailing text or
// an invalid member discards the whole record.
TEST_F(UpdatesStore, LoadingKeepsAReadableRecordAndRewritesOnlyWhatNeedsRepair) {
    const std::string id(id36);
    enum class id_is { kept, new_one };
    struct sample {
        std::string name;
        std::optional<std::string> text; // none: no file
        std::string channel;
        id_is id;
        bool rewritten;
    };
    const sample samples[] = {
        {"no file", std::nullopt, "stable", id_is::new_one, true},
        {"object with other members",
         R"({"channel":"beta","other":{"x":[1,2,null]},"install_id":")" + id + "\"}\n", "beta",
         id_is::kept, false},
        {"array of two strings", R"([ "internal", ")" + id + "\" ] \t\r\n", "internal", id_is::kept,
         false},
        {"channel in the wrong case", R"({"channel":"Beta","install_id":")" + id + R"(","x":1})",
         "stable", id_is::kept, true},
        {"identifier of 16 bytes", R"({"channel":"beta","install_id":"0123456789abcdef"})", "beta",
         id_is::kept, false},
        {"identifier of 16 bytes in 8 characters",
         "{\"channel\":\"beta\",\"install_id\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\"}",
         "beta", id_is::kept, false},
        {"identifier of 15 bytes", R"({"channel":"internal","install_id":"0123456789abcde"})",
         "internal", id_is::new_one, true},
        {"text after the object", R"({"channel":"beta","install_id":")" + id + "\"} x", "stable",
         id_is::new_one, true},
        {"second object after the first", R"({"channel":"beta","install_id":")" + id + R"("}{})",
         "stable", id_is::new_one, true},
        {"other members repeated or holding repeated keys",
         R"({"x":1,"channel":"beta","x":[2],"install_id":")" + id +
             R"(","y":{"a":1,"a":{"b":2,"b":3}},"x":null})",
         "beta", id_is::kept, false},
        {"other member nested deeper than a parsed value may be",
         R"({"channel":"beta","install_id":")" + id + R"(","x":)" + std::string(200, '[') +
             std::string(200, ']') + "}",
         "beta", id_is::kept, false},
        {"repeated channel", R"({"channel":"beta","channel":"beta","install_id":")" + id + "\"}",
         "stable", id_is::new_one, true},
        {"repeated install_id",
         R"({"channel":"beta","install_id":")" + id + R"(","install_id":")" + id + "\"}", "stable",
         id_is::new_one, true},
        {"other member that is no JSON",
         R"({"channel":"beta","install_id":")" + id + R"(","x":[1,]})", "stable", id_is::new_one,
         true},
        {"no install_id", R"({"channel":"beta"})", "stable", id_is::new_one, true},
        {"number as install_id", R"({"channel":"beta","install_id":1234567890123456789})", "stable",
         id_is::new_one, true},
        {"array of three strings", R"(["beta",")" + id + R"(","x"])", "stable", id_is::new_one,
         true},
        {"array with a number", R"(["beta",12345678901234567])", "stable", id_is::new_one, true},
        {"invalid JSON", R"({"channel":"beta","install_id":)", "stable", id_is::new_one, true},
        {"byte order mark", "\xef\xbb\xbf{\"channel\":\"beta\",\"install_id\":\"" + id + "\"}",
         "stable", id_is::new_one, true},
        {"empty file", "", "stable", id_is::new_one, true},
        {"a string", "\"beta\"", "stable", id_is::new_one, true},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        // Removing the whole app folder also removes any ".part" left by an earlier sample.
        std::filesystem::remove_all(folder / "app");
        std::optional<std::string> old_id;
        if (s.text) {
            write_text(file(), *s.text);
            // The expected kept id comes from the parser itself; when parsing fails, old_id stays
            // nullopt.
            if (auto old = updates::parse_prefs(*s.text))
                old_id = old->install_id;
        }

        updates::Store store(file());
        const Prefs loaded = store.prefs();

        EXPECT_EQ(loaded.channel, s.channel);
        if (s.id == id_is::kept) {
            EXPECT_EQ(std::optional(loaded.install_id), old_id);
        } else {
            EXPECT_TRUE(is_uuid_v4(loaded.install_id)) << loaded.install_id;
            EXPECT_NE(loaded.install_id, id);
        }
        // A rewritten file must hold the written form of what was loaded; an untouched file must
        // still hold the original text, or nothing when there was none.
        EXPECT_EQ(read_text(file()), s.rewritten ? updates::written_form(loaded) : s.text);
        // A save leaves no side file behind.
        EXPECT_FALSE(std::filesystem::exists(folder / "app" / "updates.json.part"));
    }
}

TEST(Updates, WrittenFormIsPrettyTwoMembersWithoutFinalLineBreak) {
    // The id covers each escaping case: quote, backslash, newline, tab, a control byte, a space,
    // non-ASCII bytes and a slash.
    const Prefs prefs{"beta", "q\"b\\s\n\t\x01 \xc3\xa9/"};
    const std::string text = updates::written_form(prefs);
    EXPECT_EQ(text, "{\n  \"channel\": \"beta\",\n  \"install_id\": \"q\\\"b\\\\s\\n\\t\\u0001 "
                    "\xc3\xa9/\"\n}");
    // The written form must parse back to the same record.
    const auto again = updates::parse_prefs(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->channel, prefs.channel);
    EXPECT_EQ(again->install_id, prefs.install_id);
}

TEST_F(UpdatesStore, SetChannelWritesForEveryKnownChannelAndIgnoresOtherWords) {
    updates::Store store(file());
    // Constructing the store already fixes the install id, and every later write must keep it.
    const std::string id = store.prefs().install_id;

    store.set_channel("beta");
    EXPECT_EQ(read_text(file()), updates::written_form({"beta", id}));

    // The same channel again is written again.
    std::filesystem::remove(file());
    store.set_channel("beta");
    EXPECT_EQ(read_text(file()), updates::written_form({"beta", id}));

    std::filesystem::remove(file());
    // Only exact known names qualify. Another case, an empty word, a trailing space or an unknown
    // name writes nothing and leaves "beta" in memory.
    for (const char* word : {"Beta", "", "beta ", "nightly"}) {
        SCOPED_TRACE(word);
        store.set_channel(word);
        EXPECT_FALSE(std::filesystem::exists(file()));
        EXPECT_EQ(store.prefs().channel, "beta");
    }

    store.set_channel("internal");
    EXPECT_EQ(read_text(file()), updates::written_form({"internal", id}));
    EXPECT_EQ(store.prefs().install_id, id);
}

TEST_F(UpdatesStore, APoisonedLockStillReadsButNeverChangesOrWrites) {
    updates::Store store(file());
    const Prefs before = store.prefs();
    try {
        // Throwing while a guard from acquire is alive marks the lock poisoned, as a failed task
        // would.
        auto held = store.record().acquire();
        throw std::runtime_error("a task failed while holding the preferences");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(store.record().poisoned());

    // Removing the file proves that set_channel writes nothing, rather than rewriting the same
    // content.
    std::filesystem::remove(file());
    store.set_channel("beta");

    // prefs() still reads through the poisoned lock, but the channel change was dropped.
    EXPECT_EQ(store.prefs().channel, before.channel);
    EXPECT_EQ(store.prefs().install_id, before.install_id);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(UpdatesStore, AFailedWriteIsSilentAndKeepsTheNewChannelInMemoryOnly) {
    // A regular file where the data folder should be: the folder cannot be created.
    write_text(folder / "blocker", "");
    const auto unreachable = folder / "blocker" / "app" / "updates.json";
    ::testing::internal::CaptureStderr();
    // A store on an unreachable path neither throws nor prints; its record lives in memory only.
    updates::Store store(unreachable);
    store.set_channel("beta");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.prefs().channel, "beta");
    // An id is generated even though it cannot be saved.
    EXPECT_TRUE(is_uuid_v4(store.prefs().install_id));

    // The temporary name is taken by a folder: the write fails and the file keeps its content.
    updates::Store kept(file());
    const std::string old_text = *read_text(file());
    // After kept has written its file, a folder at the ".part" name makes the next save fail.
    std::filesystem::create_directory(folder / "app" / "updates.json.part");
    kept.set_channel("internal");
    EXPECT_EQ(kept.prefs().channel, "internal");
    // Memory now holds "internal" while the file keeps the old channel, so the two differ until a
    // save succeeds.
    EXPECT_EQ(read_text(file()), old_text);
}

TEST_F(UpdatesStore, AFifoOrALinkPlantedBesideTheFileIsNeitherWaitedOnNorFollowed) {
    std::filesystem::create_directories(folder / "app");
    // Nothing ever writes to the FIFO: reading it would wait for ever.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    const auto outside = folder / "outside.txt";
    write_text(outside, "not the program's");
    // The ".part" name links to a file outside, so a save that followed the link would overwrite
    // that file.
    std::filesystem::create_symlink(outside, folder / "app" / "updates.json.part");

    updates::Store store(file());
    const Prefs loaded = store.prefs();
    // The FIFO is treated as an unreadable record: the channel defaults to stable and a fresh id
    // is made.
    EXPECT_EQ(loaded.channel, "stable");
    EXPECT_TRUE(is_uuid_v4(loaded.install_id));
    // The FIFO counts as an unreadable file and is replaced by the repaired record; the link's
    // target is untouched.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
    EXPECT_EQ(read_text(file()), updates::written_form(loaded));
    EXPECT_EQ(read_text(outside), "not the program's");
    // symlink_status looks at the entry itself, so this checks that nothing at all, not even the
    // link, remains at the ".part" name.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(folder / "app" / "updates.json.part")));

    // The same for a write after loading.
    std::filesystem::create_symlink(outside, folder / "app" / "updates.json.part");
    store.set_channel("beta");
    EXPECT_EQ(read_text(file()), updates::written_form(store.prefs()));
    EXPECT_EQ(read_text(outside), "not the program's");
}

TEST_F(UpdatesStore, TheFoldersAndTheFileItCreatesArePrivate) {
    const auto nested = folder / "data" / "app" / "updates.json";
    updates::Store store(nested);
    const auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask keeps setuid, setgid and sticky bits along with the permissions, so any of
        // those being set would fail the check too.
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder / "data"), 0700u);
    EXPECT_EQ(mode(folder / "data" / "app"), 0700u);
    EXPECT_EQ(mode(nested), 0600u);
}

TEST(Updates, QuorinChannelQualifiesOnlyAsAKnownChannelByteForByte) {
    struct sample {
        std::optional<std::string> value;
        std::optional<std::string> chosen;
    };
    const sample samples[] = {
        {"stable", "stable"},
        {"beta", "beta"},
        {"internal", "internal"},
        {"Beta", {}},
        {"", {}},
        {"nightly", {}},
        {" beta", {}},
        {"beta\n", {}},
        {std::string("beta\0", 5), {}},
        {std::nullopt, {}},
        {"b\xc3\xa9ta", {}},
        {"beta\xff", {}},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.value.value_or("(unset)"));
        std::map<std::string, std::string> env;
        if (s.value)
            env["QUORIN_CHANNEL"] = *s.value;
        // fake_env supplies the map as the environment; nullopt samples leave QUORIN_CHANNEL
        // unset.
        EXPECT_EQ(updates::channel_override(fake_env(env)), s.chosen);
    }
}

TEST(Updates, EndpointsCarryTheInstallIdentifierAsOneQueryValue) {
    // A generated identifier, and any other of unreserved characters only, goes out unchanged;
    // every other byte is percent-encoded, so no identifier breaks the address or adds to it.
    const std::pair<std::string, std::string> ids[] = {
        {std::string(id36), std::string(id36)},
        {"Az09-._~Az09-._~", "Az09-._~Az09-._~"},
        {"my install id 0123", "my%20install%20id%200123"},
        {"abc&def#ghi=jkl 0123", "abc%26def%23ghi%3Djkl%200123"},
        {"100%/+?x\xc3\xa9", "100%25%2F%2B%3Fx%C3%A9"},
    };
    for (const auto& [id, sent] : ids) {
        SCOPED_TRACE(id);
        // The placeholders in braces are written literally, and the id is the last query value.
        // Percent escapes use upper-case hex, so '%' becomes %25 and '/' becomes %2F.
        EXPECT_EQ(updates::app_endpoint("http://127.0.0.1:8443", "kestrow", "beta", id),
                  "http://127.0.0.1:8443/v1/kestrow/app/{{target}}/{{arch}}/{{current_version}}"
                  "?channel=beta&id=" +
                      sent);
        // The web endpoint places current and shell=1 before channel and id, and app_version last.
        EXPECT_EQ(updates::web_endpoint("https://updates.quorin.app", "kestrow",
                                        "20260101-000000-0123456789ab", "internal", id),
                  "https://updates.quorin.app/v1/kestrow/web?current=20260101-000000-0123456789ab"
                  "&shell=1&channel=internal&id=" +
                      sent + "&app_version=0.2.1");
    }
}

// The process-wide store and update base live for the whole process, so each case runs in a
// fresh one, with its own home folder.
class UpdatesDeathTest : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for each death test, so each EXPECT_EXIT body
    // starts with no store or base set yet.
    UpdatesDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Unsetting XDG_DATA_HOME makes the data folder follow HOME; the app spec is installed before
    // any updates call in the child.
    static void use_home(const temp_dir& home) {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        quorin_shell::config::set(quorin_kestrow::SPEC);
    }
};

TEST_F(UpdatesDeathTest, TheChannelOverrideLeavesTheStoredRecordAndFileAlone) {
    // The stored id holds '&' and '#', so the endpoint lines show it percent-encoded.
    const std::string stored = R"({"channel":"stable","install_id":"0123456789abcdef&x#y"})";
    // Results go to stderr and are matched as one text by exactly(), since the parent sees only
    // the child's exit status and stderr. The expected lines in order: the path lies under HOME;
    // the variable gives "internal"; "Beta" is refused and no file is made. Both endpoints carry
    // the override channel with the stored id. The stored channel and file stay unchanged. A word
    // that does not qualify falls back to "stable". The last save writes beta with the stored id,
    // and fprintf adds the line break the written form lacks.
    EXPECT_EXIT(
        {
            {
                temp_dir home;
                use_home(home);
                ::unsetenv("QUORIN_UPDATES");
                const auto file = updates::path();
                std::fprintf(stderr, "%d\n",
                             file == home / ".local/share/app.quorin.kestrow.desktop/updates.json");

                // Deciding by the variable, or refusing a word, does not create the store.
                ::setenv("QUORIN_CHANNEL", "internal", 1);
                std::fprintf(stderr, "%s\n", updates::channel().c_str());
                updates::set_channel("Beta");
                std::fprintf(stderr, "%d\n", std::filesystem::exists(file));

                write_text(file, stored);
                std::fprintf(stderr, "%s\n%s\n", updates::app_endpoint().c_str(),
                             updates::web_endpoint("20260101-000000-0123456789ab").c_str());
                std::fprintf(stderr, "%s %d\n", updates::prefs().channel.c_str(),
                             read_text(file) == stored);

                // Read at every call: a word that does not qualify gives the stored channel.
                ::setenv("QUORIN_CHANNEL", "Beta", 1);
                std::fprintf(stderr, "%s\n", updates::channel().c_str());
                updates::set_channel("beta");
                std::fprintf(stderr, "%s\n", read_text(file)->c_str());
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        exactly("1\ninternal\n0\n"
                "https://updates.quorin.app/v1/kestrow/app/{{target}}/{{arch}}/"
                "{{current_version}}?channel=internal&id=0123456789abcdef%26x%23y\n"
                "https://updates.quorin.app/v1/kestrow/web?current=20260101-000000-0123456789ab"
                "&shell=1&channel=internal&id=0123456789abcdef%26x%23y&app_version=0.2.1\n"
                "stable 1\nstable\n" +
                updates::written_form({"beta", "0123456789abcdef&x#y"}) + "\n"));
}

TEST_F(UpdatesDeathTest, TheUpdateBaseIsFixedByTheEnvironmentAtFirstUse) {
    struct sample {
        std::optional<std::string> value;
        std::string printed;
    };
    const sample samples[] = {
        {"http://127.0.0.1:8443/", "http://127.0.0.1:8443|127.0.0.1"},
        {"https://", "https:|"},
        {"HTTPS://updates.example", "https://updates.quorin.app|updates.quorin.app"},
        {std::nullopt, "https://updates.quorin.app|updates.quorin.app"},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.value.value_or("(unset)"));
        EXPECT_EXIT(
            {
                {
                    temp_dir home;
                    use_home(home);
                    if (s.value)
                        ::setenv("QUORIN_UPDATES", s.value->c_str(), 1);
                    else
                        ::unsetenv("QUORIN_UPDATES");
                    std::fprintf(stderr, "%s|%s\n", updates::base().c_str(),
                                 updates::host().c_str());
                    ::setenv("QUORIN_UPDATES", "https://later.example", 1);
                    std::fprintf(stderr, "%s\n", updates::base().c_str());
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            exactly(s.printed + "\n" + s.printed.substr(0, s.printed.find('|')) + "\n"));
    }
}

// A helper process saving two records in turn, killed at random moments, must leave the file
// holding one of them whole: the write goes to a side file that is renamed into place.
TEST(UpdatesCrash, AKilledSaveLeavesOneWholeRecordNeverATornFile) {
    temp_dir folder;
    const auto file = folder / "app" / "updates.json";
    // An id of 4000 bytes makes each save long enough for a kill to land inside a write.
    const Prefs records[] = {{"beta", std::string(id36)}, {"stable", std::string(4000, 'x')}};
    const std::string forms[] = {updates::written_form(records[0]),
                                 updates::written_form(records[1])};

    // The seed is traced so that a failing run can be repeated with the same delays.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 2000);

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        // O_CLOEXEC keeps both pipe ends out of the helper, except the copy that adddup2 places on
        // its standard output, since dup2 clears the flag on the new descriptor.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        std::string arguments[] = {UPDATES_SAVE_HELPER, file.string(),
                                   records[0].channel,  records[0].install_id,
                                   records[1].channel,  records[1].install_id};
        char* argv[] = {arguments[0].data(),
                        arguments[1].data(),
                        arguments[2].data(),
                        arguments[3].data(),
                        arguments[4].data(),
                        arguments[5].data(),
                        nullptr};
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        ASSERT_EQ(spawned, 0);

        // Wait until the helper has saved once, so that the kill lands in its save loop.
        char line[6] = {};
        std::size_t got = 0;
        // Reads until six bytes arrive or the pipe ends, retrying reads interrupted by a signal,
        // since one read may return only part of "saved\n".
        while (got < sizeof line) {
            const ssize_t n = ::read(ready[0], line + got, sizeof line - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(ready[0]);
        // A random delay of 0 to 2000 microseconds spreads the kills over different points of the
        // save loop.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // The helper is killed and reaped before its output is checked, so a failed check never
        // leaves it running.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(std::string_view(line, got), "saved\n");
        // The helper must have died from SIGKILL, not ended by itself, for instance with status 2
        // on wrong arguments.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const auto text = read_text(file);
        ASSERT_TRUE(text);
        // The file must equal one written form byte for byte; anything else is a torn write.
        ASSERT_TRUE(*text == forms[0] || *text == forms[1]) << "torn file: " << *text;
    }
}

} // namespace
