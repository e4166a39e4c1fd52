#include "shell/bundle.hpp"

#include "desk/core/fatal.hpp"
#include "desk/net/http_client.hpp"
#include "desk/net/http_status.hpp"
#include "desk/net/url.hpp"
#include "desk/plugins/files.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/base64.hpp"
#include "desk/util/crypto.hpp"
#include "desk/util/digest_writer.hpp"
#include "shell/config.hpp"
#include "shell/menu.hpp"
#include "shell/updates.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef KESTROW_BUNDLE_KEY
#error "KESTROW_BUNDLE_KEY must be defined by the build"
#endif

namespace quorin_shell::bundle {

const std::string_view BUNDLE_KEY = KESTROW_BUNDLE_KEY;

namespace {

namespace json = desk::util::json;

constexpr std::string_view version_entry = "desktop-bundle.json";

// Length of the Unicode white-space character (White_Space property) that `text` starts with in
// UTF-8, or 0 when it starts with none.
std::size_t leading_space(std::string_view text) {
    if (text.empty())
        return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r'))
        return 1;
    if (text.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0))
        return 2; // U+0085, U+00A0
    if (text.size() < 3)
        return 0;
    const std::uint32_t c = b(0) << 16 | b(1) << 8 | b(2);
    const bool space = c == 0xe19a80                       // U+1680
                       || (c >= 0xe28080 && c <= 0xe2808a) // U+2000..U+200A
                       || c == 0xe280a8 || c == 0xe280a9   // U+2028, U+2029
                       || c == 0xe280af || c == 0xe2819f   // U+202F, U+205F
                       || c == 0xe38080;                   // U+3000
    return space ? 3 : 0;
}

// Length of the Unicode white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (leading_space(text.substr(text.size() - length)) == length)
            return length;
    return 0;
}

