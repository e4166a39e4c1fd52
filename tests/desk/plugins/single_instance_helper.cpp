// A program that keeps a single instance, for tests that need real separate processes.
//
// It hands its whole argv and working directory over to the running instance and exits 0, or
// becomes the running instance: then it writes {"primary": true, "args": [...], "cwd": "..."} as
// one line on standard output, one more line {"args": [...], "cwd": "..."} for every later
// launch, and ends when its standard input is closed. Failures end it with status 2, a hand-over
// that the running instance did not accept with status 3 (each with one line on standard error).

#include "desk/plugins/single_instance.hpp"
#include "tests/desk/plugins/processes.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

using desk::plugins::testing::print_line;

int main(int argc, char** argv) {
    desk::plugins::handover::launch self{{argv, argv + argc},
                                         std::filesystem::current_path().string()};
    auto instance = desk::plugins::single_instance::acquire(
        "test.desk.single", self,
        [](std::vector<std::string> args, std::string cwd) {
            print_line({{"args", args}, {"cwd", cwd}});
        },
        desk::plugins::process_environment());
    if (!instance) {
        std::fprintf(stderr, "single instance: %s\n", instance.error().message.c_str());
        return 2;
    }
    if (const auto& refused = instance->handover_error()) {
        std::fprintf(stderr, "single instance: %s\n", refused->message.c_str());
        return 3;
    }
    if (instance->handed_over()) {
        return 0;
    }
    print_line({{"primary", true}, {"args", self.args}, {"cwd", self.cwd}});
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    return 0;
}
