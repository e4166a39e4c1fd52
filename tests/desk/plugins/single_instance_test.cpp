/*
 * Tests single_instance::acquire both inside this process and through a helper program run as
 * separate processes. The SingleInstance fixture gives every acquire the same identifier, fake
 * environment and handler, so a second acquire in one test finds the first one's socket and hands
 * its launch over, and received collects what the handler is given for the test to wait on.
 * Several tests write raw bytes straight to the primary's socket to show that refused, foreign or
 * stalled peers get no answer and do not hold up later launches. SingleInstanceProcesses starts
 * the helper with XDG_RUNTIME_DIR set and reads the JSON lines the helpers print.
 */
#include "desk/plugins/single_instance.hpp"
#include "tests/desk/plugins/processes.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using desk::plugins::second_instance_handler;
using desk::plugins::single_instance;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
using desk::plugins::testing::unix_address;
namespace handover = desk::plugins::handover;
using nlohmann::json;

// Names the socket: socket_path in each fixture is the runtime folder joined with this identifier
// plus .sock.
constexpr const char* identifier = "test.desk.single";

// Only a guard against a hang turning into a stuck test run; every wait ends as soon as what it
// waits for has happened.
constexpr auto hang_guard = 60s;

// Big-endian four-byte form of value, used to build length prefixes and counts by hand; for
// example u32(8) gives the bytes 0, 0, 0, 8.
std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Launches handed over to a primary in this process, in the order they arrived.
class received {
public:
    // The lambda captures this; instances made in a test body are destroyed before the fixture's
    // members, so launches outlives every handler it hands out.
    second_instance_handler handler() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard guard(m_mutex);
            m_launches.push_back({std::move(args), std::move(cwd)});
            m_changed.notify_all();
        };
    }
    // A copy of the launches once count have arrived, or of whatever arrived within hang_guard, so
    // callers compare the whole vector.
    std::vector<handover::launch> wait_for(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, hang_guard, [&] { return m_launches.size() >= count; });
        return m_launches;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<handover::launch> m_launches;
};

class SingleInstance : public ::testing::Test {
protected:
    // Every launch claims /work as its working folder and uses the same identifier, handler and
    // environment, so two acquires in one test meet at one socket.
    desk::result<single_instance> acquire(std::vector<std::string> args) {
        return single_instance::acquire(identifier, {std::move(args), "/work"}, launches.handler(),
                                        env);
    }

    // A later launch with this argument hands over, and it is the only launch the primary got.
    void expect_only_launch(const std::string& arg) {
        // Needs a live primary from the same test; comparing the full vector from wait_for(1) also
        // proves no earlier launch was delivered.
        auto later = acquire({"/usr/bin/app", arg});
        ASSERT_TRUE(later) << later.error().message;
        EXPECT_TRUE(later->handed_over());
        EXPECT_EQ(launches.wait_for(1),
                  (std::vector<handover::launch>{{{"/usr/bin/app", arg}, "/work"}}));
    }

    temp_dir runtime;
    temp_dir tmp; // where a fallback folder would go, so that none lands in the real /tmp
    desk::plugins::env_lookup env =
        fake_env({{"XDG_RUNTIME_DIR", runtime.path()}, {"TMPDIR", tmp.path()}});
    // The path the tests expect the primary to create, given the XDG_RUNTIME_DIR of env.
    std::filesystem::path socket_path = runtime / (std::string(identifier) + ".sock");
    received launches;
};

TEST_F(SingleInstance, LaterLaunchHandsOverAndThePrimaryGetsItOnce) {
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_TRUE(primary) << primary.error().message;
    EXPECT_FALSE(primary->handed_over());

    expect_only_launch("my-app://x");
}

TEST_F(SingleInstance, DestroyedPrimaryLeavesNoSocketAndTheNextLaunchBecomesPrimary) {
    {
        auto primary = acquire({"/usr/bin/app"});
        ASSERT_TRUE(primary);
        // The socket exists while the primary lives and is removed when it is destroyed at the end
        // of the block.
        EXPECT_TRUE(std::filesystem::exists(socket_path));
    }
    EXPECT_FALSE(std::filesystem::exists(socket_path));
    auto next = acquire({"/usr/bin/app"});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->handed_over());
}

