#pragma once

// A WebDriver session with WebKit's driver (WebKitWebDriver), which starts the program under
// test with "--automation" and drives the web view of its first window: the standard way to act
// on a WebKitGTK page from outside. The session is the test's; the driver listens on loopback.

#include <chrono>
#include <cstdint>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

class webdriver_session {
public:
    // Starts WebKitWebDriver on a free loopback port and opens a session on `binary`, started
    // with `args` (after "--automation"). The program inherits this process's environment.
    // Throws std::runtime_error when the driver or the session cannot be started.
    webdriver_session(const std::string& binary, std::vector<std::string> args = {});
    // Ends the session (the driver ends the program) and the driver.
    ~webdriver_session();
    webdriver_session(const webdriver_session&) = delete;
    webdriver_session& operator=(const webdriver_session&) = delete;

    // Runs `body` as the body of an async function in the page (its own world); `arguments`
    // holds `args` and, last, the callback that gives the result.
    nlohmann::json execute_async(const std::string& body,
                                 nlohmann::json args = nlohmann::json::array());
    // Calls the page command `command` with `args` through the page's bridge and gives how the
    // call settled: ["resolved", value] or ["rejected", error].
    nlohmann::json invoke(const std::string& command,
                          nlohmann::json args = nlohmann::json::object());
    // Runs `body` as the body of a function in the page and gives its return value.
    nlohmann::json execute(const std::string& body, nlohmann::json args = nlohmann::json::array());

    // Waits until `expression` is truthy in the page (checked every 20 ms); false after the
    // time-out, which only ends a test that would otherwise hang.
    bool wait_for(const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Clicks the element that `css` selects, as a user would.
    void click(const std::string& css);

    // Sends the later commands to the `index`-th frame of the current document, or with none
    // back to the top document.
    void switch_to_frame(std::optional<int> index);

    // The PNG of the web view.
    std::string screenshot();

    // The process id of the program under test (a child of the driver).
    [[nodiscard]] pid_t program_pid() const;

private:
    // One try at starting a driver and opening the session.
    void open(const std::string& binary, const std::vector<std::string>& args);
    // Ends the session, the driver and the program, whatever of them was started.
    void end();
    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::optional<nlohmann::json>& body = std::nullopt);

    pid_t m_driver = 0;
    int m_port = 0;
    std::optional<httplib::Client> m_client;
    std::string m_session;
};

} // namespace e2e
