// The program's temporary files after runs killed from outside: a later run removes those that
// its own writes left in its own folders, by their exact names only, never following a link and
// never one that a running writer still holds, and the files themselves stay whole. The folders
// are shared with other programs, whose files and writes under way a start leaves alone.

#include "../desk/gtk/gui_session.hpp"
#include "../desk/gtk/http_site.hpp"
#include "desk/util/crypto.hpp"
#include "processes.hpp"
#include "tests/desk/plugins/lock_holder.hpp"
#include "tests/desk/util/zip_writer.hpp"
#include "tests/shell/bundle_signing.hpp"
#include "webdriver.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using desk::plugins::testing::lock_holder;

constexpr std::string_view app_id = "app.quorin.kestrow.desktop";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `done` holds; false after the time-out, which only ends a test that would hang.
bool until(const std::function<bool()>& done) {
    for (int n = 0; n < 3000; ++n) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A loopback update service that announces one signed web bundle at a time. The download of a
// stalled bundle sends half of the zip and then nothing more until the service ends.
class bundle_service {
public:
    bundle_service() {
        m_site.server().Get(
            "/v1/kestrow/web", [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard guard(m_mutex);
                const std::string sha256 = desk::util::sha256_hex(m_zip);
                const json manifest{
                    {"version", m_version},
                    {"sha256", sha256},
                    {"url", "/bundles/" + m_version + ".zip"},
                    {"signature", quorin_shell::testing::sign(
                                      quorin_shell::testing::signed_message(m_version, sha256))}};
                response.set_content(manifest.dump(), "application/json");
            });
        m_site.server().Get(
            "/bundles/.*", [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard guard(m_mutex);
                const std::string zip(desk::util::as_text(m_zip));
                if (!m_stall) {
                    response.set_content(zip, "application/zip");
                    return;
                }
                response.set_content_provider(
                    zip.size(), "application/zip",
                    [this, zip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset == 0)
                            return sink.write(zip.data(), zip.size() / 2);
                        while (!m_ended)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        return false;
                    });
            });
        m_site.start();
    }
    ~bundle_service() { m_ended = true; }

    void offer(std::string version, bool stall) {
        namespace zt = desk::util::testing;
        std::lock_guard guard(m_mutex);
        m_zip = zt::make_raw_zip(
            {zt::raw_stored("index.html", "<!doctype html><title>" + version + "</title>"),
             zt::raw_stored("desktop-bundle.json", R"({"version":")" + version + R"("})")});
        m_version = std::move(version);
        m_stall = stall;
    }

    [[nodiscard]] std::string origin() const { return m_site.origin(); }

    [[nodiscard]] std::string zip() {
        std::lock_guard guard(m_mutex);
        return std::string(desk::util::as_text(m_zip));
    }

private:
    std::mutex m_mutex;
    std::string m_version;   // guarded by m_mutex
    desk::util::bytes m_zip; // guarded by m_mutex
    bool m_stall = false;    // guarded by m_mutex
    std::atomic<bool> m_ended = false;
    desk::gtk::testing::http_site m_site; // last: stopped before the routes' state goes
};

class StaleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        desk::gtk::testing::ensure_display();
        // Only now: the first call fixes the home folder for the rest of the process.
        home = g_get_home_dir();
        config = home / ".config";
        own_config = config / app_id;
        applications = home / ".local/share/applications";
        autostart = config / "autostart";
        web = home / ".local/share" / app_id / "web";
        g_setenv("QUORIN_NO_APP_UPDATE", "1", TRUE);
        g_unsetenv("QUORIN_NO_WEB_UPDATE");
        g_setenv("QUORIN_UPDATES", m_service.origin().c_str(), TRUE);
    }

    void TearDown() override {
        g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
        g_unsetenv("QUORIN_UPDATES");
    }

    // Starts the program and waits for its page.
    e2e::webdriver_session& start() {
        m_session.emplace(KESTROW_PROGRAM);
        EXPECT_TRUE(m_session->wait_for("document.readyState === 'complete' && "
                                        "location.href === 'desk://localhost/index.html'"));
        return *m_session;
    }

    // Ends the program: killed at once, or through the driver as a session ends.
    void end(bool kill) {
        const pid_t program = m_session->program_pid();
        if (kill)
            ::kill(program, SIGKILL);
        m_session.reset();
        EXPECT_TRUE(e2e::wait_until_ended(program));
    }

    // The program's folders in the test's home folder.
    fs::path home, config, own_config, applications, autostart, web;
    bundle_service m_service;
    std::optional<e2e::webdriver_session> m_session;
};

