// Out-of-line part of the process helpers (processes.hpp) that runs the program under test;
// holds no tests.

#include "processes.hpp"

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace e2e {

int launch_again(const std::vector<std::string>& args) {
    std::vector<std::string> words{KESTROW_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace e2e