TEST_F(SingleInstance, RefusedMessagesGetNoAnswerAndTheInstanceKeepsServing) {
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_TRUE(primary);
    // A well-formed message, cut short below for the truncated and short-prefix cases.
    auto valid = *handover::encode({{"/usr/bin/app", "x"}, "/w"});
    struct test_case {
        const char* what;
        std::string bytes;
    };
    // Each case breaks the length-prefixed format a different way: no bytes, a length one above
    // max_message, the largest four-byte length with no body, a cut-off body, only two bytes of
    // prefix, fields that do not fit their length, and an argument count one above max_arguments.
    const test_case cases[] = {
        {"nothing", ""},
        {"oversized", u32(handover::max_message + 1) + std::string(4096, 'x')},
        {"largest length", u32(0xFFFFFFFF)},
        {"truncated", valid.substr(0, valid.size() - 3)},
        {"short prefix", valid.substr(0, 2)},
        {"malformed", u32(8) + u32(5) + u32(1)},
        {"too many arguments", u32(12) + u32(handover::max_arguments + 1) + u32(0) + u32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = desk::plugins::testing::connect_unix(socket_path);
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL keeps a hang-up from raising SIGPIPE in the test; shutdown then ends the
        // write side so the instance sees end of input instead of waiting.
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        // recv returning 0 (hang-up) or an error means no acknowledgement byte came back.
        EXPECT_LE(::recv(fd, &answer, 1, 0), 0) << "refused message was acknowledged";
        ::close(fd);
    }
    // After every refused peer the instance still takes a real launch, and only that one reached
    // the handler.
    expect_only_launch("after");
}

TEST_F(SingleInstance, LaunchesOfOtherUsersAreDropped) {
    // Switching to another user id needs root; otherwise the test is skipped.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_TRUE(primary);
    // Open the way to the socket, which the private folder otherwise keeps other users from.
    ::chmod(runtime.path().c_str(), 0711);
    ::chmod(socket_path.c_str(), 0777);
    auto message = *handover::encode({{"/usr/bin/app", "from nobody"}, "/"});
    auto address = unix_address(socket_path);

    // The child becomes another user and connects, so the primary sees a peer of a different user;
    // the parent only waits for its exit status.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has other threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(4);
        }
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        // The child ends with 1 only if a byte of acknowledgement came back and 0 on a hang-up, so
        // the parent can tell a dropped launch from an accepted one.
        char answer = 0;
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(runtime.path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 3: setuid failed, 4: connect failed";

    // The other user's launch never reached the handler: the only launch recorded is this one.
    expect_only_launch("ours");
}

TEST_F(SingleInstance, HandOverThatIsNotAcknowledgedSaysWhyAndStartsNoInstance) {
    // An optional because the result is assigned inside the block, while the impostor still
    // listens, and examined after the impostor is gone.
    std::optional<desk::result<single_instance>> later;
    {
        desk::plugins::testing::impostor_socket impostor(socket_path);
        later = acquire({"/usr/bin/app"});
    }
    // acquire itself succeeds; the failed hand-over shows as handed_over false plus a
    // handover_error naming the socket path.
    ASSERT_TRUE(*later) << later->error().message;
    EXPECT_FALSE((*later)->handed_over());
    ASSERT_TRUE((*later)->handover_error());
    EXPECT_NE((*later)->handover_error()->message.find(socket_path.string()), std::string::npos);
}

TEST_F(SingleInstance, PeersThatConnectAndStaySilentHoldUpNoLaunch) {
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_TRUE(primary);
    // More silent connections than the instance reads at once, and one that stops half-way
    // through a message; each would otherwise hold the instance for its whole time-out.
    std::vector<int> stalled;
    // 24 connections, more than the instance reads at once according to the comment above.
    for (int n = 0; n < 24; ++n) {
        stalled.push_back(desk::plugins::testing::connect_unix(socket_path));
        ASSERT_GE(stalled.back(), 0);
    }
    auto half = *handover::encode({{"/usr/bin/app", "never finished"}, "/w"});
    // Half of a valid message, so a read has begun that never completes.
    half.resize(half.size() / 2);
    // On the newest connection: the instance makes room by closing the oldest ones, and may
    // already have done so for the first ones by now.
    ASSERT_EQ(::send(stalled.back(), half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));

    // The real launch still arrives within hang_guard, behind all the stalled peers.
    expect_only_launch("behind the silent ones");
    for (int fd : stalled)
        ::close(fd);
}

TEST_F(SingleInstance, FileInThePlaceOfTheSocketIsLeftAloneAndReported) {
    // A regular file where the socket would go: acquire must fail, name the path and leave the
    // file where it is.
    std::ofstream(socket_path) << "not a socket";
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_FALSE(primary);
    EXPECT_NE(primary.error().message.find(socket_path.string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(socket_path));
}

// Runs the helper program as separate processes.
class SingleInstanceProcesses : public ::testing::Test {
protected:
    // Made before any launch, since the helpers run with work_dir as their working folder.
    SingleInstanceProcesses() { std::filesystem::create_directory(work_dir); }

    pid_t launch(const std::vector<std::string>& args) { return m_processes.launch(args); }
    int wait(pid_t pid) { return m_processes.wait(pid); }
    json next_line() { return m_processes.next_line(hang_guard); }
    void close_stdin() { m_processes.close_stdin(); }

    temp_dir runtime;
    temp_dir scratch;
    // A blank and non-ASCII letters in the folder name test that the cwd survives the hand-over
    // byte for byte.
    std::filesystem::path work_dir = scratch / "work dir ünï";
    std::filesystem::path socket_path = runtime / (std::string(identifier) + ".sock");

private:
    // Declared after runtime and work_dir, so both are initialised when it is built from them.
    desk::plugins::testing::processes m_processes{
        SINGLE_INSTANCE_HELPER, {{"XDG_RUNTIME_DIR", runtime.path().string()}}, work_dir};
};

TEST_F(SingleInstanceProcesses, SecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
    // The first helper reports a line with primary true; the tests below then expect it to print
    // one line for each launch handed to it.
    pid_t primary = launch({"--first"});
    auto started = next_line();
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["primary"], true);

    // URL-like text, a blank, non-ASCII text, an empty string and embedded quotes, all of which
    // must arrive unchanged.
    const std::vector<std::string> args = {"my-app://issues/42", "with space", "ünï 日本", "",
                                           "--flag=\"quoted\""};
    EXPECT_EQ(wait(launch(args)), 0);
    auto handed = next_line();
    // Handed args begin with the helper's own path as argv[0], followed by the arguments given.
    std::vector<std::string> expected{SINGLE_INSTANCE_HELPER};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(handed["args"], json(expected));
    EXPECT_EQ(handed["cwd"], work_dir.string());

    // The primary is expected to end with status 0 once its standard input closes, and to remove
    // its socket as it goes.
    close_stdin();
    EXPECT_EQ(wait(primary), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path)) << "the primary removes its socket";
}