std::string_view trim_space(std::string_view text) {
    while (const std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

// Standard base64 of exactly `size` bytes, blanks around it ignored.
std::optional<bytes> decode_key_material(std::string_view text, std::size_t size) {
    auto decoded = desk::util::base64_decode(trim_space(text));
    if (!decoded || decoded->size() != size)
        return std::nullopt;
    return std::move(*decoded);
}

// A descriptor that closes itself.
class file_descriptor {
public:
    explicit file_descriptor(int fd)
        : m_fd(fd) {}
    file_descriptor(file_descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    file_descriptor& operator=(file_descriptor&&) = delete;
    ~file_descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Gives up ownership, for a caller that closes the descriptor itself to learn the outcome.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Opens a regular file for reading and gives its size; nothing for anything else. O_NONBLOCK keeps
// a FIFO planted under the name from stalling start; it does not change reads of a regular file.
std::optional<std::pair<file_descriptor, std::size_t>>
open_regular(const std::filesystem::path& path) {
    file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return std::pair{std::move(fd), static_cast<std::size_t>(info.st_size)};
}

std::unexpected<desk::error> io_error(int code) {
    return desk::fail(std::error_code(code, std::generic_category()).message());
}

// Creates `folder` and its missing parents, each readable by the user alone (they hold the
// user's own data); the folders it created, outermost first.
desk::result<std::vector<std::filesystem::path>> make_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return io_error(ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            return io_error(errno);
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    std::vector<std::filesystem::path> made;
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0700) == 0)
            made.push_back(*at);
        else if (errno != EEXIST)
            return io_error(errno);
    }
    return made;
}

// A new file at `path`, open with `access` and locked by its writer until it is renamed or
// removed, that replaces whatever file was left under that name: a symbolic link planted under
// the name is removed rather than followed (desk::plugins::create_temporary).
desk::result<desk::plugins::new_temporary> create_replacing(const std::filesystem::path& path,
                                                            int access) {
    return desk::plugins::create_temporary(path, access, 0644);
}

// The names of the temporary files in the web-bundle folder: ".<file>.part" for a stored zip
// (whose name has no "." before ".zip", see bundle_file_name) or for "current.json".
bool is_part_name(std::string_view name) {
    constexpr std::string_view zip_part = ".zip.part";
    if (name == ".current.json.part")
        return true;
    if (!name.starts_with('.') || !name.ends_with(zip_part) || name.size() < 1 + zip_part.size())
        return false;
    return name.substr(1, name.size() - 1 - zip_part.size()).find('.') == std::string_view::npos;
}

// Reads until `out` is full or the file ends; the number of bytes read, or nothing on an error.
std::optional<std::size_t> read_into(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The whole content of a small regular file, or nothing.
std::optional<bytes> read_file(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened)
        return std::nullopt;
    bytes data;
    std::array<std::uint8_t, 64 * 1024> part;
    for (;;) {
        const auto n = read_into(opened->first.get(), part);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            return data;
        data.insert(data.end(), part.data(), part.data() + *n);
    }
}

struct hashed_file {
    desk::util::large_buffer data;
    std::string sha256;
};

// The whole content of a regular file and its SHA-256 as sha256_hex writes it, or nothing.
//
// The file is copied into one buffer of its size: a copy of our own, so that a bundle file
// truncated or replaced while the program runs changes nothing that is served (a mapping of the
// file would turn such a change into SIGBUS on the next read). The buffer is backed by huge
// pages where the system offers them (large_buffer): with 4 KiB pages, the page faults of a
// fresh 200 MiB buffer cost several times the hash on some virtual machines. A helper thread
// fills the buffer part by part while this thread hashes the parts that have arrived; the hash
// is the slower of the two, so it alone sets the time.
std::optional<hashed_file> read_hashed(const std::filesystem::path& path) {
    constexpr std::size_t part_size = 1 << 20;
    constexpr std::uint64_t ended = std::uint64_t{1} << 63;

    auto opened = open_regular(path);
    if (!opened)
        return std::nullopt;
    const int fd = opened->first.get();
    const std::size_t size = opened->second;
    // One byte more than the file has, so that reading its end needs no second buffer.
    auto allocated = desk::util::large_buffer::allocate(size + 1);
    if (!allocated)
        return std::nullopt;
    desk::util::large_buffer data = std::move(*allocated);
    // Fixed while the reader runs: it fills only within the capacity.
    const std::uint8_t* const base = data.data();

    // Bytes the reader has filled, with `ended` set by its last store. The bytes below the count
    // are written before the store that publishes them (release) and read after it (acquire).
    std::atomic<std::uint64_t> progress{0};
    bool failed = false; // written by the reader before its last store
    const auto fill = [&] {
        while (data.size() < size) {
            const std::size_t want = std::min(part_size, size - data.size());
            const auto n = read_into(fd, data.spare().first(want));
            if (!n)
                failed = true;
            data.commit(n.value_or(0));
            if (n != want)
                break; // the file ended early or failed
            progress.store(data.size(), std::memory_order_release);
            progress.notify_one();
        }
        progress.store(data.size() | ended, std::memory_order_release);
        progress.notify_one();
    };
    std::jthread reader;
    try {
        reader = std::jthread(fill);
    } catch (const std::system_error&) {
        return std::nullopt;
    }

    desk::util::sha256_hasher hasher;
    std::size_t hashed = 0;
    for (std::uint64_t seen = 0; !(seen & ended);) {
        progress.wait(seen, std::memory_order_acquire);
        seen = progress.load(std::memory_order_acquire);
        const auto available = static_cast<std::size_t>(seen & ~ended);
        hasher.update(byte_view(base + hashed, available - hashed));
        hashed = available;
    }
    reader.join();
    if (failed)
        return std::nullopt;
    // A file that grew since it was measured is read to its end here, with the reader gone.
    while (hashed == size) {
        if (data.spare().empty() && !data.reserve(data.capacity() + part_size))
            return std::nullopt;
        const auto n = read_into(fd, data.spare().first(std::min(part_size, data.spare().size())));
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        hasher.update(data.spare().first(*n));
        data.commit(*n);
    }
    return hashed_file{std::move(data), desk::util::to_hex(hasher.finish())};
}

template <class T>
std::optional<T> parse_record(byte_view text) {
    auto parsed = json::parse_as<T>(desk::util::as_text(text));
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// The first two "-"-separated parts of a version.
std::string_view cut(std::string_view version) {
    const auto first = version.find('-');
    if (first == version.npos)
        return version;
    return version.substr(0, version.find('-', first + 1));
}

void report_failed_check(std::string_view version) {
    desk::report_line(std::string(config::spec().name) + ": the downloaded web bundle " +
                      std::string(version) + " failed its check; using the built-in one");
}

} // namespace

// ---- ZipBundle ----

struct ZipBundle::contents {
    explicit contents(desk::util::zip_archive archive)
        : archive(std::move(archive)) {}

    std::map<std::string, std::uint64_t, std::less<>> index;
    desk::util::lock<desk::util::zip_archive> archive;
};

ZipBundle::ZipBundle(std::shared_ptr<contents> shared)
    : m_contents(std::move(shared)) {}

std::optional<ZipBundle> ZipBundle::open(bytes data) {
    auto archive = desk::util::zip_archive::open(std::move(data));
    if (!archive)
        return std::nullopt;
    return open_archive(std::move(*archive));
}

std::optional<ZipBundle> ZipBundle::open(desk::util::large_buffer data) {
    auto archive = desk::util::zip_archive::open(std::move(data));
    if (!archive)
        return std::nullopt;
    return open_archive(std::move(*archive));
}

std::optional<ZipBundle> ZipBundle::open_file(int fd) {
    auto archive = desk::util::zip_archive::open_file(fd);
    if (!archive)
        return std::nullopt;
    return open_archive(std::move(*archive));
}

std::optional<ZipBundle> ZipBundle::open_archive(desk::util::zip_archive archive) {
    std::map<std::string, std::uint64_t, std::less<>> index;
    // The format allows a name twice; the first entry of a name is the one lookups find.
    for (const auto& entry : archive.entries())
        index.emplace(entry.name, entry.number);
    auto shared = std::make_shared<contents>(std::move(archive));
    shared->index = std::move(index);
    return ZipBundle(std::move(shared));
}

std::optional<bytes> ZipBundle::read(std::string_view name) const {
    const auto found = m_contents->index.find(name);
    if (found == m_contents->index.end())
        return std::nullopt;
    auto archive = m_contents->archive.acquire();
    if (archive.poisoned())
        return std::nullopt;
    auto content = archive->read(found->second, max_entry_size);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

bool ZipBundle::readable(std::string_view name) const {
    const auto found = m_contents->index.find(name);
    if (found == m_contents->index.end())
        return false;
    auto archive = m_contents->archive.acquire();
    return !archive.poisoned() && archive->check(found->second, max_entry_size).has_value();
}

const std::map<std::string, std::uint64_t, std::less<>>& ZipBundle::index() const {
    return m_contents->index;
}

desk::util::lock<desk::util::zip_archive>& ZipBundle::archive() const {
    return m_contents->archive;
}

// ---- WebAssets and EmptyAssets ----

WebAssets::WebAssets(std::unique_ptr<desk::asset_provider> builtin, std::optional<ZipBundle> disk)
    : m_builtin(std::move(builtin))
    , m_disk(std::move(disk)) {
    assert(m_builtin);
}

std::optional<bytes> WebAssets::get(std::string_view key) const {
    if (!m_disk)
        return m_builtin->get(key);
    const auto start = key.find_first_not_of('/');
    return m_disk->read(start == key.npos ? std::string_view() : key.substr(start));
}

desk::asset_sequence WebAssets::iter() const {
    if (!m_disk)
        return m_builtin->iter();
    // The copy of the handle keeps the archive, and so the index walked here, alive for as long
    // as the caller keeps the sequence.
    return
        [bundle = *m_disk, next = m_disk->index().begin()]() mutable -> std::optional<desk::asset> {
            while (next != bundle.index().end()) {
                const auto& [name, number] = *next++;
                if (auto content = bundle.read(name))
                    return desk::asset{"/" + name, std::move(*content)};
            }
            return std::nullopt;
        };
}

std::vector<std::string> WebAssets::csp_hashes(std::string_view) const {
    return {};
}

std::optional<bytes> EmptyAssets::get(std::string_view) const {
    return std::nullopt;
}

desk::asset_sequence EmptyAssets::iter() const {
    return [] { return std::optional<desk::asset>(); };
}

std::vector<std::string> EmptyAssets::csp_hashes(std::string_view) const {
    return {};
}

// ---- The choice at start ----

std::filesystem::path dir() {
    const config::Spec& spec = config::spec();
    return desk::plugins::data_home(desk::plugins::process_environment()) /
           std::string(spec.bundle_id) / "web";
}

bool newer(std::string_view a, std::string_view b) {
    return cut(a) > cut(b);
}

std::string sha256_hex(byte_view data) {
    return desk::util::sha256_hex(data);
}

bool verify(std::string_view key, std::string_view slug, std::string_view version,
            std::string_view sha256, std::string_view signature) {
    const auto public_key = decode_key_material(key, 32);
    if (!public_key)
        return false;
    const auto signature_bytes = decode_key_material(signature, 64);
    if (!signature_bytes)
        return false;
    std::string message = "quorin-";
    message.append(slug).append("-web\n").append(version).append("\n").append(sha256);
    return desk::util::ed25519_verify(*public_key, desk::util::as_bytes(message), *signature_bytes);
}

std::optional<std::pair<std::string, ZipBundle>> load_disk(std::string_view builtin_version) {
    const config::Spec& spec = config::spec();
    const std::filesystem::path folder = dir();

    const auto current_text = read_file(folder / "current.json");
    if (!current_text)
        return std::nullopt;
    const auto current = parse_record<Current>(*current_text);
    if (!current)
        return std::nullopt;
    if (!newer(current->version, builtin_version))
        return std::nullopt;
    // The name must stay inside the folder.
    if (current->file.find('/') != std::string::npos ||
        current->file.find("..") != std::string::npos)
        return std::nullopt;

    auto file = read_hashed(folder / current->file);
    if (!file)
        return std::nullopt;
    // The hash covers the whole file before any of it is parsed as a zip.
    if (file->sha256 != current->sha256 ||
        !verify(BUNDLE_KEY, spec.slug, current->version, current->sha256, current->signature)) {
        report_failed_check(current->version);
        return std::nullopt;
    }

    auto bundle = ZipBundle::open(std::move(file->data));
    if (!bundle)
        return std::nullopt;
    const auto version_text = bundle->read(version_entry);
    if (!version_text)
        return std::nullopt;
    const auto version_file = parse_record<VersionFile>(*version_text);
    if (!version_file || version_file->version != current->version)
        return std::nullopt;
    return std::pair{current->version, std::move(*bundle)};
}

std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>>
assets(std::unique_ptr<desk::asset_provider> builtin) {
    (void)config::spec(); // the precondition holds whichever way the choice goes

    std::string embedded = "0";
    if (const auto text = builtin->get("/desktop-bundle.json"))
        if (auto version_file = parse_record<VersionFile>(*text))
            embedded = std::move(version_file->version);

    std::string active = embedded;
    std::optional<ZipBundle> disk;
    if (std::getenv("QUORIN_BUILTIN_WEB") == nullptr) {
        if (auto loaded = load_disk(embedded)) {
            active = std::move(loaded->first);
            disk = std::move(loaded->second);
        }
    }

    auto bundles = std::make_shared<Bundles>(std::move(embedded), std::move(active));
    return {std::make_unique<WebAssets>(std::move(builtin), std::move(disk)), std::move(bundles)};
}

} // namespace quorin_shell::bundle

namespace quorin_shell::bundle {

// ---- The periodic check ----

namespace {

using check_result = desk::result<std::optional<std::string>>;

constexpr auto check_interval = std::chrono::seconds(14'400);
constexpr std::string_view builtin_marker = "built-in";
// A bundle may sit behind a redirect (a download host of the service); what arrives is held to
// the manifest's hash and signature whichever address served it.
constexpr std::uint32_t redirect_limit = 10;

// The error for an answer whose status is from 400 to 599, if it is one.
std::optional<desk::error> status_failure(const desk::net::http_head& head, std::string_view url) {
    if (head.status < 400 || head.status > 599)
        return std::nullopt;
    return desk::error{desk::net::status_error(head.status, url)};
}

desk::net::http_request get(std::string url) {
    desk::net::http_request request;
    request.url = std::move(url);
    return request;
}

// A bundle download on its way to the web-bundle folder: its temporary file, and the folders
// made for it. Unless it is kept under its final name, both are removed again, so a download
// that fails a test leaves nothing behind.
class download_part {
public:
    download_part(std::filesystem::path path, std::vector<std::filesystem::path> made_folders)
        : m_path(std::move(path))
        , m_made_folders(std::move(made_folders)) {}
    download_part(const download_part&) = delete;
    download_part& operator=(const download_part&) = delete;
    // The lock is released after the file has been renamed or removed.
    ~download_part() {
        if (m_kept)
            return;
        (void)::unlink(m_path.c_str());
        for (auto at = m_made_folders.rbegin(); at != m_made_folders.rend(); ++at)
            (void)::rmdir(at->c_str());
    }

    // Keeps the writer's lock on the file, made after this part began.
    void hold(desk::plugins::temporary_lock lock) { m_lock = std::move(lock); }

    // Renames the file to `name` in its folder, replacing any file of that name.
    [[nodiscard]] desk::result<void> keep_as(std::string_view name) {
        std::error_code ec;
        std::filesystem::rename(m_path, m_path.parent_path() / std::string(name), ec);
        if (ec)
            return desk::fail(ec.message());
        m_kept = true;
        return {};
    }

private:
    std::filesystem::path m_path;
    std::vector<std::filesystem::path> m_made_folders;
    desk::plugins::temporary_lock m_lock;
    bool m_kept = false;
};

// Names the stored bundle `file` in "current.json", then removes every other zip except the one
// being served, and the temporary files that killed checks left.
desk::result<void> name_current(Bundles& bundles, const Manifest& manifest,
                                const std::string& sha256, const std::string& file) {
    const std::filesystem::path folder = dir();
    const Current current{manifest.version, sha256, manifest.signature, file};
    const std::string text = json::dump(json::encode(current));
    if (auto written = write_atomic(folder, "current.json", desk::util::as_bytes(text)); !written)
        return written;

    const std::string served = bundle_file_name(bundles.active);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".zip") && name != file && name != served) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
    // Never one that a check of another copy of the program is still writing: that one is locked.
    desk::plugins::remove_stale_temporaries(folder, is_part_name);
    return {};
}

// The bundle's tests on its stored bytes: a zip whose "desktop-bundle.json" names the manifest's
// version and whose "index.html" reads.
desk::result<void> test_stored(int fd, const Manifest& manifest) {
    const auto opened = ZipBundle::open_file(fd);
    if (!opened)
        return desk::fail("bundle isn't a zip");
    const auto version_text = opened->read(version_entry).value_or(bytes{});
    const auto version_file = json::parse_as<VersionFile>(desk::util::as_text(version_text));
    if (!version_file)
        return std::unexpected(version_file.error());
    if (version_file->version != manifest.version || !opened->readable("index.html"))
        return desk::fail("bundle " + manifest.version + " isn't a whole web app");
    return {};
}

// Checks the manifest, downloads its bundle with `client` and stages it.
asio::awaitable<check_result> stage(desk::net::http_client& client, Bundles& bundles,
                                    const CheckSettings& settings, const std::string& endpoint,
                                    Manifest manifest) {
    const config::Spec& spec = config::spec();
    if (!verify(BUNDLE_KEY, spec.slug, manifest.version, manifest.sha256, manifest.signature))
        co_return desk::fail("the manifest for " + manifest.version +
                             " isn't signed by Quorin's key");

    const auto endpoint_url = desk::net::url::parse(endpoint);
    if (!endpoint_url)
        co_return std::unexpected(endpoint_url.error());
    const auto bundle_url = desk::net::url::parse(manifest.url, *endpoint_url);
    if (!bundle_url)
        co_return std::unexpected(bundle_url.error());
    const auto base_url = desk::net::url::parse(settings.base);
    if (!base_url)
        co_return std::unexpected(base_url.error());
    // The port is not compared: the service may serve bundles from another port of its host.
    const std::string host = config::host_of(settings.base);
    if (!bundle_url->has_host() || config::host_of(bundle_url->href()) != host ||
        bundle_url->scheme() != base_url->scheme())
        co_return desk::fail("bundle URL " + bundle_url->href() + " isn't on " + host);

    auto request = get(bundle_url->href());
    auto sent = co_await client.send(std::move(request));
    if (!sent)
        co_return desk::fail(std::move(sent.error().message));
    if (auto failure = status_failure(sent->head(), bundle_url->href()))
        co_return std::unexpected(std::move(*failure));
    if (sent->head().content_length > max_bundle_size)
        co_return desk::fail("bundle too large");

    // The body goes straight to its temporary file, and is hashed as it is read back from there:
    // the tests below run on the stored bytes, and memory holds none of the bundle.
    const std::filesystem::path folder = dir();
    const std::string file = bundle_file_name(manifest.version);
    auto made = make_folders(folder);
    if (!made)
        co_return std::unexpected(std::move(made.error()));
    const std::filesystem::path part_path = folder / std::string(".").append(file).append(".part");
    download_part part(part_path, std::move(*made));
    auto created = create_replacing(part_path, O_RDWR);
    if (!created)
        co_return std::unexpected(std::move(created.error()));
    part.hold(std::move(created->lock));
    // Shared with the writer's thread, which may outlive this frame when the check is cut short.
    auto hasher = std::make_shared<desk::util::sha256_hasher>();
    auto writer = desk::util::digest_writer::start(
        created->fd.release(), [hasher](byte_view piece) { hasher->update(piece); });
    if (!writer)
        co_return std::unexpected(std::move(writer.error()));
    // Named, not a temporary of the co_await expression (the GCC 12 note in http_client.hpp).
    desk::net::body_sink sink = [w = *writer](byte_view piece) { return w->write(piece); };
    auto body = co_await sent->read_body_to(std::move(sink), max_bundle_size);
    if (!body && body.error().kind == desk::net::http_error_kind::too_large)
        co_return desk::fail("bundle too large");
    if (!body)
        co_return desk::fail(std::move(body.error().message));
    if (auto stored = (*writer)->finish(); !stored)
        co_return std::unexpected(std::move(stored.error()));

    const std::string sha256 = desk::util::to_hex(hasher->finish());
    if (sha256 != manifest.sha256)
        co_return desk::fail("bundle " + manifest.version + " doesn't match its manifest");
    if (auto tested = test_stored((*writer)->fd(), manifest); !tested)
        co_return std::unexpected(std::move(tested.error()));
    if (::close((*writer)->release()) != 0)
        co_return io_error(errno);

    if (auto kept = part.keep_as(file); !kept)
        co_return std::unexpected(std::move(kept.error()));
    if (auto named = name_current(bundles, manifest, sha256, file); !named)
        co_return std::unexpected(std::move(named.error()));
    bundles.set_staged(manifest.version);
    co_return std::move(manifest.version);
}

// The HTTP client of the check in flight, held in the application's state registry rather than
// by the check task. The application's end stops the runtime's threads, then drops its state,
// then destroys the tasks: dropping the client there cancels its request while the completion
// can still be posted, and the task goes with the runtime. A client held only by the task would
// be kept alive by its own pending request, past the runtime, and complete into a destroyed one.
// Touched only by the check task while it runs, and by the registry after that.
struct check_client_slot {
    std::unique_ptr<desk::net::http_client> client;
};

desk::result<desk::net::http_client> make_client(const CheckSettings& settings) {
    desk::net::http_settings http;
    http.user_agent =
        std::string(config::spec().user_agent) + "/" + std::string(config::app_version);
    http.timeout = settings.timeout;
    http.follow_redirects = redirect_limit;
    return desk::net::http_client::create(std::move(http));
}

// One check with `client`, steps after the client is built.
asio::awaitable<check_result> run_check(desk::net::http_client& client, Bundles& bundles,
                                        const CheckSettings& settings) {
    const config::Spec& spec = config::spec();
    const std::string endpoint = updates::web_endpoint(
        settings.base, spec.slug, bundles.active, updates::channel(), updates::prefs().install_id);

    auto request = get(endpoint);
    auto sent = co_await client.send(std::move(request));
    if (!sent)
        co_return desk::fail(std::move(sent.error().message));
    if (sent->head().status == 204)
        co_return std::nullopt;
    if (auto failure = status_failure(sent->head(), endpoint))
        co_return std::unexpected(std::move(*failure));
    auto body = co_await sent->read_body(max_answer_size);
    if (!body)
        co_return desk::fail(std::move(body.error().message));
    auto answer = parse_answer(*body);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));

    if (const auto* builtin = std::get_if<Builtin>(&*answer))
        co_return builtin->builtin ? back_to_builtin(bundles) : std::nullopt;

    auto& manifest = std::get<Manifest>(*answer);
    const auto staged = bundles.staged_version();
    if (manifest.version == bundles.active || manifest.min_shell > updates::SHELL)
        co_return std::nullopt;
    if (!newer(manifest.version, bundles.embedded))
        co_return back_to_builtin(bundles);
    // Staged earlier in this run: announced anew, without a second download.
    if (staged == manifest.version)
        co_return std::move(manifest.version);
    co_return co_await stage(client, bundles, settings, endpoint, std::move(manifest));
}

