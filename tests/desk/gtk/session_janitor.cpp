// The clean-up of a real-window test session (fixture_test.cpp), as a process of its own.
//
//   session_janitor <owner pid> <mark> <folder>...
//
// A test process that starts a session (Xvfb, a session bus, a home folder) starts this program
// with the read end of a pipe on its standard input, and keeps the write end, close-on-exec, for
// as long as the session is its own. However that ends (the test returns, fails, executes another
// program, or is killed, CTest's time limit included), the write end closes, the read here sees
// its end, and the session goes: every process whose environment carries "<mark>" as one of its
// entries (the display, the bus, the window manager, the programs under test and the engine's
// processes, all started from the test with its environment) is asked to end, then ended, and the
// folders are removed. Standard output closes when all is done, for an owner that waits.
//
// GLib starts this program without keeping it as a child (a double fork), and it leaves the
// owner's session and process group, so that what ends the owner's process tree does not end it.
// The owner itself is never signalled: after an exec it runs on, with the mark in its first
// environment.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process found by its mark, held by a descriptor of its own (pidfd) so that a signal can never
// reach another process that took its number after it ended.
struct marked {
    int pidfd = -1;
    std::chrono::steady_clock::time_point asked;
};

bool carries_mark(pid_t pid, std::string_view mark) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string environment(std::istreambuf_iterator<char>(file), {});
    std::size_t at = 0;
    while (at < environment.size()) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        if (std::string_view(environment).substr(at, end - at) == mark)
            return true;
        at = end + 1;
    }
    return false;
}

std::vector<pid_t> marked_processes(std::string_view mark, pid_t owner) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failed != std::errc() || end != name.data() + name.size())
            continue;
        if (pid == owner || pid == ::getpid())
            continue;
        if (carries_mark(pid, mark))
            found.push_back(pid);
    }
    return found;
}

bool signal_process(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Asks every marked process to end, ends those that have not after a grace period, and returns
// once none is left (or after a bound, so that the janitor itself never lingers).
void end_marked_processes(std::string_view mark, pid_t owner) {
    constexpr auto grace = 3s;
    constexpr auto bound = 20s;
    std::map<pid_t, marked> seen;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < bound) {
        bool any = false;
        for (pid_t pid : marked_processes(mark, owner)) {
            auto found = seen.find(pid);
            if (found == seen.end()) {
                const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                // The mark is checked again through the descriptor's process: the number may
                // have been taken by another since the scan.
                if (pidfd < 0 || !carries_mark(pid, mark)) {
                    if (pidfd >= 0)
                        ::close(pidfd);
                    continue;
                }
                found = seen.emplace(pid, marked{pidfd, std::chrono::steady_clock::now()}).first;
                // Asked first: Xvfb removes its lock file and socket when it may end cleanly.
                if (!signal_process(pidfd, SIGTERM))
                    continue;
            } else if (std::chrono::steady_clock::now() - found->second.asked > grace) {
                (void)signal_process(found->second.pidfd, SIGKILL);
            }
            any = true;
        }
        if (!any)
            break;
        std::this_thread::sleep_for(10ms);
    }
    for (auto& [pid, process] : seen)
        ::close(process.pidfd);
}

void wait_for_the_owner() {
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: session_janitor <owner pid> <mark> <folder>...\n", stderr);
        return 2;
    }
    (void)::setsid();
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t owner = static_cast<pid_t>(std::stol(argv[1]));
    const std::string mark = argv[2];
    wait_for_the_owner();
    end_marked_processes(mark, owner);
    for (int n = 3; n < argc; ++n) {
        std::error_code ignored;
        fs::remove_all(argv[n], ignored);
    }
    return 0;
}
