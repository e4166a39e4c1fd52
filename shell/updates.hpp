#pragma once

// The user's release-channel preferences ("updates.json" beside the web-bundle folder) and the
// addresses under which the maker's update service is asked for updates. Nothing here talks to
// the network and no operation reports an error: a preferences file that cannot be read gives
// the defaults, a write that fails leaves the new values in memory only.
//
// Threads: every operation may be called from the main thread and from tasks. The preferences
// store and the update base are created once, by their first user, while other first users wait.

#include "desk/plugins/xdg.hpp"
#include "desk/util/json_record.hpp"
#include "desk/util/lock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorin_shell::updates {

// The level of the page interface this shell offers to web bundles; a bundle that requires a
// higher one is refused.
inline constexpr std::uint32_t SHELL = 1;

// The maker's update service, used unless QUORIN_UPDATES overrides it.
inline constexpr std::string_view default_update_base = "https://updates.quorin.app";

struct Prefs {
    // "stable", "beta" or "internal" once loaded.
    std::string channel;
    // Sent with every update request; at least 16 bytes once loaded, never changed afterwards.
    std::string install_id;
};

// Read from an object with both members exactly once as strings (other members skipped whatever
// they hold, repeated ones included) or from an array of exactly two strings, the channel first;
// written as an object in field order.
constexpr auto json_record(desk::util::json::tag<Prefs>) {
    namespace json = desk::util::json;
    return json::record<Prefs>("Prefs", json::array_of(2), json::other_members::skipped,
                               json::field("channel", &Prefs::channel),
                               json::field("install_id", &Prefs::install_id));
}

// Whether `channel` is exactly "stable", "beta" or "internal" (byte for byte).
[[nodiscard]] bool known_channel(std::string_view channel);

// The record a preferences file holds: the whole text is one value in the read form followed by
// nothing but space, tab, line feed or carriage return. Nothing for any other text.
[[nodiscard]] std::optional<Prefs> parse_prefs(std::string_view text);

// The record as it is kept after loading, and whether it differs from what the file held, which
// means the file must be written. `stored` is nothing for a missing or unreadable file; it then
// becomes channel "stable" with a new install identifier. An identifier shorter than 16 bytes is
// replaced by a new random UUID; an unknown channel becomes "stable".
struct Loaded {
    Prefs prefs;
    bool changed;
};
[[nodiscard]] Loaded repair(std::optional<Prefs> stored);

// The file's written form: the object pretty-printed with two-space indentation, "channel"
// before "install_id", no line break after the closing brace.
[[nodiscard]] std::string written_form(const Prefs& prefs);

// Writes `prefs` to `file`: the folder and its parents are created (private, 0700), the text goes
// to a new file (0600) at the file's name with ".part" appended, which is then renamed over
// `file`. Whatever was at the ".part" name (a file left by a killed write, a symbolic link) is
// removed first, never written through. A reader or a crash sees the old content or the new,
// never a mix. Every failure is ignored; after a failed write `file` keeps its old content.
// Nothing is flushed to disk beyond what the write and the rename do.
void save(const Prefs& prefs, const std::filesystem::path& file);

// The channel that QUORIN_CHANNEL names when its value is a known channel; nothing otherwise.
[[nodiscard]] std::optional<std::string> channel_override(const desk::plugins::env_lookup& env);

// The feed address for application updates. Every value is inserted verbatim but the install
// identifier, whose bytes other than RFC 3986's unreserved characters are percent-encoded (a
// generated identifier has none of them); the placeholders "{{target}}", "{{arch}}" and
// "{{current_version}}" are literal text for the updater to fill in.
[[nodiscard]] std::string app_endpoint(std::string_view base, std::string_view slug,
                                       std::string_view channel, std::string_view install_id);

// The web-bundle check address for the served version `current`. Every value is inserted
// verbatim but the install identifier, encoded as in app_endpoint.
[[nodiscard]] std::string web_endpoint(std::string_view base, std::string_view slug,
                                       std::string_view current, std::string_view channel,
                                       std::string_view install_id);

// A preferences record kept in memory for a run, loaded from its file once and written back on
// every change. The process-wide one is store(); tests create their own.
class Store {
public:
    // Loads the record from `file` and repairs it, writing the file only when repair changed
    // something. Takes no lock: the store is not shared before it exists.
    explicit Store(std::filesystem::path file);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A copy of the record, also when the lock is poisoned.
    [[nodiscard]] Prefs prefs();

    // Stores `channel` and writes the whole record while the lock is held, also when the channel
    // does not change. An unknown channel, or a poisoned lock, changes and writes nothing.
    void set_channel(std::string_view channel);

    // The record behind its lock. Held only to copy the record or to change it and write the
    // file; no other lock is taken while it is held.
    [[nodiscard]] desk::util::lock<Prefs>& record() { return m_record; }

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
    desk::util::lock<Prefs> m_record;
};

// The process-wide store over path(), created by its first user and kept for the run. Its file
// is read only then: later changes by other programs are not seen, and the next set_channel
// overwrites them.
[[nodiscard]] Store& store();

// store().prefs().
[[nodiscard]] Prefs prefs();

// The effective release channel: QUORIN_CHANNEL, read at every call, when it names a known
// channel (the store is then not touched, nor created); otherwise the stored channel.
[[nodiscard]] std::string channel();

// store().set_channel(channel); an unknown channel returns at once, without creating the store.
void set_channel(std::string_view channel);

// save(prefs, path()).
void save(const Prefs& prefs);

// "updates.json" in the parent of the web-bundle folder: the program's own data folder.
[[nodiscard]] std::filesystem::path path();

// The base address of the update service: QUORIN_UPDATES under the rule of config::env_url, else
// default_update_base, without trailing "/". Computed once, by the first caller, from the
// environment at that moment.
[[nodiscard]] std::string base();

// The lower-cased host of base(), without its port; empty when base() has none.
[[nodiscard]] std::string host();

// The feed address for application updates, from the stored install identifier and the
// effective channel. Reads the site description, so the program stops when none is recorded.
[[nodiscard]] std::string app_endpoint();

// The web-bundle check address for the served version `current`, likewise.
[[nodiscard]] std::string web_endpoint(std::string_view current);

} // namespace quorin_shell::updates