asio::awaitable<void> check_loop(desk::app app, std::shared_ptr<Bundles> bundles,
                                 CheckSettings settings) {
    const std::string name(config::spec().name);
    auto* slot = app.try_state<check_client_slot>();
    if (!slot)
        co_return; // the application ended before the loop began
    for (;;) {
        check_result outcome;
        try {
            if (auto client = make_client(settings); !client) {
                outcome = std::unexpected(std::move(client.error()));
            } else {
                slot->client = std::make_unique<desk::net::http_client>(std::move(*client));
                outcome = co_await run_check(*slot->client, *bundles, settings);
            }
        } catch (const std::exception& e) {
            // An error never ends the loop, an unforeseen one (memory for a download) included.
            outcome = desk::fail(e.what());
        }
        slot->client.reset();
        if (!outcome) {
            desk::report_line(name + ": web bundle check: " + outcome.error().message);
        } else if (const auto& version = *outcome) {
            desk::report_line(name + ": web bundle " + *version + " is ready for the next launch");
            (void)app.emit("quorin://bundle-ready", json::encode(Ready{*version}));
            if (auto* menu = app.try_state<menu::MenuState>())
                (void)menu->restart.set_enabled(true);
        }
        co_await app.clock().sleep(check_interval);
    }
}

} // namespace

