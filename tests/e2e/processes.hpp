#pragma once

// The processes of the program under test, seen from outside through /proc.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// Whether process `pid` has ended: it is no longer there, or is a zombie nobody has reaped yet.
[[nodiscard]] bool ended(pid_t pid);

// Waits until process `pid` has ended; false after the time-out, which only ends a test that
// would otherwise hang.
[[nodiscard]] bool wait_until_ended(pid_t pid,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The processes that `pid` started, and theirs, and so on.
[[nodiscard]] std::vector<pid_t> descendants(pid_t pid);

// The web engine's processes that run pages (WebKitWebProcess) among the descendants of `pid`,
// those that have not ended.
[[nodiscard]] std::vector<pid_t> web_processes(pid_t pid);

// Runs the program under test with `args` as the desktop would for a link, with this process's
// environment, and waits for it to end: its exit status, or -1 when it did not run or exit.
// End-to-end tests only (launch_test.cpp).
[[nodiscard]] int launch_again(const std::vector<std::string>& args);

} // namespace e2e
