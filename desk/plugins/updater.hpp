#pragma once

// The self-update engine: asks an update feed whether a release is offered, downloads the
// offered program file, checks its minisign signature and installs it for the next start.
//
// Feed protocol. Each endpoint is requested with GET after "{{target}}", "{{arch}}" and
// "{{current_version}}" (also in their percent-encoded form, as URL parsing leaves them in a
// path) have been replaced by the settings' values, percent-encoded. The first endpoint that
// answers decides; the next one is tried only when a request fails or its answer is unusable.
//   204               no release is offered;
//   200               a release description, a JSON object:
//                     {"version": semantic version, "url": address of the program file,
//                      "signature": base64 of its .minisig file, optional "notes" and
//                      "pub_date" (strings)}; other members are kept in the raw JSON only;
//   anything else     an error.
// Redirects are followed, at most five per request, to https addresses only.
//
// Installing. The program file is streamed, as it arrives, into a hidden temporary file beside
// the one it replaces (so no copy of it is held in memory), and its signature is tested on the
// stored bytes; only then is it made executable (mode 0755), flushed to disk and renamed over
// the program file: the switch is atomic, and the running process keeps its old, now unnamed
// file and goes on unchanged. The next start, or a restart of the program path read at
// start-up, runs the new file. A download that fails, or whose signature does not hold,
// replaces nothing and leaves no file behind. A killed install does leave its file; each install
// first removes those left beside the program (named with the settings' mark), but not one that
// an install under way in another copy of the program still holds.

#include "desk/net/http_client.hpp"
#include "desk/net/url.hpp"
#include "desk/plugins/files.hpp"
#include "desk/util/error.hpp"
#include "desk/util/json.hpp"
#include "desk/util/minisign.hpp"
#include "desk/util/semver.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk::plugins {

// The processor architecture this program was built for, as feeds name it: "x86_64",
// "aarch64", "i686", "armv7", "riscv64".
[[nodiscard]] std::string_view build_arch();

struct updater_settings {
    // Feed addresses, tried in order; each must use https.
    std::vector<net::url> endpoints;
    // The base64 text of the minisign public-key file that update files must be signed with.
    std::string pubkey;
    // The running program's version.
    util::semver current_version;
    // The file to replace: the program's real path as read at start-up (desk::program_path()).
    std::filesystem::path program;
    // Carried by the names of the update files beside the program, whose folder other programs
    // share: only those names are ever removed there.
    temporary_mark mark;
    std::string target = "linux";
    std::string arch = std::string(build_arch());
    // Lets endpoints, redirects and download addresses use plain http. For tests against local
    // servers only; the application never sets it.
    bool allow_insecure_transport = false;
};

// An offered release, as the feed described it.
struct release {
    util::semver version;
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// A release the version test accepted.
struct update {
    // The release's version text as the feed wrote it.
    std::string version;
    // The release description exactly as the feed sent it.
    util::json::value raw_json;
    release offered;
};

// Whether to offer `offered` to a program running `current`.
using version_test = std::function<bool(const util::semver& current, const release& offered)>;

// Download progress: the length of the piece just received and the announced total, if any.
using chunk_handler = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using done_handler = std::function<void()>;

class updater {
public:
    updater(updater&&) noexcept;
    updater& operator=(updater&&) noexcept;
    ~updater();

    // Asks the feed. No value: nothing is offered, or the version test declined. Completes on
    // the awaiting coroutine's executor; the updater must outlive the wait.
    [[nodiscard]] asio::awaitable<result<std::optional<update>>> check();

    // Downloads the update's program file, verifies its signature and installs it. Progress is
    // told once: `on_chunk` with the whole length, then `on_done`, after the download and before
    // the verification. The verification and the installation block the awaiting thread while
    // they last. `chosen` and the updater must outlive the wait.
    [[nodiscard]] asio::awaitable<result<void>>
    download_and_install(const update& chosen, chunk_handler on_chunk, done_handler on_done);

private:
    friend class updater_builder;
    struct state;
    explicit updater(std::unique_ptr<state> state);

    std::unique_ptr<state> m_state;
};

// Collects an updater's settings. Each step that can fail leaves the builder as it was.
class updater_builder {
public:
    explicit updater_builder(updater_settings settings);

    // Replaces the endpoint list. Fails for an empty list or an endpoint that is not https.
    [[nodiscard]] result<void> endpoints(std::vector<net::url> list);
    // Adds a request header, replacing one of the same name (ASCII case ignored). Fails when
    // the name is not an HTTP token or the value holds a control character other than tab.
    [[nodiscard]] result<void> header(std::string_view name, std::string_view value);
    // Limits each request, the feed's and the download (body included). Default: no limit.
    void timeout(std::chrono::milliseconds limit);
    // Default: offer a release whose version differs from the running one.
    void version_test(desk::plugins::version_test test);

    // Fails when the settings are unusable: no endpoint, an endpoint that is not https, a
    // public key that is not a minisign Ed25519 key, no program path.
    [[nodiscard]] result<updater> build() const;

private:
    updater_settings m_settings;
    net::http_headers m_headers;
    std::optional<std::chrono::milliseconds> m_timeout;
    desk::plugins::version_test m_version_test;
};

} // namespace desk::plugins
