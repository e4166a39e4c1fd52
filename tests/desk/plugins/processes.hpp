#pragma once

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace desk::plugins::testing {

// For the programs: writes `line` and a line feed on standard output at once, one thread at a
// time, and flushes it, so that the test reads whole lines as soon as they are written.
inline void print_line(const nlohmann::json& line) {
    static std::mutex output;
    std::lock_guard guard(output);
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Launches of one program as separate processes that share one standard input pipe (closing it
// tells every running one to end) and one standard output pipe on which they write JSON lines.
// Processes still running at the end are killed.
class processes {
public:
    // Each process runs `program` in `work_dir`, with this process's environment except the
    // variables of `environment`, which are set to these values, or removed when empty.
    processes(std::filesystem::path program, std::map<std::string, std::string> environment,
              std::filesystem::path work_dir)
        : m_program(std::move(program))
        , m_environment(std::move(environment))
        , m_work_dir(std::move(work_dir)) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        m_stdin_read = in[0], m_stdin_write = in[1];
        m_stdout_read = out[0], m_stdout_write = out[1];
    }
    processes(const processes&) = delete;
    processes& operator=(const processes&) = delete;
    ~processes() {
        close_stdin();
        for (int fd : {m_stdin_read, m_stdout_read, m_stdout_write})
            ::close(fd);
        for (pid_t pid : m_running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program with these arguments after its path.
    pid_t launch(const std::vector<std::string>& args) {
        std::vector<std::string> argv_text{m_program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [name, value] : m_environment)
            if (!value.empty())
                env_text.push_back(name + "=" + value);
        for (char** variable = environ; *variable != nullptr; ++variable) {
            std::string_view text(*variable);
            if (!m_environment.contains(std::string(text.substr(0, text.find('=')))))
                env_text.emplace_back(text);
        }
        std::vector<char*> envp;
        for (auto& variable : env_text)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, m_stdin_read, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, m_stdout_write, STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, m_work_dir.c_str());
        if (m_stderr_file)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderr_file->c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("posix_spawn failed");
        m_running.push_back(pid);
        return pid;
    }

    // The exit status of a process, or -1 when it did not exit normally.
    int wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(m_running, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The next line written, as JSON; null when none came within `hang_guard`, which only keeps a
    // hang from becoming a stuck test run.
    nlohmann::json next_line(std::chrono::milliseconds hang_guard = std::chrono::seconds(60)) {
        for (;;) {
            auto end = m_output.find('\n');
            if (end != std::string::npos) {
                auto line = m_output.substr(0, end);
                m_output.erase(0, end + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            pollfd readable{.fd = m_stdout_read, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, static_cast<int>(hang_guard.count())) <= 0)
                return nullptr;
            char buffer[4096];
            ssize_t got = ::read(m_stdout_read, buffer, sizeof buffer);
            if (got <= 0)
                return nullptr;
            m_output.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Processes launched from now on append their standard error to `file` instead of this
    // process's.
    void capture_stderr(std::filesystem::path file) { m_stderr_file = std::move(file); }

    // Tells every running process to end.
    void close_stdin() {
        if (m_stdin_write >= 0)
            ::close(std::exchange(m_stdin_write, -1));
    }

private:
    std::filesystem::path m_program;
    std::map<std::string, std::string> m_environment;
    std::filesystem::path m_work_dir;
    int m_stdin_read = -1;
    int m_stdin_write = -1;
    int m_stdout_read = -1;
    int m_stdout_write = -1;
    std::string m_output;
    std::vector<pid_t> m_running;
    std::optional<std::filesystem::path> m_stderr_file;
};

} // namespace desk::plugins::testing
