#include "desk/plugins/updater.hpp"

#include "desk/plugins/files.hpp"
#include "desk/util/digest_writer.hpp"
#include "desk/util/json_record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace desk::plugins {

namespace {

namespace json = util::json;
namespace fs = std::filesystem;

constexpr int max_redirects = 5;
// Bounds on what a server can make us hold in memory: a release description is a few hundred
// bytes, a program file some tens of megabytes.
constexpr std::uint64_t max_feed_size = 1 << 20;
constexpr std::uint64_t max_download_size = std::uint64_t{512} << 20;

// The release description's fields as the feed writes them.
struct release_text {
    std::string version;
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

constexpr auto json_record(json::tag<release_text>) {
    return json::record<release_text>(
        "release", json::object_only, json::field("version", &release_text::version),
        json::field("url", &release_text::url), json::field("signature", &release_text::signature),
        json::field("notes", &release_text::notes),
        json::field("pub_date", &release_text::pub_date));
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The transport rule for every address the updater requests. The message leaves out the
// address's query and user information: download addresses may carry access tokens there.
result<void> check_transport(const net::url& address, bool allow_insecure, std::string_view what) {
    if (address.scheme() == "https" || (allow_insecure && address.scheme() == "http"))
        return {};
    const std::string shown = std::string(address.protocol()) +
                              (address.has_host() ? "//" + std::string(address.host()) : "") +
                              std::string(address.pathname());
    return fail(std::string(what) + " `" + shown + "` does not use https");
}

result<void> check_endpoints(const std::vector<net::url>& endpoints, bool allow_insecure) {
    for (const auto& endpoint : endpoints) {
        if (auto allowed = check_transport(endpoint, allow_insecure, "the update endpoint");
            !allowed)
            return allowed;
    }
    return {};
}

// Every byte but the URL-unreserved ones percent-encoded, so that the value means the same in
// a path and in a query ("+" stays "+", not a blank).
std::string percent_encoded(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
    for (auto at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + value.size()))
        text.replace(at, pattern.size(), value);
}

// The endpoint with its placeholders filled in. Parsing leaves "{{name}}" as it is in a query
// and percent-encodes it in a path.
result<net::url> feed_address(const net::url& endpoint, const updater_settings& settings) {
    std::string href = endpoint.href();
    const std::pair<std::string_view, std::string> values[] = {
        {"target", percent_encoded(settings.target)},
        {"arch", percent_encoded(settings.arch)},
        {"current_version", percent_encoded(settings.current_version.to_string())},
    };
    for (const auto& [name, value] : values) {
        const std::string n(name);
        replace_all(href, "{{" + n + "}}", value);
        replace_all(href, "%7B%7B" + n + "%7D%7D", value);
        replace_all(href, "%7b%7b" + n + "%7d%7d", value);
    }
    return net::url::parse(href);
}

std::string describe(const net::http_error& error, std::string_view what) {
    switch (error.kind) {
    case net::http_error_kind::timed_out:
        return std::string(what) + " did not answer in time";
    case net::http_error_kind::unreachable:
        return "cannot reach " + std::string(what) + ": " + error.message;
    case net::http_error_kind::read_failed:
        return std::string(what) + " broke off: " + error.message;
    case net::http_error_kind::too_large:
        return std::string(what) + " is too large";
    case net::http_error_kind::cancelled:
        return "the request to " + std::string(what) + " was cancelled";
    }
    return std::string(what) + " failed: " + error.message;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends a GET to `address` and follows redirects; returns the final answer's head with its
// body still unread.
asio::awaitable<result<net::http_response>> open(net::http_client& client, net::url address,
                                                 bool allow_insecure, std::string_view what) {
    for (int hop = 0; hop <= max_redirects; ++hop) {
        net::http_request request;
        request.url = address.href();
        auto response = co_await client.send(std::move(request));
        if (!response)
            co_return fail(describe(response.error(), what));
        if (!is_redirect(response->head().status))
            co_return std::move(*response);
        const auto location = response->head().header("Location");
        if (!location)
            co_return fail(std::string(what) + " redirected without a Location");
        auto next = net::url::parse(*location, address);
        if (!next)
            co_return fail(std::string(what) +
                           " redirected to an invalid address: " + next.error().message);
        if (auto allowed =
                check_transport(*next, allow_insecure, std::string(what) + "'s redirect target");
            !allowed)
            co_return std::unexpected(allowed.error());
        address = std::move(*next);
    }
    co_return fail(std::string(what) + " redirected too often");
}

// The update file on its way in: a hidden temporary file beside the program, locked by this
// writer until it replaces the program or is removed (see temporary_lock).
class update_file {
public:
    // Creates the file beside `program`, exclusively (never through a planted link), under a
    // name that carries `mark`.
    static result<std::unique_ptr<update_file>> create(const fs::path& program,
                                                       const temporary_mark& mark) {
        auto made =
            create_unique_temporary(program.parent_path(), unique_temporary_prefix(program, mark));
        if (!made)
            return fail("cannot create the update file beside " + program.string() + ": " +
                        made.error().message);
        return std::unique_ptr<update_file>(new update_file(program, std::move(*made)));
    }

    // Removes the update files that killed installs left beside `program`, by their marked names
    // only; never one that an install under way in another copy of the program still holds.
    static void remove_stale(const fs::path& program, const temporary_mark& mark) {
        remove_stale_temporaries_of({program}, mark);
    }

    update_file(const update_file&) = delete;
    update_file& operator=(const update_file&) = delete;
    ~update_file() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_installed)
            ::unlink(m_path.c_str());
    }

