#include "shell/bundle.hpp"

#include "desk/core/fatal.hpp"
#include "desk/plugins/xdg.hpp"
#include "desk/util/base64.hpp"
#include "desk/util/crypto.hpp"
#include "shell/config.hpp"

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

// Appends whatever is left in the file to `data`, passing each new part to `on_part`.
template <class OnPart>
bool read_rest(int fd, bytes& data, OnPart on_part) {
    std::array<std::uint8_t, 64 * 1024> part;
    for (;;) {
        const auto n = read_into(fd, part);
        if (!n)
            return false;
        if (*n == 0)
            return true;
        data.insert(data.end(), part.data(), part.data() + *n);
        on_part(byte_view(part.data(), *n));
    }
}

// The whole content of a small regular file, or nothing.
std::optional<bytes> read_file(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened)
        return std::nullopt;
    bytes data;
    if (!read_rest(opened->first.get(), data, [](byte_view) {}))
        return std::nullopt;
    return data;
}

struct hashed_file {
    bytes data;
    std::string sha256;
};

// The whole content of a regular file and its SHA-256 as sha256_hex writes it, or nothing.
//
// The file is read into one buffer sized up front, so that it is held once, without the copies a
// growing buffer makes. A helper thread fills the buffer part by part (first touching its pages,
// which costs about as much as the copy) while this thread hashes the parts that have arrived;
// hashing is the slower of the two, so it alone sets the time.
std::optional<hashed_file> read_hashed(const std::filesystem::path& path) {
    constexpr std::size_t part_size = 1 << 20;
    constexpr std::uint64_t ended = std::uint64_t{1} << 63;

    auto opened = open_regular(path);
    if (!opened)
        return std::nullopt;
    const int fd = opened->first.get();
    const std::size_t size = opened->second;
    bytes data;
    try {
        data.reserve(size);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Fixed while the reader runs: it resizes only within the reserved capacity.
    const std::uint8_t* const base = data.data();

    // Bytes the reader has filled, with `ended` set by its last store. The bytes below the count
    // are written before the store that publishes them (release) and read after it (acquire).
    std::atomic<std::uint64_t> progress{0};
    bool failed = false; // written by the reader before its last store
    const auto fill = [&] {
        std::size_t done = 0;
        while (done < size) {
            const std::size_t want = std::min(part_size, size - done);
            data.resize(done + want);
            const auto n = read_into(fd, std::span(data).subspan(done, want));
            if (!n)
                failed = true;
            done += n.value_or(0);
            if (n != want) {
                data.resize(done); // the file ended early or failed
                break;
            }
            progress.store(done, std::memory_order_release);
            progress.notify_one();
        }
        progress.store(done | ended, std::memory_order_release);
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
    if (hashed == size && !read_rest(fd, data, [&](byte_view part) { hasher.update(part); }))
        return std::nullopt;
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
    desk::report(std::string(config::spec().name) + ": the downloaded web bundle " +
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
    std::map<std::string, std::uint64_t, std::less<>> index;
    // The format allows a name twice; the first entry of a name is the one lookups find.
    for (const auto& entry : archive->entries())
        index.emplace(entry.name, entry.number);
    auto shared = std::make_shared<contents>(std::move(*archive));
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
    auto content = archive->read(found->second);
    if (!content)
        return std::nullopt;
    return std::move(*content);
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
