#pragma once

#include "desk/util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desk::plugins {

// "<what> <path>: <system message>", the shape of every file error of the plug-ins.
[[nodiscard]] std::string system_error_text(std::string_view what,
                                            const std::filesystem::path& path, int error_number);

// The whole file, or nothing when it does not exist.
[[nodiscard]] result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Replaces the file's content all at once: the bytes go to a new temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the final name, so a reader
// (or a crash) sees either the old content or the new one, never a part. The folder and its
// parents are created first. The new file has mode 0600.
[[nodiscard]] result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

} // namespace desk::plugins
