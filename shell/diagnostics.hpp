#pragma once

// Diagnostic lines on standard error. Stand-ins for desk::report and desk::fatal
// (desk/core/fatal.hpp), which replace them once that header is part of the build.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quorin_shell::detail {

// Writes `message` and a line feed with one write(2), so that lines of concurrent writers do not
// interleave.
inline void report(std::string_view message) {
    std::string line(message);
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] inline void fatal(std::string_view message) {
    report(message);
    std::abort();
}

} // namespace quorin_shell::detail
