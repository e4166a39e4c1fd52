#include "desk/core/detail/download_files.hpp"

#include "desk/core/window.hpp"
#include "desk/util/report.hpp"
#include "desk/util/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace desk::detail {

namespace {

namespace fs = std::filesystem;

std::string cannot_save(const fs::path& destination, std::string_view why) {
    return "cannot save a download to " + destination.string() + ": " + std::string(why);
}

// The partial name of a download to `name`, the n-th tried, `side_room` bytes short of a full
// file name: the engine names its own files after it.
std::string partial_name(const std::string& name, int n, std::size_t side_room) {
    const std::string ending = n == 1 ? ".part" : " (" + std::to_string(n) + ").part";
    const std::size_t room = max_file_name - std::min(max_file_name, side_room + ending.size());
    return std::string(util::utf8_prefix(name, room)) + ending;
}

// One form for every spelling of a path: the backend may report a file by another form of the
// path it was handed (absolute where it was relative).
fs::path key(const fs::path& path) {
    std::error_code ignored;
    auto absolute = fs::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

// Renames without replacing: link() fails on an existing name as renameat2 does with the flag.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    if (::link(from.c_str(), to.c_str()) != 0)
        return -1;
    (void)::unlink(from.c_str());
    return 0;
}

} // namespace

result<fs::path> create_partial_file(const fs::path& destination,
                                     const std::function<bool(const fs::path&)>& usable,
                                     std::size_t side_room) {
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(cannot_save(destination, "not a file name"));
    if (name.size() > max_file_name)
        return fail(cannot_save(destination, std::generic_category().message(ENAMETOOLONG)));
    struct stat info {};
    if (::lstat(destination.c_str(), &info) == 0)
        return fail(cannot_save(destination, std::generic_category().message(EEXIST)));
    const fs::path folder = destination.parent_path();
    constexpr int last = 999;
    for (int n = 1; n <= last; ++n) {
        fs::path candidate = folder / partial_name(name, n, side_room);
        if (usable && !usable(candidate))
            continue;
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            return fail(cannot_save(destination, "cannot create " + candidate.filename().string() +
                                                     ": " +
                                                     std::generic_category().message(errno)));
    }
    return fail(cannot_save(destination, partial_name(name, 1, side_room) + " to " +
                                             partial_name(name, last, side_room) +
                                             " are all taken"));
}

result<fs::path> publish_partial_file(const fs::path& partial, const fs::path& destination,
                                      const next_destination& next) {
    fs::path target = destination;
    const auto failed = [&](int error_number) {
        return fail("cannot save the download " + partial.string() + " as " + target.string() +
                    ": " + std::generic_category().message(error_number));
    };
    const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    const int synced = ::fsync(fd);
    const int sync_error = errno;
    ::close(fd);
    if (synced != 0)
        return failed(sync_error);
    std::set<fs::path> tried;
    while (rename_without_replacing(partial, target) != 0) {
        const int error_number = errno;
        tried.insert(key(target));
        fs::path fresh = error_number == EEXIST && next ? next(target) : fs::path();
        if (fresh.empty() || tried.contains(key(fresh)))
            return failed(error_number);
        target = std::move(fresh);
    }
    return target;
}

result<fs::path> download_files::begin(const fs::path& destination,
                                       std::span<const std::string> side_suffixes) {
    const auto in_use = [&](const fs::path& path) {
        return std::any_of(m_under_way.begin(), m_under_way.end(), [&](const auto& entry) {
            return entry.first == path || key(entry.second) == path;
        });
    };
    if (in_use(key(destination)))
        return fail(cannot_save(destination, "another download under way goes there"));
    const auto usable = [&](const fs::path& candidate) {
        return !in_use(key(candidate)) && std::none_of(side_suffixes.begin(), side_suffixes.end(),
                                                       [&](const std::string& suffix) {
                                                           struct stat info {};
                                                           fs::path side = candidate;
                                                           side += suffix;
                                                           return ::lstat(side.c_str(), &info) == 0;
                                                       });
    };
    std::size_t side_room = 0;
    for (const auto& suffix : side_suffixes)
        side_room = std::max(side_room, suffix.size());
    auto partial = create_partial_file(destination, usable, side_room);
    if (partial)
        m_under_way.emplace(key(*partial), destination);
    return partial;
}

download_files::ending download_files::end(std::optional<fs::path> written, bool success,
                                           const next_destination& next) {
    if (!written)
        return {std::nullopt, success};
    auto found = m_under_way.find(key(*written));
    if (found == m_under_way.end())
        return {std::move(written), success};
    auto entry = m_under_way.extract(found);
    const fs::path& partial = entry.key();
    fs::path& destination = entry.mapped();
    if (success) {
        // A failure ends under the last name asked for: the one the hook now holds for it.
        const auto checked = [&](const fs::path& taken) {
            fs::path fresh = next(taken);
            if (!fresh.empty())
                destination = fresh;
            return fresh;
        };
        auto published = publish_partial_file(
            partial, destination, next ? next_destination(checked) : next_destination());
        if (published)
            return {std::move(*published), true};
        report(published.error().message + "; the whole download stays at " + partial.string());
        return {std::move(destination), false};
    }
    // The engine may have removed it already; a link put in its place goes, never its target.
    (void)::unlink(partial.c_str());
    return {std::move(destination), false};
}

} // namespace desk::detail