TEST_F(StaleFiles, ALaterRunRemovesWhatKilledWritesLeftAndNothingElse) {
    const std::string first = "20990101-000000-aaaaaaaaaaaa";
    const std::string second = "20990102-000000-bbbbbbbbbbbb";

    // A run killed while its check downloads a bundle: the download's file stays.
    m_service.offer(first, /*stall=*/true);
    start();
    const fs::path killed_part = web / ("." + first + ".zip.part");
    ASSERT_TRUE(until([&] {
        std::error_code missing;
        const auto size = fs::file_size(killed_part, missing);
        return !missing && size > 0;
    })) << "the download reached its file";
    end(/*kill=*/true);
    ASSERT_TRUE(fs::exists(killed_part));

    // What other writes killed halfway leave, in each of the program's folders, beside files of
    // the same look that are not the program's own, a link, and files that writers still hold.
    // The program's names carry its identifier; the user's and other programs' do not.
    for (const auto& folder : {own_config, applications, autostart, web})
        fs::create_directories(folder);
    const std::string entry = std::string(app_id) + ".desktop";
    const std::string mark = "." + std::string(app_id) + "-";
    const std::vector<fs::path> stale{own_config / (".window-state.json" + mark + "k1Lled"),
                                      applications / ("." + entry + mark + "k1Lled"),
                                      config / (".mimeapps.list" + mark + "k1Lled"),
                                      autostart / ("." + entry + mark + "k1Lled"),
                                      web / ".current.json.part"};
    const std::vector<fs::path> not_ours{
        own_config / (".window-state.json" + mark + "short"),
        config / "mimeapps.list.k1Lled", // GLib's form
        applications / (".other.desktop" + mark + "k1Lled"), web / "notes.part",
        // Not the program's form, ".<name>.XXXXXX": a user's backups, a killed rsync's files
        config / ".mimeapps.list.backup", applications / ("." + entry + ".backup"),
        autostart / ("." + entry + ".backup"), own_config / ".window-state.json.backup",
        config / ".mimeapps.list.k1Lled", applications / ("." + entry + ".k1Lled")};
    for (const auto& path : stale)
        std::ofstream(path) << "torn";
    for (const auto& path : not_ours)
        std::ofstream(path) << "kept";
    const fs::path outside = home / "outside.txt";
    std::ofstream(outside) << "someone else's";
    const fs::path link = config / (".mimeapps.list" + mark + "L1nk00");
    fs::create_symlink(outside, link);
    const fs::path held_state = own_config / (".window-state.json" + mark + "HeLd00");
    const fs::path held_part = web / ".20990103-000000-cccccccccccc.zip.part";
    lock_holder other_state_writer(held_state);
    lock_holder other_check(held_part);
    const std::string saved_state = R"({"main":{"width":900,"height":700}})";
    std::ofstream(own_config / "window-state.json") << saved_state;

    // A later run whose check stages a bundle, and in which the user turns on opening at login.
    m_service.offer(second, /*stall=*/false);
    start();
    ASSERT_TRUE(until([&] {
        const json info = m_session->invoke("bundle_info");
        return info[0] == "resolved" && info[1]["staged"] == second;
    })) << "the later run staged its bundle";
    ASSERT_EQ(m_session->invoke("autostart_set", {{"on", true}}),
              json::parse(R"(["resolved",true])"));
    end(/*kill=*/false);

    EXPECT_FALSE(fs::exists(killed_part));
    for (const auto& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : not_ours)
        EXPECT_EQ(read(path), "kept") << path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read(outside), "someone else's");
    EXPECT_TRUE(fs::exists(held_state));
    EXPECT_TRUE(fs::exists(held_part));

    // The files themselves are whole.
    EXPECT_EQ(read(web / (second + ".zip")), m_service.zip());
    EXPECT_NE(read(web / "current.json").find(second + ".zip"), std::string::npos);
    EXPECT_NE(read(applications / entry).find("MimeType=x-scheme-handler/quorin-kestrow;"),
              std::string::npos);
    EXPECT_NE(read(config / "mimeapps.list").find("x-scheme-handler/quorin-kestrow=" + entry),
              std::string::npos);
    EXPECT_NE(read(autostart / entry).find("X-GNOME-Autostart-enabled=true"), std::string::npos);
    const json state = json::parse(read(own_config / "window-state.json"), nullptr, false);
    EXPECT_TRUE(state.is_object() && state.contains("main"))
        << read(own_config / "window-state.json");
}

