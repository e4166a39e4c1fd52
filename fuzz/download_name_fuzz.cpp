// A download's URL and the path the web view proposes, both from the web: the name the file is
// saved under must always be one plain file name in the Downloads folder, never empty, never
// "." or "..", never with a separator, never longer than a file name may be, and valid UTF-8.
#include "desk/util/utf8.hpp"
#include "shell/lib.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first NUL separates the URL from the proposed path (a path cannot hold one).
    const auto split = input.find('\0');
    const auto url = input.substr(0, split);
    const auto proposed = split == input.npos ? std::string_view() : input.substr(split + 1);
    if (proposed.find('\0') != proposed.npos)
        return 0;
    const std::string name = quorin_shell::download_name(
        quorin_shell::download_source(url, std::filesystem::path(proposed)));
    if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos)
        std::abort();
    const auto folder = std::filesystem::path("/downloads");
    if ((folder / name).parent_path() != folder)
        std::abort();
    // Nothing is at the name in a folder that does not exist: the name is the first candidate.
    const auto saved = quorin_shell::free_destination("/nonexistent-downloads-folder", name);
    if (!saved || saved->filename().string().size() > desk::max_file_name ||
        !desk::util::is_valid_utf8(saved->filename().string()))
        std::abort();
    return 0;
}
