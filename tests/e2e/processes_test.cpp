// Out-of-line part of the process helpers (processes.hpp); holds no tests.

#include "processes.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace e2e {

bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The name in parentheses may hold anything; the state follows the last parenthesis.
    auto close = line.rfind(')');
    // Example: a line "7 (a) b) S 1" has its last parenthesis after b, so the state read is S; a
    // line with no parenthesis at all counts as ended.
    return close == std::string::npos || line.compare(close, 4, ") Z ") == 0;
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Checks before looking at the clock, so a process that has already ended gives true even with
    // a zero time-out; otherwise it polls every 10 ms.
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> descendants(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code error;
        // A missing task folder, as when the process has just gone, sets the error and yields no
        // entries instead of throwing; every thread's children file is read, since each lists only
        // that thread's children.
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) {
                found.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return found;
}

std::vector<pid_t> web_processes(pid_t pid) {
    std::vector<pid_t> found;
    for (pid_t process : descendants(pid)) {
        // The kernel keeps the first 15 bytes of a process's name.
        std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
        std::string name;
        // The ended check drops zombies that are still listed as children.
        if (std::getline(comm, name) && name == "WebKitWebProces" && !ended(process))
            found.push_back(process);
    }
    return found;
}

} // namespace e2e
