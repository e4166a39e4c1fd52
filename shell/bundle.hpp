#pragma once

// The copy of the web application that the program serves: the built-in web files or a signed
// web bundle stored in the web-bundle folder, chosen once at start and fixed for the run.

#include "desk/core/app.hpp"
#include "desk/core/asset_provider.hpp"
#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"
#include "desk/util/json_record.hpp"
#include "desk/util/large_buffer.hpp"
#include "desk/util/lock.hpp"
#include "desk/util/zip.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorin_shell::bundle {

using desk::util::byte_view;
using desk::util::bytes;

// The Ed25519 public key (32 bytes as standard base64 with padding) with which the update
// service signs web bundles. A build setting: KESTROW_BUNDLE_KEY.
extern const std::string_view BUNDLE_KEY;

// The web-bundle state, shared by the start-up code, the state registry, the setup step and the
// check task for the whole run.
struct Bundles {
    // Version of the built-in copy: the "version" of its "/desktop-bundle.json", or "0" when that
    // file is missing or unreadable. Fixed at creation.
    std::string embedded;
    // Version served in this run. Equals `embedded` exactly when the built-in copy is served,
    // since a stored bundle is loaded only when it is newer. Fixed at creation.
    std::string active;
    // The version the next start will serve, once a check of this run has prepared it (a bundle
    // version, or "built-in"); none at start. Held only to copy or replace the value; when
    // poisoned, readers take none and writers leave it as it is.
    desk::util::lock<std::optional<std::string>> staged;

    // A copy of `staged`; none when its lock is poisoned.
    [[nodiscard]] std::optional<std::string> staged_version();
    // Replaces `staged`, unless its lock is poisoned.
    void set_staged(std::string version);
};

// "current.json" in the web-bundle folder: which stored bundle the next start is to load.
struct Current {
    std::string version;
    std::string sha256;    // of the zip file, as sha256_hex writes it
    std::string signature; // standard base64 of the 64-byte Ed25519 signature
    std::string file;      // file name of the zip inside the web-bundle folder
};

// "desktop-bundle.json", the version file every copy carries.
struct VersionFile {
    std::string version;
};

// Read as an object (other keys ignored, a repeated key refused) or as an array of the fields in
// order; written as a compact object.
constexpr auto json_record(desk::util::json::tag<Current>) {
    namespace json = desk::util::json;
    return json::record<Current>("Current", json::field("version", &Current::version),
                                 json::field("sha256", &Current::sha256),
                                 json::field("signature", &Current::signature),
                                 json::field("file", &Current::file));
}

constexpr auto json_record(desk::util::json::tag<VersionFile>) {
    namespace json = desk::util::json;
    return json::record<VersionFile>("VersionFile", json::field("version", &VersionFile::version));
}

// The largest bundle a check downloads (200 MiB); a bundle of exactly this size is accepted.
inline constexpr std::uint64_t max_bundle_size = 209'715'200;

// The largest answer of the manifest endpoint that a check reads (4 MiB), far above a real one
// (a few hundred bytes): the answer is held in memory whole, so a larger one is refused and its
// transfer ended there. An answer of exactly this size is read.
inline constexpr std::uint64_t max_answer_size = std::uint64_t{4} << 20;

// The largest entry of a bundle that is read: as large as a whole bundle may be. A deflated
// entry may record, or inflate to, a thousand times its stored size; beyond this it is not served.
inline constexpr std::uint64_t max_entry_size = max_bundle_size;

// A bundle zip opened in memory (or, for the test of a download, in its file). The whole file
// stays in memory; every read decompresses its entry afresh, checking its CRC-32.
//
// A ZipBundle is a handle: copies share one archive and its lock. Threads: the index is fixed
// once opened and needs no lock; reads take the archive lock, so they happen one at a time.
class ZipBundle {
public:
    // Takes the bytes of a zip file; nothing when they are not a readable zip archive.
    [[nodiscard]] static std::optional<ZipBundle> open(bytes data);
    [[nodiscard]] static std::optional<ZipBundle> open(desk::util::large_buffer data);
    // Reads the zip from the regular file open as `fd` (which stays the caller's) entry by entry,
    // holding none of it in memory: for testing a download stored on disk.
    [[nodiscard]] static std::optional<ZipBundle> open_file(int fd);

    // The uncompressed bytes of the entry named exactly `name` (no leading "/", case matters), or
    // nothing: no such entry, a poisoned archive lock, an encrypted entry, a method other than
    // stored or deflated, a read error or a CRC-32 mismatch, or an entry that records more than
    // max_entry_size bytes. Memory follows the bytes the entry really gives, not the size it
    // records, and running out of it gives nothing.
    [[nodiscard]] std::optional<bytes> read(std::string_view name) const;