// rsync, copying one file into a folder of the program's, slowed to a trickle and held once its
// temporary file is there: a writer of another program that takes no lock.
class held_rsync {
public:
    held_rsync(const fs::path& source, const fs::path& target)
        : m_folder(target.parent_path())
        , m_prefix("." + target.filename().string() + ".") {
        // 1 KiB a second: a few seconds for the copy, time enough to see its file and hold it.
        std::string program = "rsync", limit = "--bwlimit=1", from = source, to = target;
        char* argv[] = {program.data(), limit.data(), from.data(), to.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A group of its own: rsync forks its receiver, and the group is held and let go whole.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed = ::posix_spawnp(&m_pid, "rsync", nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0)
            m_pid = 0;
    }
    held_rsync(const held_rsync&) = delete;
    held_rsync& operator=(const held_rsync&) = delete;
    ~held_rsync() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            (void)finish();
        }
    }

    // Holds rsync once its temporary file is there; the file, or none when rsync finished first.
    std::optional<fs::path> hold() {
        std::optional<fs::path> found;
        if (m_pid <= 0 || !until([&] { return (found = temporary()) || e2e::ended(m_pid); }))
            return std::nullopt;
        ::kill(-m_pid, SIGSTOP);
        // Seen a moment before the hold, it may have been renamed in that moment.
        return temporary();
    }

    // Lets rsync go on; its exit status once it has ended (-1 when it did not run or was killed).
    int finish() {
        if (m_pid <= 0)
            return -1;
        ::kill(-m_pid, SIGCONT);
        int status = 0;
        const bool reaped = ::waitpid(m_pid, &status, 0) == m_pid;
        m_pid = 0;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // rsync's temporary file: ".<name>." and six letters or digits.
    std::optional<fs::path> temporary() const {
        std::error_code error;
        for (const auto& item : fs::directory_iterator(m_folder, error)) {
            const std::string name = item.path().filename().string();
            if (name.size() == m_prefix.size() + 6 && name.starts_with(m_prefix) &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(m_prefix.size()), name.end(),
                            [](char c) { return std::isalnum(c) != 0; }))
                return item.path();
        }
        return std::nullopt;
    }

    fs::path m_folder;
    std::string m_prefix;
    pid_t m_pid = 0;
};

// rsync writes the user's mimeapps.list through ".mimeapps.list.XXXXXX" and takes no lock. A
// start of the program while that write is under way, which registers the program's links in the
// same file, leaves rsync's temporary file alone, and rsync's copy lands whole.
TEST_F(StaleFiles, AStartLeavesAWriteOfAnotherProgramUnderWay) {
    g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
    fs::create_directories(config);
    const fs::path list = config / "mimeapps.list";
    const fs::path source = home / "synced" / "mimeapps.list";
    fs::create_directories(source.parent_path());
    const std::string synced =
        "[Default Applications]\n# synced from another machine\n" + std::string(2000, '#') + "\n";
    std::ofstream(source) << synced;

    // The copy is seen before rsync renames it all but always; a copy that got past is tried
    // again.
    std::optional<held_rsync> rsync;
    std::optional<fs::path> held;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        std::ofstream(list) << "[Default Applications]\n";
        rsync.emplace(source, list);
        held = rsync->hold();
        if (!held) {
            ASSERT_EQ(rsync->finish(), 0) << "rsync copies the file";
        }
    }
    ASSERT_TRUE(held) << "rsync's write was held under way";

    start();
    EXPECT_TRUE(fs::exists(*held)) << "the start left rsync's file alone";
    EXPECT_EQ(rsync->finish(), 0) << "rsync's write landed";
    EXPECT_EQ(read(list), synced);
    end(/*kill=*/false);
}

} // namespace