std::optional<std::string> Bundles::staged_version() {
    auto guard = staged.acquire();
    if (guard.poisoned())
        return std::nullopt;
    return *guard;
}

void Bundles::set_staged(std::string version) {
    auto guard = staged.acquire();
    if (!guard.poisoned())
        *guard = std::move(version);
}

desk::result<Answer> parse_answer(std::string_view body) {
    const auto parsed = json::parse(body);
    if (parsed) {
        if (auto builtin = json::decode<Builtin>(*parsed))
            return Answer{*builtin};
        if (auto manifest = json::decode<Manifest>(*parsed))
            return Answer{std::move(*manifest)};
    }
    return desk::fail(std::string(desk::net::decode_error));
}

std::string bundle_file_name(std::string_view version) {
    std::string name(version);
    std::ranges::replace_if(
        name, [](char c) { return c == '/' || c == '\\' || c == '.'; }, '_');
    return name + ".zip";
}

CheckSettings check_settings() {
    return {.base = updates::base()};
}

asio::awaitable<check_result> check(std::shared_ptr<Bundles> bundles) {
    CheckSettings settings = check_settings();
    co_return co_await check(std::move(bundles), std::move(settings));
}

asio::awaitable<check_result> check(std::shared_ptr<Bundles> bundles, CheckSettings settings) {
    auto client = make_client(settings);
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    co_return co_await run_check(*client, *bundles, settings);
}