TEST_F(SingleInstanceProcesses, SocketLeftByACrashedInstanceIsReplaced) {
    // Binding and then closing leaves a socket file with nobody listening, as a crashed instance
    // would.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto address = unix_address(socket_path);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::is_socket(socket_path));

    pid_t primary = launch({});
    EXPECT_EQ(next_line()["primary"], true);
    // A later launch hands over and exits 0, so the new primary replaced the stale file with a
    // listening socket.
    EXPECT_EQ(wait(launch({"again"})), 0);
    // args[1] is the first argument after the helper's own path.
    EXPECT_EQ(next_line()["args"][1], "again");
    close_stdin();
    EXPECT_EQ(wait(primary), 0);
}

TEST_F(SingleInstanceProcesses, SimultaneousFirstLaunchesMakeExactlyOnePrimary) {
    constexpr int count = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        // Eight helpers race to become primary, each with a distinct argument.
        pids.push_back(launch({"launch-" + std::to_string(i)}));
    }
    int primaries = 0;
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        auto line = next_line();
        ASSERT_TRUE(line.is_object()) << "only " << i << " launches arrived";
        // Every line, the primary's own included, carries its launch's args, so eight lines must
        // name eight distinct launches with exactly one marked primary.
        primaries += line.contains("primary") ? 1 : 0;
        seen.insert(line["args"][1].get<std::string>());
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count)) << "every launch arrived once";
    close_stdin();
    for (pid_t pid : pids) {
        EXPECT_EQ(wait(pid), 0);
    }
}

} // namespace
