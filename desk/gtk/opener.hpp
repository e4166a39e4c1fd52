#pragma once

#include "desk/util/error.hpp"

#include <filesystem>
#include <string>

namespace desk::gtk {

// Opens a URL with the desktop's default handler for its scheme. The URL is handed to GIO as one
// argument; no shell ever sees it. Errors carry GLib's message.
[[nodiscard]] result<void> open_url(const std::string& url);

// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus); when no file manager answers there, opens the file's folder with the default
// handler for folders. Blocks for the bus call (a few seconds at most when a file manager is
// slow to start).
[[nodiscard]] result<void> reveal_file(const std::filesystem::path& file);

} // namespace desk::gtk
