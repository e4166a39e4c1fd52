#include "shell/updates.hpp"

#include "desk/net/percent_encoding.hpp"
#include "desk/plugins/files.hpp"
#include "desk/util/crypto.hpp"
#include "desk/util/utf8.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"

#include <utility>

namespace quorin_shell::updates {
namespace {

namespace json = desk::util::json;

constexpr std::string_view default_channel = "stable";
constexpr std::size_t min_install_id_bytes = 16;

// The install identifier as a query value. RFC 3986's unreserved characters stay as they are
// (every identifier the program makes consists of them, so those go out unchanged); every other
// byte is percent-encoded, so that a hand-edited identifier with a space, "&" or "#" neither
// breaks the address nor adds to its query.
std::string query_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved)
            out.push_back(c);
        else
            desk::net::percent::append_encoded_byte(out, byte);
    }
    return out;
}

} // namespace

bool known_channel(std::string_view channel) {
    return channel == "stable" || channel == "beta" || channel == "internal";
}

std::optional<Prefs> parse_prefs(std::string_view text) {
    auto read = json::parse_as<Prefs>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

Loaded repair(std::optional<Prefs> stored) {
    Loaded loaded{stored ? std::move(*stored) : Prefs{std::string(default_channel), {}},
                  !stored.has_value()};
    if (loaded.prefs.install_id.size() < min_install_id_bytes) {
        loaded.prefs.install_id = desk::util::uuid_v4();
        loaded.changed = true;
    }
    if (!known_channel(loaded.prefs.channel)) {
        loaded.prefs.channel = default_channel;
        loaded.changed = true;
    }
    return loaded;
}

std::string written_form(const Prefs& prefs) {
    return json::dump_pretty(json::encode(prefs));
}

void save(const Prefs& prefs, const std::filesystem::path& file) {
    std::filesystem::path part = file;
    part += ".part";
    (void)desk::plugins::write_file_atomically(file, part, written_form(prefs),
                                               desk::plugins::flush::no);
}

std::optional<std::string> channel_override(const desk::plugins::env_lookup& env) {
    auto value = env("QUORIN_CHANNEL");
    if (!value || !desk::util::is_valid_utf8(*value) || !known_channel(*value))
        return std::nullopt;
    return value;
}

std::string app_endpoint(std::string_view base, std::string_view slug, std::string_view channel,
                         std::string_view install_id) {
    std::string address(base);
    address.append("/v1/")
        .append(slug)
        .append("/app/{{target}}/{{arch}}/{{current_version}}?channel=")
        .append(channel)
        .append("&id=")
        .append(query_value(install_id));
    return address;
}

std::string web_endpoint(std::string_view base, std::string_view slug, std::string_view current,
                         std::string_view channel, std::string_view install_id) {
    std::string address(base);
    address.append("/v1/")
        .append(slug)
        .append("/web?current=")
        .append(current)
        .append("&shell=")
        .append(std::to_string(SHELL))
        .append("&channel=")
        .append(channel)
        .append("&id=")
        .append(query_value(install_id))
        .append("&app_version=")
        .append(config::app_version);
    return address;
}

namespace {

// The record in `file` after repair, written back when repair changed it.
Prefs load(const std::filesystem::path& file) {
    std::optional<Prefs> stored;
    // A file that cannot be read counts as missing, and so does one that is not a regular file
    // (a FIFO there would otherwise hold up the start for ever).
    if (auto text = desk::plugins::read_file(file); text && *text)
        stored = parse_prefs(**text);
    auto loaded = repair(std::move(stored));
    if (loaded.changed)
        save(loaded.prefs, file);
    return std::move(loaded.prefs);
}

} // namespace

Store::Store(std::filesystem::path file)
    : m_file(std::move(file))
    , m_record(load(m_file)) {}

Prefs Store::prefs() {
    // A poisoned record is still the one loaded or last set: set_channel changes it only by
    // assigning a whole known channel.
    return *m_record.acquire();
}

void Store::set_channel(std::string_view channel) {
    if (!known_channel(channel))
        return;
    auto record = m_record.acquire();
    if (record.poisoned())
        return;
    record->channel = channel;
    save(*record, m_file);
}

Store& store() {
    static Store shared(path());
    return shared;
}

Prefs prefs() {
    return store().prefs();
}

std::string channel() {
    if (auto chosen = channel_override(desk::plugins::process_environment()))
        return std::move(*chosen);
    return prefs().channel;
}

void set_channel(std::string_view channel) {
    if (!known_channel(channel))
        return;
    store().set_channel(channel);
}

void save(const Prefs& prefs) {
    save(prefs, path());
}

std::filesystem::path path() {
    return bundle::dir().parent_path() / "updates.json";
}

std::string base() {
    static const std::string shared = config::env_url("QUORIN_UPDATES", default_update_base);
    return shared;
}

std::string host() {
    return config::host_of(base());
}

std::string app_endpoint() {
    const Prefs stored = prefs();
    const std::string address = base();
    const std::string_view slug = config::spec().slug;
    return app_endpoint(address, slug, channel(), stored.install_id);
}

std::string web_endpoint(std::string_view current) {
    const Prefs stored = prefs();
    const std::string address = base();
    const std::string_view slug = config::spec().slug;
    return web_endpoint(address, slug, current, channel(), stored.install_id);
}

} // namespace quorin_shell::updates