    // Whether read() would give the entry's bytes, found by reading it through without keeping
    // them.
    [[nodiscard]] bool readable(std::string_view name) const;

    // Entry name -> the number under which the archive finds the first entry of that name.
    [[nodiscard]] const std::map<std::string, std::uint64_t, std::less<>>& index() const;

    // The archive behind its lock, held while one entry is read.
    [[nodiscard]] desk::util::lock<desk::util::zip_archive>& archive() const;

private:
    struct contents;
    explicit ZipBundle(std::shared_ptr<contents> shared);
    [[nodiscard]] static std::optional<ZipBundle> open_archive(desk::util::zip_archive archive);

    std::shared_ptr<contents> m_contents;
};

// The asset provider the program installs: the stored bundle chosen at start, or else the
// built-in files. Every file of a run comes from the same copy.
class WebAssets final : public desk::asset_provider {
public:
    // `builtin` must not be null.
    WebAssets(std::unique_ptr<desk::asset_provider> builtin, std::optional<ZipBundle> disk);

    // With a stored bundle: the entry named by `key` without any of its leading "/", and nothing
    // when the bundle lacks it (the built-in files are not asked). Otherwise the built-in file.
    [[nodiscard]] std::optional<bytes> get(std::string_view key) const override;

    // With a stored bundle: every readable entry once, as "/" + its name, in no fixed order; each
    // entry is read when the walk reaches it. Otherwise the built-in provider's sequence.
    [[nodiscard]] desk::asset_sequence iter() const override;

    // Always empty; the built-in provider is not asked.
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view key) const override;

    [[nodiscard]] const std::optional<ZipBundle>& disk() const { return m_disk; }

private:
    std::unique_ptr<desk::asset_provider> m_builtin;
    std::optional<ZipBundle> m_disk;
};

// A provider without files, for the moment in which the built-in one is moved out.
class EmptyAssets final : public desk::asset_provider {
public:
    [[nodiscard]] std::optional<bytes> get(std::string_view key) const override;
    [[nodiscard]] desk::asset_sequence iter() const override;
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view key) const override;
};

// The web-bundle folder: the user's data folder ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else the relative .local/share), then the bundle identifier, then "web".
// Reads the environment on every call and creates nothing.
[[nodiscard]] std::filesystem::path dir();

// Whether version `a` is newer than `b`: each is cut to its first two "-"-separated parts
// (YYYYMMDD-HHMMSS of YYYYMMDD-HHMMSS-<hash>) and the cut texts compare as byte strings. Versions
// that differ only after the second "-" are never newer than each other.
[[nodiscard]] bool newer(std::string_view a, std::string_view b);

// SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(byte_view data);

// Whether `signature` (standard base64) is an Ed25519 signature under `key` (standard base64) of
// "quorin-<slug>-web\n<version>\n<sha256>". Blanks around the two base64 texts are ignored; every
// failure, bad base64 and an invalid key included, gives false.
[[nodiscard]] bool verify(std::string_view key, std::string_view slug, std::string_view version,
                          std::string_view sha256, std::string_view signature);

// The stored bundle that "current.json" names, when it is newer than `builtin_version`, matches
// its hash and signature, opens as a zip and carries a "desktop-bundle.json" of the same version:
// that version and the opened bundle. Nothing otherwise; a hash or signature failure is reported
// on standard error, every other failure is silent. Changes nothing in the folder.
[[nodiscard]] std::optional<std::pair<std::string, ZipBundle>>
load_disk(std::string_view builtin_version);

// The choice at start: reads the built-in version from `builtin`, loads the stored bundle unless
// QUORIN_BUILTIN_WEB is present in the environment, and returns the provider to install with the
// new web-bundle state. Runs once, on the main thread, before any task exists.
[[nodiscard]] std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>>
assets(std::unique_ptr<desk::asset_provider> builtin);

// ---- The periodic check ----

// The manifest endpoint's answer that the built-in copy is to be used ("builtin" true) or that
// nothing changes ("builtin" false). Read from an object only, other keys ignored.
struct Builtin {
    bool builtin = false;
};

// A signed announcement of a web bundle.
struct Manifest {
    std::string version;
    std::string sha256;          // of the zip, 64 lower-case hex digits
    std::string url;             // absolute, or relative to the manifest endpoint's address
    std::string signature;       // standard base64 of the Ed25519 signature of the signed message
    std::uint32_t min_shell = 0; // the lowest shell level the bundle needs
};

// The manifest endpoint's answer: the first form that reads wins.
using Answer = std::variant<Builtin, Manifest>;

// The payload of "quorin://bundle-ready": the version the next start serves, or "built-in".
struct Ready {
    std::string version;
};

// The reply of the page command bundle_info.
struct BundleInfo {
    std::string embedded;
    std::string active;
    std::optional<std::string> staged; // null when nothing is staged
};