    // Hands the descriptor to the download, which closes it; installing takes it back.
    [[nodiscard]] int lend() { return std::exchange(m_fd, -1); }

    // Makes the file executable, flushes it to disk and renames it over the program: the switch
    // is atomic, and the running process keeps its old, now unnamed file.
    result<void> install(int fd) {
        m_fd = fd;
        if (::fchmod(m_fd, 0755) != 0)
            return failure("make the update executable for", m_program);
        if (::fsync(m_fd) != 0)
            return failure("write the update for", m_program);
        if (::close(std::exchange(m_fd, -1)) != 0)
            return failure("write the update for", m_program);
        if (::rename(m_path.c_str(), m_program.c_str()) != 0)
            return failure("replace", m_program);
        m_installed = true;
        // Makes the rename itself durable; the update is in place whether or not this succeeds.
        if (const int dir =
                ::open(m_program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return {};
    }

    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    update_file(fs::path program, new_temporary made)
        : m_program(std::move(program))
        , m_path(made.path.string())
        , m_fd(made.fd.release())
        , m_lock(std::move(made.lock)) {}

    static std::unexpected<error> failure(std::string_view doing, const fs::path& program) {
        return fail("cannot " + std::string(doing) + " " + program.string() + ": " +
                    std::strerror(errno));
    }

    fs::path m_program;
    std::string m_path;
    int m_fd;
    // Held until the destructor has removed the file, or the file has replaced the program.
    temporary_lock m_lock;
    bool m_installed = false;
};

// The whole content of the stored update, for a signature that covers the bytes themselves.
result<util::bytes> read_stored(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(std::string("cannot read the stored update: ") + std::strerror(errno));
    util::bytes data;
    try {
        data.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        return fail("no memory to check the update's signature");
    }
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n =
            ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(std::string("cannot read the stored update: ") +
                        (n < 0 ? std::strerror(errno) : "it became shorter"));
        done += static_cast<std::size_t>(n);
    }
    return data;
}

} // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

struct updater::state {
    updater_settings settings;
    util::minisign_key key;
    desk::plugins::version_test test;
    net::http_client client;

    // Reads a feed's 200 answer.
    result<std::optional<update>> read_release(std::string_view body) const {
        auto raw = json::parse(body);
        if (!raw)
            return fail("the update feed's answer is not JSON: " + raw.error().message);
        auto text = json::decode<release_text>(*raw);
        if (!text)
            return fail("invalid release description: " + text.error().message);
        auto version = util::semver::parse(text->version);
        if (!version)
            return fail("invalid release version `" + json::detail::escaped(text->version) +
                        "`: " + version.error().message);
        auto address = net::url::parse(text->url);
        if (!address)
            return fail("invalid release url: " + address.error().message);
        if (auto allowed =
                check_transport(*address, settings.allow_insecure_transport, "the release url");
            !allowed)
            return std::unexpected(allowed.error());
        release offered{std::move(*version), address->href(), std::move(text->signature),
                        std::move(text->notes), std::move(text->pub_date)};
        if (!test(settings.current_version, offered))
            return std::nullopt;
        return update{std::move(text->version), std::move(*raw), std::move(offered)};
    }

