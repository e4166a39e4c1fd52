// The program on the headless platform, for tests that need real separate processes.
//
// It runs quorin_kestrow::main. A launch that becomes the running instance writes {"ready": true}
// as one line on standard output once the application is built, then one line
// {"args": [...], "cwd": "..."} for every later launch handed over to it, and ends with the
// program's exit status when its standard input is closed. A later launch hands over and ends
// with status 0.

#include "apps/kestrow/entry.hpp"
#include "desk/headless/platform.hpp"
#include "tests/desk/plugins/processes.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

using desk::plugins::testing::print_line;

int main(int argc, char** argv) {
    std::shared_ptr<desk::headless::platform> platform;
    std::thread until_stdin_closes;
    auto make_platform = [&](int count, char** args) {
        platform = std::make_shared<desk::headless::platform>();
        platform->set_launch({{args, args + count}, std::filesystem::current_path().string()});
        // A later launch really ends, as it would on a desktop.
        platform->end_process_on_exit(true);
        return platform;
    };
    quorin_kestrow::observers watch;
    watch.built = [&](desk::app&) {
        print_line({{"ready", true}});
        until_stdin_closes = std::thread([platform] {
            char ignored;
            while (::read(STDIN_FILENO, &ignored, 1) > 0) {
            }
            platform->deliver_exit_request();
        });
    };
    watch.second_instance = [](desk::app&, const std::vector<std::string>& args,
                               const std::string& cwd) {
        print_line({{"args", args}, {"cwd", cwd}});
    };
    int status = quorin_kestrow::main(argc, argv, make_platform, std::move(watch));
    if (until_stdin_closes.joinable())
        until_stdin_closes.join();
    return status;
}
