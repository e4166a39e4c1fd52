// Answers far larger than any real one, from loopback stand-ins of the update service and the
// service API: the program reads each only up to its limit, stops the transfer there, and
// reports the failure as it reports any other, without holding the answer in memory. The
// program's peak memory is read from /proc; the figures are printed for the record, and only a
// bound far above the limit is checked.

#include "../desk/gtk/gui_session.hpp"
#include "../desk/gtk/http_site.hpp"
#include "processes.hpp"
#include "webdriver.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
// Far below the answer, far above what holding up to the limit costs (also in a sanitizer
// build): a program that held the answer passes it, one that stopped at its limit never does.
constexpr std::uint64_t memory_bound = 256 * mebibyte;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The peak resident set of process `pid` (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peak_resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak afresh from the resident set of the moment (the kernel's clear_refs "5").
void reset_peak_resident(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits until `done` holds; false after the time-out, which only ends a test that would hang.
bool until(const std::function<bool()>& done,
           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How an answer of a gibibyte comes: with its length announced, or in chunks with none.
enum class length { announced, unannounced };

// Stand-ins of the update service and the service API, on one loopback port, whose answers are a
// gibibyte of JSON white space, written as the program reads them and never held here. An answer
// waits until the test lets it go, so that the program's memory can be measured just before.
class gibibyte_service {
public:
    gibibyte_service() {
        m_site.server().Get(
            "/v1/kestrow/web",
            [this](const httplib::Request&, httplib::Response& response) { answer(response); });
        m_site.server().Post(
            "/v1/auth/handoff/exchange",
            [this](const httplib::Request&, httplib::Response& response) { answer(response); });
        m_site.start();
    }
    ~gibibyte_service() {
        {
            std::lock_guard guard(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    [[nodiscard]] std::string origin() const { return m_site.origin(); }

    // Lets the next answer go, in the given form.
    void release(length form) {
        {
            std::lock_guard guard(m_mutex);
            m_form = form;
            m_released = true;
        }
        m_changed.notify_all();
    }

    // The bytes of the last answer that the program took before it ended the transfer, once it
    // has; none when it has not yet.
    [[nodiscard]] std::optional<std::uint64_t> sent() const {
        if (!m_done)
            return std::nullopt;
        return m_sent.load();
    }

private:
    void answer(httplib::Response& response) {
        length form{};
        {
            std::unique_lock guard(m_mutex);
            m_changed.wait(guard, [this] { return m_released || m_ended; });
            m_released = false;
            form = m_form;
        }
        m_sent = 0;
        m_done = false;
        const auto write = [this](httplib::DataSink& sink) {
            static const std::string block(64 * 1024, ' ');
            const std::uint64_t left = gibibyte - m_sent;
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            if (m_ended || !sink.write(block.data(), size)) {
                m_done = true;
                return false;
            }
            m_sent += size;
            return true;
        };
        if (form == length::announced) {
            response.set_content_provider(
                gibibyte, "application/json",
                [write](std::size_t, std::size_t, httplib::DataSink& sink) { return write(sink); },
                [this](bool) { m_done = true; });
            return;
        }
        response.set_chunked_content_provider(
            "application/json",
            [this, write](std::size_t, httplib::DataSink& sink) {
                if (m_sent == gibibyte) {
                    sink.done();
                    return true;
                }
                return write(sink);
            },
            [this](bool) { m_done = true; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;           // guarded by m_mutex
    length m_form = length::announced; // guarded by m_mutex
    std::atomic<bool> m_ended = false; // set under m_mutex, read by the writers without it
    std::atomic<std::uint64_t> m_sent = 0;
    std::atomic<bool> m_done = false;
    desk::gtk::testing::http_site m_site; // last: stopped before the routes' state goes
};

class OutsizedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        desk::gtk::testing::ensure_display();
        m_errors = fs::path(g_get_home_dir()) / "program-errors.txt";
        g_setenv("QUORIN_NO_APP_UPDATE", "1", TRUE);
        g_setenv("QUORIN_UPDATES", m_service.origin().c_str(), TRUE);
        g_setenv("QUORIN_API", m_service.origin().c_str(), TRUE);
        // The sign-in page's address goes to standard error instead of a browser.
        g_setenv("QUORIN_SIGNIN_PRINT", "1", TRUE);
    }

    void TearDown() override {
        m_session.reset();
        g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
        for (const char* name : {"QUORIN_UPDATES", "QUORIN_API", "QUORIN_SIGNIN_PRINT"})
            g_unsetenv(name);
    }

    // Starts the program, its standard error going to a file of the test's, and waits for its
    // page to listen for its events.
    e2e::webdriver_session& start() {
        // The driver inherits this process's standard error, and the program the driver's.
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        try {
            m_session.emplace(KESTROW_PROGRAM);
        } catch (...) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            throw;
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        EXPECT_TRUE(m_session->wait_for("document.getElementById('startup')?.children.length > 0"));
        return *m_session;
    }

    // The line the program wrote on standard error that begins with `start`; empty when none.
    std::string error_line(const std::string& start) const {
        std::istringstream lines(read(m_errors));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(start))
                return line;
        return {};
    }

    // The payload of the newest "quorin://sign-in-failed" event that the page wrote down, as
    // text; empty when none.
    std::string sign_in_failure() {
        return m_session
            ->execute("const line = [...document.querySelectorAll('#log li')]"
                      "  .map((li) => li.textContent.split('  ')[1])"
                      "  .find((text) => text.startsWith('quorin://sign-in-failed '));"
                      "return line ? line.slice('quorin://sign-in-failed '.length) : '';")
            .get<std::string>();
    }

    // The time to the failure and the peak memory around it, for the record.
    static void record(const std::string& what, std::uint64_t before, std::uint64_t after,
                       double seconds, std::optional<std::uint64_t> sent) {
        std::printf("[ figures  ] %s: failed after %.2f s; peak resident %.1f MiB before, %.1f MiB "
                    "after; %.1f MiB of the answer sent before the program ended it\n",
                    what.c_str(), seconds, double(before) / mebibyte, double(after) / mebibyte,
                    double(sent.value_or(0)) / mebibyte);
    }

    gibibyte_service m_service;
    fs::path m_errors;
    std::optional<e2e::webdriver_session> m_session;
};

TEST_F(OutsizedAnswers, AManifestOfAGibibyteFailsTheCheckWithoutBeingHeld) {
    g_unsetenv("QUORIN_NO_WEB_UPDATE");
    start();
    const pid_t program = m_session->program_pid();
    reset_peak_resident(program);
    const std::uint64_t before = peak_resident(program);
    const auto released = clock_type::now();
    m_service.release(length::unannounced);

    const std::string prefix = "Quorin Kestrow: web bundle check: ";
    const bool failed = until([&] { return !error_line(prefix).empty(); });
    const double seconds = seconds_since(released);
    const std::uint64_t after = peak_resident(program);
    EXPECT_TRUE(until([&] { return m_service.sent().has_value(); }));
    record("web-bundle check", before, after, seconds, m_service.sent());
    ASSERT_TRUE(failed) << read(m_errors);

    EXPECT_EQ(error_line(prefix), prefix + "the answer's body is longer than 4194304 bytes");
    EXPECT_LT(after - before, memory_bound);
    EXPECT_LT(m_service.sent().value_or(gibibyte), memory_bound) << "the transfer was ended";
}

TEST_F(OutsizedAnswers, AnExchangeAnswerOfAGibibyteFailsTheSignInWithoutBeingHeld) {
    g_setenv("QUORIN_NO_WEB_UPDATE", "1", TRUE);
    auto& page = start();
    const pid_t program = m_session->program_pid();
    const std::string link = "quorin-kestrow://auth#code=" + std::string(64, 'c') + "&to=/inbox";
    const std::string unreadable =
        R"({"message":"That sign-in didn't go through (Quorin sent something this app couldn't )"
        R"(read. Check your connection and try again.). Try again."})";

    for (const auto form : {length::announced, length::unannounced}) {
        const std::string what = form == length::announced ? "exchange, length announced"
                                                           : "exchange, no length announced";
        SCOPED_TRACE(what);
        ASSERT_EQ(page.invoke("auth_begin", {{"again", true}}),
                  json::parse(R"(["resolved",null])"));
        // Clears the page's record of an earlier failure.
        page.execute("document.getElementById('log').replaceChildren();");
        reset_peak_resident(program);
        const std::uint64_t before = peak_resident(program);
        m_service.release(form);
        const auto linked = clock_type::now();
        ASSERT_EQ(e2e::launch_again({link}), 0);

        const bool failed = until([&] { return !sign_in_failure().empty(); });
        const double seconds = seconds_since(linked);
        const std::uint64_t after = peak_resident(program);
        EXPECT_TRUE(until([&] { return m_service.sent().has_value(); }));
        record(what, before, after, seconds, m_service.sent());
        ASSERT_TRUE(failed);

        EXPECT_EQ(sign_in_failure(), unreadable);
        EXPECT_LT(after - before, memory_bound);
        EXPECT_LT(m_service.sent().value_or(gibibyte), memory_bound) << "the transfer was ended";
    }
}

} // namespace
