#pragma once

// The sign-in state: the session token that the page reads and stores, kept across runs as a
// generic password in the user's keyring, and the proof key of the browser sign-in under way.
// Also the page commands that work on it and the handling of the sign-in return link.

#include "client/api.hpp"
#include "client/pkce.hpp"
#include "desk/core/app.hpp"
#include "desk/core/json.hpp"
#include "desk/core/watch.hpp"
#include "desk/util/error.hpp"
#include "desk/util/keyring.hpp"
#include "desk/util/lock.hpp"

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorin_shell::auth {

using quorin_client::pkce::Pkce;

// What is known about the session token.
struct TokenState {
    enum class Kind : std::uint8_t {
        // The keyring has not been read in this run yet.
        NotReadYet,
        // Signed out: no keyring item, an unreadable one, or a token cleared in this run.
        NoToken,
        Token,
    };

    Kind kind = Kind::NotReadYet;
    // The token, for Kind::Token; empty otherwise.
    std::string text;

    // Token with `token`, or NoToken.
    [[nodiscard]] static TokenState of(std::optional<std::string> token);

    [[nodiscard]] bool known() const { return kind != Kind::NotReadYet; }
    // The token once known: the text, or none when signed out.
    [[nodiscard]] std::optional<std::string> value() const;

    friend bool operator==(const TokenState&, const TokenState&) = default;
};

// The program's sign-in state, one per process, shared by the state registry (registered as
// std::shared_ptr<Auth>), the page commands, the exchange task and the keyring threads.
//
// The in-memory token changes first and at once; the keyring is brought in line afterwards on a
// detached thread per change. Keyring accesses are serialised and each write stores the newest
// state, so after quick successive set() calls the keyring ends with the last one's value. The
// start-up read publishes only while nothing has been set in this run, so it never replaces a
// token set (or cleared) meanwhile.
class Auth : public std::enable_shared_from_this<Auth> {
public:
    // The token state *not read yet* and no pending proof key; the token is kept in the user's
    // keyring through the Secret Service.
    [[nodiscard]] static std::shared_ptr<Auth> create();
    // The same, with the token kept in `keyring`.
    [[nodiscard]] static std::shared_ptr<Auth> create(std::shared_ptr<desk::util::keyring> keyring);

    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // The token state; waiters wake on every change.
    [[nodiscard]] desk::watch_receiver<TokenState> token() const { return m_token.subscribe(); }

    // The proof key of the one pending sign-in, or none. Held only to look at, replace or take
    // the slot: nothing slow happens under it. When poisoned, readers treat it as empty and
    // writers leave it alone.
    desk::util::lock<std::optional<Pkce>> pkce;

    // Starts the start-up read of the keyring on a detached thread and returns at once. The
    // read ends in *token* (the item's password) or *no token* (no item, an unreadable one, no
    // keyring), never leaving waiters hanging. Call once per run.
    void load();

    // Publishes *token* with `token`, or *no token*, at once, then writes or deletes the keyring
    // item on a detached thread; keyring errors are ignored.
    void set(std::optional<std::string> token);

private:
    explicit Auth(std::shared_ptr<desk::util::keyring> keyring);

    // Keyring threads.
    void read_keyring();
    void write_keyring();

    desk::watch<TokenState> m_token{TokenState{}};
    std::shared_ptr<desk::util::keyring> m_keyring;

    // Orders set()'s publications with their count, so that a keyring thread reads a state and
    // its number together. Taken after m_keyring_access, never before it.
    std::mutex m_publish;
    std::uint64_t m_sets = 0; // set() calls so far; guarded by m_publish

    // Held for every keyring access: one at a time, in no particular order among threads.
    std::mutex m_keyring_access;
    std::uint64_t m_stored = 0; // the set() call whose state the keyring holds; guarded by it
};

// The keyring item of the token: service Spec::bundle_id, account config::api_host(), so that
// each API host has its own token. Null when `keyring` cannot name it. Blocks.
[[nodiscard]] std::unique_ptr<desk::util::keyring_entry> entry(desk::util::keyring& keyring);

// Longest token auth_set_token stores, in bytes of UTF-8.
inline constexpr std::size_t max_token_bytes = 8191;

// Opens an address with the system's default handler for it: the opener plug-in's, passed in by
// the command table. Errors carry the opener's text.
using Opener = std::function<desk::result<void>(const std::string& url)>;

// Command auth_begin: starts a sign-in in the system browser. A new proof key replaces the
// pending one unless `again` is true and one is pending. With QUORIN_SIGNIN_PRINT in the
// environment (any value) the sign-in address is written to standard error instead of being
// opened. Errors: the poisoned-lock text, the URL parser's message for a sign-in base that does
// not form an address, the opener's text. The pending proof key stays whatever the outcome.
[[nodiscard]] desk::result<void> auth_begin(Auth& auth, bool again, const Opener& open);

// Command auth_cancel: forgets the pending sign-in (a poisoned slot is left as it is).
void auth_cancel(Auth& auth);

// Command auth_set_token: a token of 1 to max_token_bytes bytes is stored; anything else (none,
// empty, longer) signs out. A long token is never cut.
void auth_set_token(Auth& auth, std::optional<std::string> token);

// Command auth_token, answered from a task: the token, or none when signed out, once the
// start-up read is done. Subscribes before returning and does not keep `auth` alive; fails with
// "channel closed" when the Auth goes before the state is known.
[[nodiscard]] asio::awaitable<desk::result<std::optional<std::string>>>
auth_token(const Auth& auth);

// Payload of the event signed_in_event: the in-app route to open, always beginning with "/".
struct SignedIn {
    std::string to;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
void to_json(desk::json& out, const SignedIn& payload);

// Payload of the event sign_in_failed_event: a text for the user.
struct SignInFailed {
    std::string message;
    friend bool operator==(const SignInFailed&, const SignInFailed&) = default;
};
void to_json(desk::json& out, const SignInFailed& payload);

inline constexpr std::string_view signed_in_event = "quorin://signed-in";
inline constexpr std::string_view sign_in_failed_event = "quorin://sign-in-failed";

// The text the user gets when the hand-off exchange fails with `error`.
[[nodiscard]] std::string failure_message(const quorin_client::api::ApiError& error);

// Brings window "main" forward (errors ignored); passed in by the caller.
using FocusMain = std::function<void(const desk::app&)>;

// Handles `link` when it is a sign-in return link of Spec::scheme, and then returns true: the
// pending proof key is taken out and, when there was one, window "main" comes forward and a task
// exchanges the hand-off code for a session, stores its token and emits signed_in_event, or
// emits sign_in_failed_event; both wait for window "main"'s page, in line with the routes (see
// links::send_route). Without a pending sign-in (or with a poisoned slot) the link is
// swallowed without effect. Returns false, changing nothing, for any other link. The registry
// must hold the std::shared_ptr<Auth>; its absence stops the program. Any thread.
bool handle_return(const desk::app& app, std::string_view link, const FocusMain& focus_main);

} // namespace quorin_shell::auth
