#pragma once

#include "desk/util/error.hpp"

#include <filesystem>
#include <string>

namespace desk::gtk {

// Opens a URL with the desktop's default handler for its scheme. The URL is handed to GIO as one
// argument; no shell ever sees it. Errors carry GLib's message.
[[nodiscard]] result<void> open_url(const std::string& url);

// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus); when there is no session bus or no file manager on it, or the file manager
// answers an error, opens the file's folder with the default handler for folders instead. One
// of the two, never both: a file manager that does not answer in time gets no folder opened
// beside it. Returns at once; the call and its answer run on the main loop, which goes on
// meanwhile. Main thread.
void reveal_file(const std::filesystem::path& file);

} // namespace desk::gtk