void start_checks(desk::app app, std::shared_ptr<Bundles> bundles) {
    if (std::getenv("QUORIN_NO_WEB_UPDATE") != nullptr)
        return; // before the update base is read: a run without checks never needs it
    start_checks(std::move(app), std::move(bundles), check_settings());
}

void start_checks(desk::app app, std::shared_ptr<Bundles> bundles, CheckSettings settings) {
    if (std::getenv("QUORIN_NO_WEB_UPDATE") != nullptr)
        return;
    app.manage(check_client_slot{});
    desk::app owner = app;
    owner.spawn(check_loop(std::move(app), std::move(bundles), std::move(settings)));
}

std::optional<std::string> back_to_builtin(Bundles& bundles) {
    if (bundles.active == bundles.embedded)
        return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(dir() / "current.json", ignored);
    bundles.set_staged(std::string(builtin_marker));
    return std::string(builtin_marker);
}

desk::result<void> write_atomic(const std::filesystem::path& folder, std::string_view name,
                                byte_view data) {
    if (auto made = make_folders(folder); !made)
        return std::unexpected(std::move(made.error()));

    const std::filesystem::path part = folder / std::string(".").append(name).append(".part");
    desk::plugins::temporary_lock lock; // until the rename below
    {
        auto created = create_replacing(part, O_WRONLY);
        if (!created)
            return std::unexpected(std::move(created.error()));
        lock = std::move(created->lock);
        auto& fd = created->fd;
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return io_error(errno);
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd.release()) != 0)
            return io_error(errno);
    }
    std::error_code ec;
    std::filesystem::rename(part, folder / std::string(name), ec);
    if (ec)
        return desk::fail(ec.message());
    return {};
}

BundleInfo bundle_info(Bundles& bundles) {
    return {bundles.embedded, bundles.active, bundles.staged_version()};
}

} // namespace quorin_shell::bundle
