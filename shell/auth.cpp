#include "shell/auth.hpp"

#include "desk/core/fatal.hpp"
#include "shell/config.hpp"
#include "shell/lib.hpp"
#include "shell/links.hpp"

#include <cstdlib>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

namespace quorin_shell::auth {

namespace {

using quorin_client::api::ApiError;
using quorin_client::api::ApiErrorKind;
using quorin_client::api::Client;
using quorin_client::pkce::AuthReturn;

constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";

// Keyring calls block, so each runs on a thread of its own that nobody waits for.
template <class Fn>
void run_detached(Fn fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
        desk::fatal("failed to spawn thread");
    }
}

asio::awaitable<desk::result<std::optional<std::string>>>
wait_for_token(desk::watch_receiver<TokenState> token) {
    auto state = co_await token.wait_until([](const TokenState& s) { return s.known(); });
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    co_return state->value();
}

// The API clients of the hand-off exchanges in flight, held by the application's state registry
// rather than by the exchange tasks. The application's end stops the runtime's threads, then drops
// its state, then destroys the tasks: stopping a client there cancels its request while the
// completion can still be posted, and the task goes with the runtime. A task that held its client
// alone would keep it, through its own pending request, past the runtime, and the answer would
// complete into a destroyed one.
struct Exchanges {
    std::mutex mutex;
    std::list<Client> clients; // guarded by mutex

    Exchanges() = default;
    Exchanges(const Exchanges&) = delete;
    Exchanges& operator=(const Exchanges&) = delete;
    ~Exchanges() {
        for (const auto& client : clients)
            client.close();
    }
};
using ExchangesSlot = std::shared_ptr<Exchanges>; // the registry holds the only owner

// An exchange's place in the slot, given back when the exchange ends.
class ExchangeClaim {
public:
    ExchangeClaim(std::weak_ptr<Exchanges> slot, std::list<Client>::iterator at)
        : m_slot(std::move(slot))
        , m_at(at) {}
    ExchangeClaim(ExchangeClaim&& other) noexcept
        : m_slot(std::exchange(other.m_slot, {}))
        , m_at(other.m_at) {}
    ExchangeClaim& operator=(ExchangeClaim&&) = delete;
    ~ExchangeClaim() {
        if (auto slot = m_slot.lock()) {
            std::lock_guard guard(slot->mutex);
            slot->clients.erase(m_at);
        }
    }

    [[nodiscard]] const Client& client() const { return *m_at; }

private:
    std::weak_ptr<Exchanges> m_slot;
    std::list<Client>::iterator m_at;
};

// A new client in the application's slot; none once the application has ended.
std::optional<ExchangeClaim> claim_client(const desk::app& app) {
    if (!app.try_state<ExchangesSlot>())
        app.manage(std::make_shared<Exchanges>());
    const auto* slot = app.try_state<ExchangesSlot>();
    if (!slot)
        return std::nullopt;
    const auto& spec = config::spec();
    auto client = Client::with_agent(config::api_base(), std::string(spec.user_agent) + "/" +
                                                             std::string(config::app_version));
    std::lock_guard guard((*slot)->mutex);
    auto at = (*slot)->clients.insert((*slot)->clients.end(), std::move(client));
    return ExchangeClaim(*slot, at);
}

// Nobody waits for it or cancels it; its client is stopped when the application ends.
asio::awaitable<void> exchange(desk::app app, ExchangeClaim claim, AuthReturn link,
                               std::string verifier, std::shared_ptr<Auth> auth) {
    auto session =
        co_await claim.client().exchange_handoff(std::move(link.code), std::move(verifier));
    // The outcome waits for window "main"'s page as routes do, in line with them: an exchange
    // may end while the page loads again.
    if (!session) {
        (void)app.emit_held(main_label, sign_in_failed_event,
                            SignInFailed{failure_message(session.error())});
        co_return;
    }
    // Published before the event, so that a page asking for the token on the event gets it.
    auth->set(std::move(session->token));
    (void)app.emit_held(main_label, signed_in_event, SignedIn{std::move(link.to)});
}

} // namespace

TokenState TokenState::of(std::optional<std::string> token) {
    if (!token)
        return {Kind::NoToken, {}};
    return {Kind::Token, std::move(*token)};
}

std::optional<std::string> TokenState::value() const {
    if (kind != Kind::Token)
        return std::nullopt;
    return text;
}

Auth::Auth(std::shared_ptr<desk::util::keyring> keyring)
    : m_keyring(std::move(keyring)) {}

std::shared_ptr<Auth> Auth::create() {
    return create(std::make_shared<desk::util::secret_service_keyring>());
}

