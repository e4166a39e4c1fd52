#pragma once

// The files of a web view's downloads. A download is written into a file of its own beside its
// destination, whose name says that it is partial ("<name>.part"), and gets the destination's
// name only once it is whole: a download cut short, by a failure or by the end of the process,
// is never found under its final name. What a killed process leaves stays, under its partial
// name, for the user to see; nothing here removes files it did not create in this run.

#include "desk/util/error.hpp"

#include <cstddef>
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
// | O_NOFOLLOW), so that a file left by an earlier run is neither reused nor followed. <name> is
// the destination's name, shortened on a UTF-8 character boundary where the partial name, with
// `side_room` bytes more for the engine's own files beside it, would not fit a file name. Fails
// without creating anything when something, a symbolic link included, is at `destination`
// already, when its name is longer than max_file_name, when every name is taken, and when the
// folder cannot take the file.
[[nodiscard]] result<std::filesystem::path>
create_partial_file(const std::filesystem::path& destination,
                    const std::function<bool(const std::filesystem::path&)>& usable = {},
                    std::size_t side_room = 0);

// Where a whole download goes when the name it was to take is taken: another destination, or an
// empty path for none.
using next_destination = std::function<std::filesystem::path(const std::filesystem::path& taken)>;

// Flushes the whole download to disk, so that a power cut after the rename cannot leave a
// truncated file under the final name, and renames `partial` to `destination` without replacing
// anything that has appeared there meanwhile (renameat2 with RENAME_NOREPLACE, or link and
// unlink on a file system without it). When the name is taken, `next` names the destination to
// try instead, until one is free or it names none or one tried already. The destination the
// download took; on failure `partial` stays where it is.
[[nodiscard]] result<std::filesystem::path>
publish_partial_file(const std::filesystem::path& partial, const std::filesystem::path& destination,
                     const next_destination& next = {});

// The downloads of one web view under way, each from its start, when its partial file is created
// and handed to the backend, to its end, when the file is published under its destination's name
// or removed. Main thread.
class download_files {
public:
    // Creates the partial file of a download to `destination` (see create_partial_file), which
    // no other download under way uses as its partial file or its destination, and beside which
    // nothing is at its name followed by any of `side_suffixes` (the engine's own files), whose
    // names fit too.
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
    // name, or under the one `next` names when that is taken (see publish_partial_file), and a
    // failure removes it. A whole download that cannot be published stays under its partial
    // name, which standard error tells, and ends as failed. Either way the ending names the
    // destination last tried. Any other file is reported as it is.
    [[nodiscard]] ending end(std::optional<std::filesystem::path> written, bool success,
                             const next_destination& next = {});

private:
    // Partial file -> destination, each by the form key() gives it.
    std::map<std::filesystem::path, std::filesystem::path> m_under_way;
};

} // namespace desk::detail
