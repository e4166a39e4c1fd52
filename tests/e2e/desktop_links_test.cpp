// Links of the program's scheme as the desktop delivers them: the program, once it has run, is
// the user's handler of quorin-kestrow:// links, and xdg-open (without a desktop session, so by
// the XDG lookup of mimeapps.list and the desktop entries) starts it or hands the link to the
// running one. The desktop's folders are all the test's own.

#include "../desk/gtk/gui_session.hpp"
#include "desk/gtk/gobject_ptr.hpp"
#include "processes.hpp"
#include "webdriver.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view app_id = "app.quorin.kestrow.desktop";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program of the machine with the test's environment and waits for it: its exit status
// (-1 when it could not run) and, when asked, its standard output.
int run(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* output = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                      nullptr, &status, nullptr))
        return -1;
    if (out)
        *out = output ? output : "";
    g_free(output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The desktop id that xdg-mime finds for the program's links ("" when none).
std::string registered_handler() {
    std::string out;
    run({"xdg-mime", "query", "default", "x-scheme-handler/quorin-kestrow"}, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The processes of the program (any copy) that run with `home` as their home folder: those of
// this test, whoever started them.
std::vector<pid_t> programs_in(const fs::path& home) {
    std::vector<pid_t> found;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (fs::read_symlink(process.path() / "exe", error).filename() != "quorin-kestrow")
            continue;
        const std::string environment = read(process.path() / "environ");
        if (environment.find(std::string("HOME=") + home.string() + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// A field of /proc/<pid>/status that counts kB ("VmRSS", "VmHWM"), in kB; -1 when absent.
long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The hand-off exchange of the service API, on loopback.
class ExchangeService {
public:
    ExchangeService() {
        m_server.Post("/v1/auth/handoff/exchange",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          {
                              std::lock_guard guard(m_mutex);
                              m_bodies.push_back(request.body);
                          }
                          response.set_content(
                              R"({"token":"tok-e2e","user":{"id":"u1","email":"a@example.com",)"
                              R"("name":"Ada","role":"owner"},"workspace":{"id":"w1","name":"W"}})",
                              "application/json");
                      });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ExchangeService() {
        m_server.stop();
        m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> bodies() {
        std::lock_guard guard(m_mutex);
        return m_bodies;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

class DesktopLinks : public ::testing::Test {
protected:
    void SetUp() override {
        desk::gtk::testing::ensure_display();
        g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
        g_setenv("QUORIN_NO_APP_UPDATE", "1", TRUE);
        m_home = g_get_home_dir();
        // No program installed on the machine takes part: the system's data folder holds all of
        // the machine's shared data (settings schemas, MIME and icon data) but its
        // applications, and the system's configuration folder is empty.
        const auto shared = m_home / "system/share";
        fs::create_directories(shared);
        for (const auto& item : fs::directory_iterator("/usr/share"))
            if (item.path().filename() != "applications")
                fs::create_directory_symlink(item.path(), shared / item.path().filename());
        g_setenv("XDG_DATA_HOME", (m_home / "data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), TRUE);
        g_setenv("XDG_DATA_DIRS", (m_home / "system/share").c_str(), TRUE);
        g_setenv("XDG_CONFIG_DIRS", (m_home / "system/etc").c_str(), TRUE);
        // A desktop without a session of its own: xdg-open and xdg-mime go by the XDG lookup
        // (and waste no time guessing the desktop).
        g_setenv("XDG_CURRENT_DESKTOP", "X-Generic", TRUE);
        g_unsetenv("BROWSER");
        ASSERT_EQ(registered_handler(), "") << "no handler before the program has run";
    }

    void TearDown() override { end(); }

    fs::path entry_file() const {
        return m_home / "data/applications" / (std::string(app_id) + ".desktop");
    }

    // A copy of the program in a folder of its own, as a build tree elsewhere would hold it.
    fs::path copy_of_program() const {
        const auto copy = m_home / "copy/quorin-kestrow";
        fs::create_directories(copy.parent_path());
        fs::copy_file(KESTROW_PROGRAM, copy);
        return copy;
    }

    // What a user who ran a build tree once and deleted it leaves behind: the user's entry of the
    // program's id, named the default, whose program is gone. Returns that entry's text.
    std::string register_a_deleted_copy() {
        const auto copy = fs::canonical(copy_of_program());
        start(copy.string());
        end();
        fs::remove(copy);
        const auto entry = read(entry_file());
        EXPECT_NE(entry.find("\nExec=" + copy.string() + " %u\n"), std::string::npos) << entry;
        EXPECT_EQ(registered_handler(), std::string(app_id) + ".desktop");
        return entry;
    }

    // Starts `binary` (the program by default) through WebDriver and waits for its page to
    // listen for the program's events.
    e2e::webdriver_session& start(const std::string& binary = KESTROW_PROGRAM) {
        m_session.emplace(binary);
        EXPECT_TRUE(m_session->wait_for("document.getElementById('startup')?.children.length > 0"));
        return *m_session;
    }

    // Ends the session and waits until the program has ended, so that a later start is no
    // second launch. A program that someone else started (xdg-open) is ended here too.
    void end() {
        m_session.reset();
        for (pid_t program : programs_in(m_home)) {
            ::kill(program, SIGTERM);
            EXPECT_TRUE(e2e::wait_until_ended(program));
        }
    }

    // Starts the program against the stand-in `service` and begins a sign-in, whose page's
    // address goes to standard error instead of a browser.
    e2e::webdriver_session& start_signing_in(const ExchangeService& service) {
        g_setenv("QUORIN_API", service.base().c_str(), TRUE);
        g_setenv("QUORIN_SIGNIN_PRINT", "1", TRUE);
        auto& page = start();
        g_unsetenv("QUORIN_API");
        g_unsetenv("QUORIN_SIGNIN_PRINT");
        EXPECT_EQ(invoke("auth_begin", {{"again", false}}), json::parse(R"(["resolved",null])"));
        return page;
    }

    // Sends the window to another page of the application, one that does not listen for events,
    // as while the page loads again. Navigations start after the script has returned: a
    // document that goes away while the driver waits for its script's result fails the call.
    void leave_the_page() {
        m_session->execute("setTimeout(() => { location.href = '/handoff/'; });");
        ASSERT_TRUE(m_session->wait_for(
            "location.pathname === '/handoff/' && document.readyState === 'complete'"));
    }
    void return_to_the_page() {
        m_session->execute("setTimeout(() => { location.href = '/index.html'; });");
    }

    json invoke(const std::string& command, json args = json::object()) {
        return m_session->invoke(command, std::move(args));
    }

    // The events the page has written down, newest first.
    std::vector<std::string> log() {
        json lines =
            m_session->execute("return [...document.querySelectorAll('#log li')].map((li) => "
                               "li.textContent.split('  ')[1]);");
        return lines.get<std::vector<std::string>>();
    }

    fs::path m_home;
    std::optional<e2e::webdriver_session> m_session;
};

TEST_F(DesktopLinks, AfterOneStartLinksReachThePageAndOneIdNamesTheProgramEverywhere) {
    auto bus = desk::gtk::gobject_ptr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    std::vector<std::string> badges;
    guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer data) {
            const char* app = nullptr;
            g_variant_get_child(parameters, 0, "&s", &app);
            static_cast<std::vector<std::string>*>(data)->push_back(app);
        },
        &badges, nullptr);

    auto& page = start();
    const std::string id(app_id);
    const std::string desktop_id = id + ".desktop";
    EXPECT_EQ(registered_handler(), desktop_id);
    const std::string entry = read(entry_file());
    for (const std::string& line : {"Exec=" + fs::canonical(KESTROW_PROGRAM).string() + " %u",
                                    std::string("MimeType=x-scheme-handler/quorin-kestrow;"),
                                    "Icon=" + id, "StartupWMClass=" + id})
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line << "\n" << entry;
    std::string problems;
    EXPECT_EQ(run({"desktop-file-validate", entry_file().string()}, &problems), 0) << problems;
    EXPECT_EQ(problems, "");

    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/issues/42"}), 0);
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/42'"));
    EXPECT_EQ(log().front(), R"(quorin://open {"path":"/issues/42"})");

    // The launch-at-login entry, the badge and the window name the same id as the entry.
    ASSERT_EQ(invoke("autostart_set", {{"on", true}}), json::parse(R"(["resolved",true])"));
    EXPECT_TRUE(fs::exists(m_home / "config/autostart" / desktop_id));
    ASSERT_EQ(invoke("set_badge", {{"count", 3}}), json::parse(R"(["resolved",null])"));
    ASSERT_TRUE(desk::gtk::testing::run_until([&] { return !badges.empty(); }));
    EXPECT_EQ(badges.front(), "application://" + desktop_id);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    std::string windows;
    EXPECT_EQ(run({"xwininfo", "-root", "-tree"}, &windows), 0);
    const std::string main_window = "\"Quorin Kestrow\": (\"" + id + "\" \"" + id + "\")  1360x860";
    EXPECT_NE(windows.find(main_window), std::string::npos) << windows;
}

TEST_F(DesktopLinks, WithNoProgramRunningALinkStartsItAndThePageGetsTheRouteOnce) {
    start();
    end();
    // For the driver to reach the page of the program that xdg-open starts, that program needs
    // the driver's flag: the registered entry gets it before the link's field code, and is
    // otherwise the program's own.
    auto entry = read(entry_file());
    const auto field = entry.find(" %u\n");
    ASSERT_NE(field, std::string::npos) << entry;
    entry.insert(field, " --automation");
    std::ofstream(entry_file(), std::ios::binary | std::ios::trunc) << entry;
    const auto opener = m_home / "open-link.sh";
    std::ofstream(opener) << "#!/bin/sh\nexec xdg-open 'quorin-kestrow://open/issues/42'\n";
    fs::permissions(opener, fs::perms::owner_all);

    auto& page = start(opener.string());
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/42'"));
    // A link that comes later follows it; the first route came once.
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/inbox"}), 0);
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/inbox'"));
    std::vector<std::string> routes;
    for (const auto& line : log())
        if (line.starts_with("quorin://open"))
            routes.push_back(line);
    EXPECT_EQ(routes, (std::vector<std::string>{R"(quorin://open {"path":"/inbox"})",
                                                R"(quorin://open {"path":"/issues/42"})"}));
}

TEST_F(DesktopLinks, LinksOfLaunchesStartedTogetherAllReachThePageOnce) {
    // Ten launches with nothing running, each with its own link: the first becomes the program
    // (the driver's), and the nine others, started together as soon as it takes the launches'
    // socket, hand theirs over while it starts, before its page has loaded. They leave the
    // driver's inspector address to the first.
    constexpr int launches = 10;
    const auto statuses = m_home / "statuses.txt";
    const auto launcher = m_home / "launch-together.sh";
    std::string script = R"(#!/bin/sh
"@program@" --automation quorin-kestrow://open/s/1 &
until [ -S "$XDG_RUNTIME_DIR/@id@.sock" ]; do sleep 0.01; done
unset WEBKIT_INSPECTOR_SERVER WEBKIT_INSPECTOR_HTTP_SERVER
for i in $(seq 2 @launches@); do
  ( "@program@" "quorin-kestrow://open/s/$i"; echo $? >> "@statuses@" ) &
done
wait
)";
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"@program@", KESTROW_PROGRAM},
          {"@id@", std::string(app_id)},
          {"@launches@", std::to_string(launches)},
          {"@statuses@", statuses.string()}})
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name))
            script.replace(at, name.size(), value);
    std::ofstream(launcher) << script;
    fs::permissions(launcher, fs::perms::owner_all);

    auto& page = start(launcher.string());
    const std::string all_routes = "[...document.querySelectorAll('#log li')].filter((li) => "
                                   "li.textContent.includes('quorin://open')).length >= " +
                                   std::to_string(launches);
    EXPECT_TRUE(page.wait_for(all_routes));
    std::multiset<std::string> routes;
    for (const auto& line : log())
        if (line.starts_with("quorin://open"))
            routes.insert(line);
    std::multiset<std::string> expected;
    for (int i = 1; i <= launches; ++i)
        expected.insert(R"(quorin://open {"path":"/s/)" + std::to_string(i) + "\"}");
    EXPECT_EQ(routes, expected);
    EXPECT_EQ(programs_in(m_home).size(), 1u);
    // Every launch but the one that stays has ended, each with status 0.
    std::string ended;
    for (int n = 0; n < 3000; ++n) {
        ended = read(statuses);
        if (std::ranges::count(ended, '\n') >= launches - 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string all_zero;
    for (int i = 1; i < launches; ++i)
        all_zero += "0\n";
    EXPECT_EQ(ended, all_zero);
}

TEST_F(DesktopLinks, ALinkHandedOverWhileThePageIsAwayWaitsForIt) {
    auto& page = start();
    ASSERT_NO_FATAL_FAILURE(leave_the_page());
    EXPECT_EQ(run({KESTROW_PROGRAM, "quorin-kestrow://open/issues/7?q=a%20b"}), 0);
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/inbox"}), 0);
    return_to_the_page();
    EXPECT_TRUE(page.wait_for("document.getElementById('route')?.textContent === '/inbox'"));
    std::vector<std::string> routes;
    for (const auto& line : log())
        if (line.starts_with("quorin://open"))
            routes.push_back(line);
    EXPECT_EQ(routes, (std::vector<std::string>{R"(quorin://open {"path":"/inbox"})",
                                                R"(quorin://open {"path":"/issues/7?q=a%20b"})"}));
}

TEST_F(DesktopLinks, LinksHandedOverWhileThePageIsAwayAreBoundedAndTheNewestReachIt) {
    // The program's standard error goes to a file, through a script that becomes the program.
    const auto errors = m_home / "errors.txt";
    const auto program = m_home / "program.sh";
    std::ofstream(program) << "#!/bin/sh\nexec '" << KESTROW_PROGRAM << "' \"$@\" 2>'"
                           << errors.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    auto& page = start(program.string());
    ASSERT_NO_FATAL_FAILURE(leave_the_page());
    const pid_t pid = page.program_pid();
    // The peak of resident memory starts again from what is resident now.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long before = status_kb(pid, "VmRSS");

    // Far more than a user hands over: launches of 90 links of 10 kB each.
    constexpr int launches = 20;
    constexpr int per_launch = 90;
    constexpr int links = launches * per_launch;
    for (int l = 0; l < launches; ++l) {
        std::vector<std::string> args{KESTROW_PROGRAM};
        for (int i = l * per_launch; i < (l + 1) * per_launch; ++i) {
            std::string link = "quorin-kestrow://open/l/" + std::to_string(i) + "?";
            link.resize(10'000, 'x');
            args.push_back(std::move(link));
        }
        ASSERT_EQ(run(std::move(args)), 0) << "launch " << l;
    }
    const long away = status_kb(pid, "VmRSS");

    return_to_the_page();
    const std::string last = "/l/" + std::to_string(links - 1) + "?";
    EXPECT_TRUE(
        page.wait_for("document.getElementById('route')?.textContent.startsWith('" + last + "')"));
    const long peak = status_kb(pid, "VmHWM");
    std::cout << "resident memory (kB): " << before << " before the launches, " << away
              << " after them, peak " << peak << " (+" << (peak - before) / 1024 << " MiB)\n";
    // The page got the newest links, in order, once each.
    const auto numbers =
        page.execute("return [...document.querySelectorAll('#log li')].map((li) => "
                     "li.textContent.split('  ')[1]).filter((t) => t.startsWith('quorin://open'))"
                     ".map((t) => Number(t.split('/l/')[1].split('?')[0])).reverse();")
            .get<std::vector<int>>();
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.size(), 1000u);
    for (std::size_t n = 0; n < numbers.size(); ++n)
        ASSERT_EQ(numbers[n], links - static_cast<int>(numbers.size() - n)) << n;
    // One line says how many were dropped: the rest.
    const std::string text = read(errors);
    const std::string line = "Quorin Kestrow: " + std::to_string(links - numbers.size()) +
                             " events held for web view `main` were dropped: more than 1000 "
                             "events or 4 MiB would have waited for its page to listen\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::size_t lines = 0;
    for (auto at = text.find("events held for"); at != std::string::npos;
         at = text.find("events held for", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST_F(DesktopLinks, ASignInReturnLinkFromTheBrowserCompletesTheExchange) {
    ExchangeService service;
    auto& page = start_signing_in(service);

    // What the browser does at the end of sign-in.
    const std::string code(64, 'c');
    // The route comes form-encoded, as a web page writes it, and reaches the page as it reads.
    EXPECT_EQ(
        run({"xdg-open", "quorin-kestrow://auth#code=" + code + "&to=%2Fissues%2F7%3Fq%3Da+b"}), 0);
    EXPECT_TRUE(
        page.wait_for("document.getElementById('route').textContent === '/issues/7?q=a b'"));
    EXPECT_EQ(log().front(), R"(quorin://signed-in {"to":"/issues/7?q=a b"})");
    EXPECT_EQ(invoke("auth_token"), json::parse(R"(["resolved","tok-e2e"])"));
    auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    json sent = json::parse(bodies[0]);
    EXPECT_EQ(sent["code"], code);
    EXPECT_GE(sent["verifier"].get<std::string>().size(), 43u);
}

TEST_F(DesktopLinks, ASignInThatEndsWhileThePageIsAwayReachesItInLineWithTheRoutes) {
    ExchangeService service;
    auto& page = start_signing_in(service);
    // While the window shows a page that does not listen, a route, the browser's return link
    // and another route come in, the sign-in ending between the two routes.
    ASSERT_NO_FATAL_FAILURE(leave_the_page());
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/before"}), 0);
    EXPECT_EQ(run({"xdg-open",
                   "quorin-kestrow://auth#code=" + std::string(64, 'c') + "&to=%2Fissues%2F7"}),
              0);
    // The token is published right before the outcome is sent.
    for (int n = 0; n < 1500 && invoke("auth_token") != json::parse(R"(["resolved","tok-e2e"])");
         ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/after"}), 0);

    // Back on the main page, which listens for routes before it listens for sign-ins.
    return_to_the_page();
    EXPECT_TRUE(page.wait_for("document.getElementById('route')?.textContent === '/after'"));
    std::vector<std::string> lines;
    for (const auto& line : log())
        if (line.starts_with("quorin://open") || line.starts_with("quorin://sign"))
            lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{R"(quorin://open {"path":"/after"})",
                                               R"(quorin://signed-in {"to":"/issues/7"})",
                                               R"(quorin://open {"path":"/before"})"}));
    EXPECT_EQ(service.bodies().size(), 1u);
}

TEST_F(DesktopLinks, ASecondCopyLeavesTheSchemeToItsRegisteredTwin) {
    start();
    end();
    const auto entry = read(entry_file());
    const auto list = read(m_home / "config/mimeapps.list");

    start(copy_of_program().string());
    EXPECT_EQ(read(entry_file()), entry);
    EXPECT_EQ(read(m_home / "config/mimeapps.list"), list);
    EXPECT_EQ(registered_handler(), std::string(app_id) + ".desktop");
}

TEST_F(DesktopLinks, ADeadRegistrationOfOurIdGivesWayToThePackagesEntry) {
    const auto dead = register_a_deleted_copy();
    // The package's entry of the same id, for the program that is installed now.
    const auto exec = dead.find("\nExec=") + 1;
    const auto program = fs::canonical(KESTROW_PROGRAM).string();
    const std::string package_entry =
        dead.substr(0, exec) + "Exec=" + program + " %u" + dead.substr(dead.find('\n', exec));
    const auto package = m_home / "system/share/applications" / entry_file().filename();
    fs::create_directories(package.parent_path());
    std::ofstream(package, std::ios::binary) << package_entry;
    // GIO would pass over the dead entry to the package's; xdg-open takes the first file of the
    // id and fails, so no link reaches the program.
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/issues/5"}), 4);

    auto& page = start();
    EXPECT_FALSE(fs::exists(entry_file()));
    EXPECT_EQ(read(package), package_entry);
    EXPECT_EQ(registered_handler(), std::string(app_id) + ".desktop");
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/issues/5"}), 0);
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/5'"));
}

TEST_F(DesktopLinks, ADeadRegistrationOfOurIdWithNoOtherEntryIsRewrittenForTheRunningProgram) {
    register_a_deleted_copy();
    auto& page = start();
    const auto entry = read(entry_file());
    EXPECT_NE(entry.find("\nExec=" + fs::canonical(KESTROW_PROGRAM).string() + " %u\n"),
              std::string::npos)
        << entry;
    EXPECT_EQ(registered_handler(), std::string(app_id) + ".desktop");
    EXPECT_EQ(run({"xdg-open", "quorin-kestrow://open/issues/5"}), 0);
    EXPECT_TRUE(page.wait_for("document.getElementById('route').textContent === '/issues/5'"));
}

} // namespace