std::shared_ptr<Auth> Auth::create(std::shared_ptr<desk::util::keyring> keyring) {
    return std::shared_ptr<Auth>(new Auth(std::move(keyring)));
}

void Auth::load() {
    run_detached([self = shared_from_this()] { self->read_keyring(); });
}

void Auth::set(std::optional<std::string> token) {
    {
        std::lock_guard guard(m_publish);
        ++m_sets;
        m_token.publish(TokenState::of(std::move(token)));
    }
    run_detached([self = shared_from_this()] { self->write_keyring(); });
}

void Auth::read_keyring() {
    auto found = TokenState::of(std::nullopt);
    {
        std::lock_guard access(m_keyring_access);
        if (auto item = entry(*m_keyring))
            if (auto password = item->get_password())
                found = TokenState::of(std::move(*password));
    }
    std::lock_guard guard(m_publish);
    // A set() in this run is newer than whatever the keyring held at start.
    if (m_sets == 0 && !m_token.get().known())
        m_token.publish(std::move(found));
}

void Auth::write_keyring() {
    std::lock_guard access(m_keyring_access);
    std::uint64_t sets = 0;
    TokenState state;
    {
        std::lock_guard guard(m_publish);
        sets = m_sets;
        state = m_token.get();
    }
    // Threads take the keyring in any order: each writes the newest state, and one that finds
    // it already written has nothing left to do.
    if (sets == m_stored)
        return;
    m_stored = sets;
    auto item = entry(*m_keyring);
    if (!item)
        return;
    if (state.kind == TokenState::Kind::Token)
        (void)item->set_password(state.text);
    else
        (void)item->delete_password();
}

std::unique_ptr<desk::util::keyring_entry> entry(desk::util::keyring& keyring) {
    return keyring.entry(config::spec().bundle_id, config::api_host());
}

desk::result<void> auth_begin(Auth& auth, bool again, const Opener& open) {
    std::string challenge;
    {
        auto slot = auth.pkce.acquire();
        if (slot.poisoned())
            return desk::fail(std::string(poisoned_text));
        if (!again || !*slot)
            *slot = Pkce::make();
        challenge = (*slot)->challenge;
    }
    const auto& spec = config::spec();
    auto url = quorin_client::pkce::sign_in_url(config::auth_base(), spec.slug, challenge);
    if (!url)
        return std::unexpected(std::move(url.error()));
    if (std::getenv("QUORIN_SIGNIN_PRINT") != nullptr) {
        desk::report_line(std::string(spec.name) + ": sign in at " + *url);
        return {};
    }
    return open(*url);
}

void auth_cancel(Auth& auth) {
    auto slot = auth.pkce.acquire();
    if (!slot.poisoned())
        slot->reset();
}

void auth_set_token(Auth& auth, std::optional<std::string> token) {
    if (token && (token->empty() || token->size() > max_token_bytes))
        token.reset();
    auth.set(std::move(token));
}

asio::awaitable<desk::result<std::optional<std::string>>> auth_token(const Auth& auth) {
    return wait_for_token(auth.token());
}

void to_json(desk::json& out, const SignedIn& payload) {
    out = desk::json{{"to", payload.to}};
}

void to_json(desk::json& out, const SignInFailed& payload) {
    out = desk::json{{"message", payload.message}};
}

std::string failure_message(const ApiError& error) {
    if (error.kind < ApiErrorKind::Unauthorized)
        return "Couldn't reach Quorin. Check your connection and try again.";
    return "That sign-in didn't go through (" + error.message + "). Try again.";
}

bool handle_return(const desk::app& app, std::string_view link, const FocusMain& focus_main) {
    auto parsed = quorin_client::pkce::parse_auth_return(link, config::spec().scheme);
    if (!parsed)
        return false;
    // The route to open goes through the check of every route; one it refuses opens "/", as a
    // route that does not begin with "/" does.
    parsed->to = links::route(parsed->to).value_or("/");
    auto auth = app.state<std::shared_ptr<Auth>>();
    std::optional<Pkce> pending;
    {
        auto slot = auth->pkce.acquire();
        if (!slot.poisoned())
            pending = std::exchange(*slot, std::nullopt);
    }
    if (!pending)
        return true;
    focus_main(app);
    auto claim = claim_client(app);
    if (!claim)
        return true; // the application has ended
    app.spawn(exchange(app, std::move(*claim), std::move(*parsed), std::move(pending->verifier),
                       std::move(auth)));
    return true;
}

} // namespace quorin_shell::auth