    asio::awaitable<result<std::optional<update>>> ask(const net::url& endpoint) {
        auto address = feed_address(endpoint, settings);
        if (!address)
            co_return fail("invalid update endpoint: " + address.error().message);
        auto response = co_await open(client, std::move(*address),
                                      settings.allow_insecure_transport, "the update feed");
        if (!response)
            co_return std::unexpected(response.error());
        const auto status = response->head().status;
        if (status == 204)
            co_return std::nullopt;
        if (status != 200)
            co_return fail("the update feed answered with status " + std::to_string(status));
        auto body = co_await response->read_body(max_feed_size);
        if (!body)
            co_return fail(describe(body.error(), "the update feed's answer"));
        co_return read_release(*body);
    }
};

updater::updater(std::unique_ptr<state> state)
    : m_state(std::move(state)) {}
updater::updater(updater&&) noexcept = default;
updater& updater::operator=(updater&&) noexcept = default;
updater::~updater() = default;

asio::awaitable<result<std::optional<update>>> updater::check() {
    result<std::optional<update>> outcome = fail("no update endpoint is set");
    for (const auto& endpoint : m_state->settings.endpoints) {
        outcome = co_await m_state->ask(endpoint);
        if (outcome)
            break;
    }
    co_return outcome;
}

asio::awaitable<result<void>>
updater::download_and_install(const update& chosen, chunk_handler on_chunk, done_handler on_done) {
    auto address = net::url::parse(chosen.offered.url);
    if (!address)
        co_return fail("invalid release url: " + address.error().message);
    auto response =
        co_await open(m_state->client, std::move(*address),
                      m_state->settings.allow_insecure_transport, "the update download");
    if (!response)
        co_return std::unexpected(response.error());
    if (response->head().status != 200)
        co_return fail("the update download answered with status " +
                       std::to_string(response->head().status));
    const auto total = response->head().content_length;

    // The download goes straight to its file beside the program and is digested as it is read
    // back from there, so that the signature is tested on the stored bytes and memory holds no
    // copy of the program file.
    update_file::remove_stale(m_state->settings.program, m_state->settings.mark);
    auto file = update_file::create(m_state->settings.program, m_state->settings.mark);
    if (!file)
        co_return std::unexpected(file.error());
    // Shared with the writer's thread, which may outlive this frame when the download is cut
    // short.
    auto hasher = std::make_shared<util::blake2b512_hasher>();
    auto writer = util::digest_writer::start(
        (*file)->lend(), [hasher](util::byte_view piece) { hasher->update(piece); });
    if (!writer)
        co_return std::unexpected(writer.error());
    // Named, not a temporary of the co_await expression (the GCC 12 note in http_client.hpp).
    net::body_sink sink = [w = *writer](util::byte_view piece) { return w->write(piece); };
    auto body = co_await response->read_body_to(std::move(sink), max_download_size);
    if (!body)
        co_return fail(describe(body.error(), "the update download"));
    auto stored = (*writer)->finish();
    if (!stored)
        co_return fail("the update download broke off: " + stored.error().message);
    if (on_chunk)
        on_chunk(static_cast<std::size_t>(*stored), total);
    if (on_done)
        on_done();

    const int fd = (*writer)->release();
    const auto digest = hasher->finish();
    if (auto verified = m_state->key.verify_stored(
            digest, [fd] { return read_stored(fd); }, chosen.offered.signature);
        !verified) {
        ::close(fd);
        co_return fail("the update's signature is not valid: " + verified.error().message);
    }
    co_return (*file)->install(fd);
}

updater_builder::updater_builder(updater_settings settings)
    : m_settings(std::move(settings)) {}

result<void> updater_builder::endpoints(std::vector<net::url> list) {
    if (list.empty())
        return fail("the update endpoint list is empty");
    if (auto allowed = check_endpoints(list, m_settings.allow_insecure_transport); !allowed)
        return allowed;
    m_settings.endpoints = std::move(list);
    return {};
}

result<void> updater_builder::header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char))
        return fail("invalid header name `" + json::detail::escaped(name) + "`");
    const bool value_ok = std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
    if (!value_ok)
        return fail("invalid value for header `" + std::string(name) + "`");
    std::erase_if(m_headers,
                  [&](const net::http_header& h) { return equal_ignoring_case(h.name, name); });
    m_headers.push_back({std::string(name), std::string(value)});
    return {};
}

void updater_builder::timeout(std::chrono::milliseconds limit) {
    m_timeout = limit;
}

void updater_builder::version_test(desk::plugins::version_test test) {
    m_version_test = std::move(test);
}

result<updater> updater_builder::build() const {
    if (m_settings.endpoints.empty())
        return fail("no update endpoint is set");
    if (auto allowed = check_endpoints(m_settings.endpoints, m_settings.allow_insecure_transport);
        !allowed)
        return std::unexpected(allowed.error());
    auto key = util::minisign_key::from_base64(m_settings.pubkey);
    if (!key)
        return fail("unusable update public key: " + key.error().message);
    if (m_settings.program.empty())
        return fail("the program's own path is unknown");

    net::http_settings http;
    http.timeout = m_timeout;
    http.headers = m_headers;
    auto client = net::http_client::create(std::move(http));
    if (!client)
        return std::unexpected(client.error());

    auto test = m_version_test;
    if (!test)
        test = [](const util::semver& current, const release& offered) {
            return offered.version != current;
        };
    return updater(std::make_unique<updater::state>(
        updater::state{m_settings, std::move(*key), std::move(test), std::move(*client)}));
}

} // namespace desk::plugins
