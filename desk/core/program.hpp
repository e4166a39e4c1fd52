#pragma once

#include "desk/util/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace desk {

// The real path (symbolic links resolved) of the program file this process runs, read before
// main() starts. Later readings of /proc/self/exe are no substitute: once an update has been
// renamed over the program file, that link names the old, deleted file, and executing it would
// start the old version again. Empty when the path could not be read (no /proc). Any thread.
[[nodiscard]] const std::filesystem::path& program_path();

// Replaces this process with a new run of program_path(), with `args` as its argument vector
// (args[0] first, as the program saw it) and the current environment. Pending standard output is
// flushed first. Returns only on failure.
[[nodiscard]] result<void> execute_program(const std::vector<std::string>& args);

} // namespace desk
