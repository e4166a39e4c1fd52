// Out-of-line part of the WebDriver session (webdriver.hpp); holds no tests.

#include "../desk/gtk/gui_session.hpp"
#include "desk/util/base64.hpp"
#include "processes.hpp"
#include "webdriver.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

using nlohmann::json;

} // namespace

namespace {

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

} // namespace

webdriver_session::webdriver_session(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), "--automation");
    // The driver hands the program a loopback port for its inspector that it found free and let
    // go; on a busy machine another process may take it before the program binds it, and the
    // session never comes. That is the harness's race, not the program's: a new driver (with a
    // new port) is tried.
    for (int attempt = 1;; ++attempt) {
        try {
            open(binary, args);
            return;
        } catch (const std::runtime_error&) {
            end();
            if (attempt == 3)
                throw;
        }
    }
}

void webdriver_session::open(const std::string& binary, const std::vector<std::string>& args) {
    m_port = desk::gtk::testing::free_loopback_port();
    m_driver = spawn({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(m_port)});
    m_client.emplace("127.0.0.1", m_port);
    m_client->set_read_timeout(std::chrono::seconds(60));
    m_client->set_connection_timeout(std::chrono::seconds(5));
    bool up = false;
    for (int n = 0; n < 500 && !up; ++n) {
        up = static_cast<bool>(m_client->Get("/status"));
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up)
        throw std::runtime_error("WebKitWebDriver did not come up");
    json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    m_session = call("POST", "/session", capabilities).at("sessionId").get<std::string>();
}

webdriver_session::~webdriver_session() {
    end();
}

void webdriver_session::end() {
    // A driver that ends before it has closed the session (a call that timed out on a loaded
    // machine) leaves the program running, holding this test's standard error open: it is ended
    // here as well.
    const pid_t program = m_driver > 0 ? program_pid() : 0;
    if (!m_session.empty()) {
        try {
            call("DELETE", "/session/" + m_session);
        } catch (const std::exception&) {
            // The driver ends the program with itself below.
        }
        m_session.clear();
    }
    if (m_driver > 0) {
        ::kill(m_driver, SIGTERM);
        ::waitpid(m_driver, nullptr, 0);
        m_driver = 0;
    }
    if (program > 0 && ::kill(program, SIGKILL) == 0) { // ESRCH when the driver ended it
        // A next session may start the program again; this one must be gone by then (a zombie
        // no one has reaped yet is gone enough).
        (void)wait_until_ended(program, std::chrono::seconds(2));
    }
    m_client.reset();
}

json webdriver_session::call(const std::string& method, const std::string& path,
                             const std::optional<json>& body) {
    std::string text = body ? body->dump() : "";
    auto answer = method == "GET"      ? m_client->Get(path)
                  : method == "DELETE" ? m_client->Delete(path)
                                       : m_client->Post(path, text, "application/json");
    if (!answer)
        throw std::runtime_error(method + " " + path + ": no answer from WebKitWebDriver");
    json reply = json::parse(answer->body, nullptr, false);
    if (answer->status != 200)
        throw std::runtime_error(method + " " + path + ": " + answer->body);
    return reply.is_object() && reply.contains("value") ? reply["value"] : json();
}

json webdriver_session::execute_async(const std::string& body, json args) {
    return call("POST", "/session/" + m_session + "/execute/async",
                json{{"script", body}, {"args", std::move(args)}});
}

json webdriver_session::invoke(const std::string& command, json args) {
    return execute_async(R"(
        const done = arguments[arguments.length - 1];
        __DESK__.invoke(arguments[0], arguments[1]).then((v) => done(['resolved', v]),
                                                          (e) => done(['rejected', e]));)",
                         {command, std::move(args)});
}

json webdriver_session::execute(const std::string& body, json args) {
    return call("POST", "/session/" + m_session + "/execute/sync",
                json{{"script", body}, {"args", std::move(args)}});
}

bool webdriver_session::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (execute("return Boolean(" + expression + ");") == true)
                return true;
        } catch (const std::runtime_error&) {
            // A page on its way in has no document to run the check in yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void webdriver_session::click(const std::string& css) {
    json found = call("POST", "/session/" + m_session + "/element",
                      json{{"using", "css selector"}, {"value", css}});
    // The element reference's key is fixed by the WebDriver standard.
    std::string element = found.at("element-6066-11e4-a52e-4f735466cecf").get<std::string>();
    call("POST", "/session/" + m_session + "/element/" + element + "/click", json::object());
}

void webdriver_session::switch_to_frame(std::optional<int> index) {
    call("POST", "/session/" + m_session + "/frame",
         json{{"id", index ? json(*index) : json(nullptr)}});
}

std::string webdriver_session::screenshot() {
    std::string base64 = call("GET", "/session/" + m_session + "/screenshot").get<std::string>();
    auto png = desk::util::base64_decode(base64);
    if (!png)
        throw std::runtime_error("the screenshot is not base64: " + png.error().message);
    return std::string(png->begin(), png->end());
}

pid_t webdriver_session::program_pid() const {
    // The driver's only child is the program it started for the session.
    std::ifstream children("/proc/" + std::to_string(m_driver) + "/task/" +
                           std::to_string(m_driver) + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
}

} // namespace e2e
