#pragma once

// Helpers shared by the benchmarks: timing, memory figures of this process, and other programs
// run as the yardstick.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::exit(1);
}

inline double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A "Vm...:" line of /proc/self/status, in bytes.
inline std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size())) * 1024;
    die("no " + std::string(field) + " in /proc/self/status");
}

// Starts the peak resident set (VmHWM) afresh from the current one.
inline void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The system's transparent huge page setting, as the kernel shows it ("always [madvise] never").
inline std::string huge_page_setting() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.empty() ? "unknown" : line;
}

struct process_run {
    double seconds;   // from the spawn to the end of the process
    long max_rss_kib; // its peak resident set
    std::string output;
};

// Runs `args` (a program found on PATH, or a path) to its end; dies when it fails.
inline process_run run_process(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed");
    return {elapsed, usage.ru_maxrss, std::move(output)};
}

// `openssl dgst -sha256 <path>`: its wall time and its output line.
inline process_run openssl_dgst(const std::string& path) {
    return run_process({"openssl", "dgst", "-sha256", path});
}

} // namespace bench
