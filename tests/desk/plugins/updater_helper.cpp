// The updater in a process of its own, for tests that end an install from outside.
//
// Usage: updater_helper <feed address> <program file> <public key file>. Asks the feed (plain
// http allowed) as a program at version 0.2.1, then downloads and installs what it offers over
// the program file, checked with the minisign public key whose base64 text the key file holds.
// Writes one line on standard output, {"installed": version}, {"offered": null} or
// {"error": text}, and ends with status 0 after an installation, 1 otherwise.

#include "desk/plugins/updater.hpp"
#include "tests/desk/plugins/processes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <fstream>
#include <iterator>

using desk::plugins::testing::print_line;

int main(int argc, char** argv) {
    if (argc != 4) {
        print_line({{"error", "usage: updater_helper <feed> <program> <public key file>"}});
        return 1;
    }
    auto feed = desk::net::url::parse(argv[1]);
    std::ifstream key_file(argv[3]);
    std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
    if (!feed) {
        print_line({{"error", feed.error().message}});
        return 1;
    }
    desk::plugins::updater_builder builder({.endpoints = {*feed},
                                            .pubkey = key,
                                            .current_version = *desk::util::semver::parse("0.2.1"),
                                            .program = argv[2],
                                            .mark = desk::plugins::temporary_mark("app.test"),
                                            .allow_insecure_transport = true});
    auto built = builder.build();
    if (!built) {
        print_line({{"error", built.error().message}});
        return 1;
    }

    int status = 1;
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto found = co_await built->check();
            if (!found) {
                print_line({{"error", found.error().message}});
                co_return;
            }
            if (!*found) {
                print_line({{"offered", nullptr}});
                co_return;
            }
            auto installed = co_await built->download_and_install(**found, nullptr, nullptr);
            if (!installed) {
                print_line({{"error", installed.error().message}});
                co_return;
            }
            print_line({{"installed", (*found)->version}});
            status = 0;
        },
        [](std::exception_ptr failure) {
            if (failure)
                print_line({{"error", "the install ended with an exception"}});
        });
    context.run();
    return status;
}
