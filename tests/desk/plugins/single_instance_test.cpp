#include "desk/plugins/single_instance.hpp"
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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using desk::plugins::second_instance_handler;
using desk::plugins::single_instance;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
namespace handover = desk::plugins::handover;
using nlohmann::json;

constexpr const char* identifier = "test.desk.single";

// Only a guard against a hang turning into a stuck test run; every wait ends as soon as what it
// waits for has happened.
constexpr auto hang_guard = 60s;

std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Launches handed over to a primary in this process, in the order they arrived.
class received {
public:
    second_instance_handler handler() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard guard(m_mutex);
            m_launches.push_back({std::move(args), std::move(cwd)});
            m_changed.notify_all();
        };
    }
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

sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

int connect_to(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class SingleInstance : public ::testing::Test {
protected:
    desk::result<single_instance> acquire(std::vector<std::string> args) {
        return single_instance::acquire(identifier, {std::move(args), "/work"}, launches.handler(),
                                        env);
    }

    // A later launch with this argument hands over, and it is the only launch the primary got.
    void expect_only_launch(const std::string& arg) {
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
    auto valid = *handover::encode({{"/usr/bin/app", "x"}, "/w"});
    struct test_case {
        const char* what;
        std::string bytes;
    };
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
        int fd = connect_to(socket_path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        EXPECT_LE(::recv(fd, &answer, 1, 0), 0) << "refused message was acknowledged";
        ::close(fd);
    }
    expect_only_launch("after");
}

TEST_F(SingleInstance, LaunchesOfOtherUsersAreDropped) {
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
        char answer = 0;
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(runtime.path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 3: setuid failed, 4: connect failed";

    expect_only_launch("ours");
}

TEST_F(SingleInstance, HandOverThatIsNotAcknowledgedFails) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(socket_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    std::thread impostor([server] { ::close(::accept(server, nullptr, nullptr)); });

    auto later = acquire({"/usr/bin/app"});
    impostor.join();
    ::close(server);
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find(socket_path.string()), std::string::npos);
}

TEST_F(SingleInstance, FileInThePlaceOfTheSocketIsLeftAloneAndReported) {
    std::ofstream(socket_path) << "not a socket";
    auto primary = acquire({"/usr/bin/app"});
    ASSERT_FALSE(primary);
    EXPECT_NE(primary.error().message.find(socket_path.string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(socket_path));
}

// Runs the helper program as separate processes.
class SingleInstanceProcesses : public ::testing::Test {
protected:
    SingleInstanceProcesses() {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        m_stdin_read = in[0], m_stdin_write = in[1];
        m_stdout_read = out[0], m_stdout_write = out[1];
        std::filesystem::create_directory(work_dir);
    }
    ~SingleInstanceProcesses() override {
        close_stdin();
        for (int fd : {m_stdin_read, m_stdout_read, m_stdout_write}) {
            ::close(fd);
        }
        for (pid_t pid : m_running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the helper with these arguments after its path, in `work_dir`, sharing the
    // fixture's standard input and output pipes.
    pid_t launch(const std::vector<std::string>& args) {
        std::vector<std::string> argv_text{SINGLE_INSTANCE_HELPER};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_text{"XDG_RUNTIME_DIR=" + runtime.path().string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!std::string_view(*variable).starts_with("XDG_RUNTIME_DIR=")) {
                env_text.emplace_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (auto& variable : env_text) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, m_stdin_read, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, m_stdout_write, STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
        pid_t pid = -1;
        int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        m_running.push_back(pid);
        return pid;
    }

    // The exit status of a helper, or -1 when it did not exit normally.
    int wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(m_running, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The next line a primary wrote, as JSON; null when none came.
    json next_line() {
        for (;;) {
            auto end = m_output.find('\n');
            if (end != std::string::npos) {
                auto line = m_output.substr(0, end);
                m_output.erase(0, end + 1);
                return json::parse(line);
            }
            pollfd readable{.fd = m_stdout_read, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1,
                       static_cast<int>(std::chrono::milliseconds(hang_guard).count())) <= 0) {
                return nullptr;
            }
            char buffer[4096];
            ssize_t got = ::read(m_stdout_read, buffer, sizeof buffer);
            if (got <= 0) {
                return nullptr;
            }
            m_output.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Ends every primary: they exit when their standard input closes.
    void close_stdin() {
        if (m_stdin_write >= 0) {
            ::close(std::exchange(m_stdin_write, -1));
        }
    }

    temp_dir runtime;
    temp_dir scratch;
    std::filesystem::path work_dir = scratch / "work dir ünï";
    std::filesystem::path socket_path = runtime / (std::string(identifier) + ".sock");

private:
    int m_stdin_read = -1;
    int m_stdin_write = -1;
    int m_stdout_read = -1;
    int m_stdout_write = -1;
    std::string m_output;
    std::vector<pid_t> m_running;
};

TEST_F(SingleInstanceProcesses, SecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
    pid_t primary = launch({"--first"});
    auto started = next_line();
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["primary"], true);

    const std::vector<std::string> args = {"my-app://issues/42", "with space", "ünï 日本", "",
                                           "--flag=\"quoted\""};
    EXPECT_EQ(wait(launch(args)), 0);
    auto handed = next_line();
    std::vector<std::string> expected{SINGLE_INSTANCE_HELPER};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(handed["args"], json(expected));
    EXPECT_EQ(handed["cwd"], work_dir.string());

    close_stdin();
    EXPECT_EQ(wait(primary), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path)) << "the primary removes its socket";
}

TEST_F(SingleInstanceProcesses, SocketLeftByACrashedInstanceIsReplaced) {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto address = unix_address(socket_path);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::is_socket(socket_path));

    pid_t primary = launch({});
    EXPECT_EQ(next_line()["primary"], true);
    EXPECT_EQ(wait(launch({"again"})), 0);
    EXPECT_EQ(next_line()["args"][1], "again");
    close_stdin();
    EXPECT_EQ(wait(primary), 0);
}

TEST_F(SingleInstanceProcesses, SimultaneousFirstLaunchesMakeExactlyOnePrimary) {
    constexpr int count = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pids.push_back(launch({"launch-" + std::to_string(i)}));
    }
    int primaries = 0;
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        auto line = next_line();
        ASSERT_TRUE(line.is_object()) << "only " << i << " launches arrived";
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
