#pragma once

// The files of a web view's downloads. A download is written into a file of its own beside its
// destination, whose name says that it is partial ("<name>.part"), and gets the destination's
// name only once it is whole: a download cut short, by a failure or by the end of the process,
// is never found under its final name. What a killed process leaves stays, under its partial
// name, for the user to see; nothing here removes files it did not create in this run.

#include "desk/util/error.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace desk::detail {

// The partial file of a download to `destination`: the first of "<name>.part", "<name>
// (2).part", ..., "<name> (999).part" beside it that `usable` accepts and that can be created,
// empty, with mode 0666 before the umask, exclusively and never through a link (O_CREAT | O_EXCL
// | O_NOFOLLOW), so that a file left by an earlier run is neither reused nor followed. Fails
// without creating anything when something, a symbolic link included, is at `destination`
// already, when every name is taken, and when the folder cannot take the file.
[[nodiscard]] result<std::filesystem::path>
create_partial_file(const std::filesystem::path& destination,
                    const std::function<bool(const std::filesystem::path&)>& usable = {});

// Flushes the whole download to disk, so that a power cut after the rename cannot leave a
// truncated file under the final name, and renames `partial` to `destination` without replacing
// anything that has appeared there meanwhile (renameat2 with RENAME_NOREPLACE, or link and
// unlink on a file system without it). On failure `partial` stays where it is.
[[nodiscard]] result<void> publish_partial_file(const std::filesystem::path& partial,
                                                const std::filesystem::path& destination);

// The downloads of one web view under way, each from its start, when its partial file is created
// and handed to the backend, to its end, when the file is published under its destination's name
// or removed. Main thread.
class download_files {
public:
    // Creates the partial file of a download to `destination` (see create_partial_file), which
    // no other download under way uses as its partial file or its destination, and beside which
    // nothing is at its name followed by any of `side_suffixes` (the engine's own files).
    [[nodiscard]] result<std::filesystem::path>
    begin(const std::filesystem::path& destination,
          std::span<const std::string> side_suffixes = {});

    // How a download ended, as its finished event reports it: the file and the success flag.
    struct ending {
        std::optional<std::filesystem::path> file;
        bool success = false;
    };

    // The backend reports that the download written to `written` ended. When that is the
    // partial file of a download begun here, a success publishes it under its destination's
    // name (a failure to do so fails the download) and a failure removes it; either way the
    // ending names the destination. Any other file is reported as it is.
    [[nodiscard]] ending end(std::optional<std::filesystem::path> written, bool success);

private:
    // Partial file -> destination, each by the form key() gives it.
    std::map<std::filesystem::path, std::filesystem::path> m_under_way;
};

} // namespace desk::detail