constexpr auto json_record(desk::util::json::tag<Builtin>) {
    namespace json = desk::util::json;
    return json::record<Builtin>("Builtin", json::object_only,
                                 json::field("builtin", &Builtin::builtin));
}

// An object, or an array of the first four fields with "min_shell" optionally fifth.
constexpr auto json_record(desk::util::json::tag<Manifest>) {
    namespace json = desk::util::json;
    return json::record<Manifest>(
        "Manifest", json::array_of(4, 5), json::field("version", &Manifest::version),
        json::field("sha256", &Manifest::sha256), json::field("url", &Manifest::url),
        json::field("signature", &Manifest::signature),
        json::field_or_default("min_shell", &Manifest::min_shell));
}

constexpr auto json_record(desk::util::json::tag<Ready>) {
    namespace json = desk::util::json;
    return json::record<Ready>("Ready", json::field("version", &Ready::version));
}

constexpr auto json_record(desk::util::json::tag<BundleInfo>) {
    namespace json = desk::util::json;
    return json::record<BundleInfo>("BundleInfo", json::field("embedded", &BundleInfo::embedded),
                                    json::field("active", &BundleInfo::active),
                                    json::field("staged", &BundleInfo::staged));
}

// The manifest endpoint's answer read from its body. An answer that fits neither form fails with
// the HTTP client's text for an undecodable body, "error decoding response body".
[[nodiscard]] desk::result<Answer> parse_answer(std::string_view body);

// The name a bundle of `version` is stored under: every "/", "\" and "." replaced by "_", then
// ".zip". The name cannot leave the web-bundle folder.
[[nodiscard]] std::string bundle_file_name(std::string_view version);

// Where a check asks and how long a request may take.
struct CheckSettings {
    // The update base address: the manifest endpoint is built on it, and a bundle is downloaded
    // only from its host, with its scheme.
    std::string base;
    // Limit on each request: connection, answer and body.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// The process's update base (updates::base()) with the 120-second limit.
[[nodiscard]] CheckSettings check_settings();

// One check: asks the update service which copy the next start should serve and stages it. The
// version now staged ("built-in" for a return to the built-in copy), none when nothing changed,
// or an error whose text is the line the check loop writes.
//
// A bundle is streamed to its temporary file (".<file>.part") as it arrives and hashed as it is
// read back from there, so no copy of it is held in memory; the size cap, the hash and the zip
// tests then run on the stored bytes, and only a bundle that passes them all is renamed to its
// final name. A download that fails leaves no file behind (nor a folder it made); a failure
// after the zip was stored (writing "current.json") leaves that zip for the next staging to
// remove. A check killed halfway leaves its temporary file; the next staging removes those too,
// but never one that a check of another copy of the program still holds (it is locked while it
// is written). Runs on the caller's executor, whose execution context must outlive the check (its
// HTTP client's rule); only one check may run at a time.
[[nodiscard]] asio::awaitable<desk::result<std::optional<std::string>>>
check(std::shared_ptr<Bundles> bundles, CheckSettings settings);
[[nodiscard]] asio::awaitable<desk::result<std::optional<std::string>>>
check(std::shared_ptr<Bundles> bundles);

// Starts the check loop on the application's runtime, unless QUORIN_NO_WEB_UPDATE is present in
// the environment (whatever its value): a check at once, then one four hours (on the
// application's clock) after the previous one ended, for the rest of the run. A failed check is
// reported on standard error and the loop goes on; a staged version is reported there, emitted
// to the page as "quorin://bundle-ready" and enables the menu's restart item when a
// menu::MenuState is registered. Call once, when the event loop is ready.
void start_checks(desk::app app, std::shared_ptr<Bundles> bundles);
void start_checks(desk::app app, std::shared_ptr<Bundles> bundles, CheckSettings settings);

// Stages the return to the built-in copy: removes "current.json" and stages "built-in". Nothing
// when the built-in copy is served already; a bundle staged earlier in the run then stays.
// Stored zips are left for the next staging to remove.
[[nodiscard]] std::optional<std::string> back_to_builtin(Bundles& bundles);

// Writes `data` to `folder`/`name` through ".<name>.part", renamed over the final name, so that a
// reader sees the old file or the new one, never a part. Creates the folder and its parents
// (readable by the user alone). A file left under the temporary name is replaced: removed, then
// created anew exclusively, so a symbolic link there is never followed. The first I/O error; a
// temporary file whose rename failed stays. Nothing is flushed explicitly.
[[nodiscard]] desk::result<void> write_atomic(const std::filesystem::path& folder,
                                              std::string_view name, byte_view data);

// The three versions of the state, `staged` read under its lock (none when poisoned).
[[nodiscard]] BundleInfo bundle_info(Bundles& bundles);

} // namespace quorin_shell::bundle
