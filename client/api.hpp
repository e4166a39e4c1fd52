#pragma once

// The client of the service API: one HTTP request in, the JSON record the caller expects or an
// ApiError out.
//
// Copies of a Client share its HTTP client, its base and its bearer token. A request's coroutine
// holds its own copy, so the Client it was started from may go away while it waits. Requests
// complete on the awaiting coroutine's executor; like the HTTP client underneath, the client must
// be gone, or its requests finished, before that executor's context is destroyed.

#include "client/types.hpp"
#include "desk/net/http_client.hpp"
#include "desk/util/json_record.hpp"
#include "desk/util/lock.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorin_client::api {

// Limit on establishing a connection, for every request.
inline constexpr std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
// Limit on a whole request made with Client::send: connecting, the answer's head and its body.
inline constexpr std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
// The largest answer body the client reads (4 MiB), far above any record of the service (a few
// kB). Bodies are held in memory whole, so reading stops there and the transfer is ended: a
// larger 2xx answer is unreadable as a record, and a larger error body counts as none.
inline constexpr std::uint64_t max_answer_size = std::uint64_t{4} << 20;

// Callers compare kinds by order: everything below Unauthorized means the service was not
// reached.
enum class ApiErrorKind : std::uint8_t {
    // No answer (other than by time-out), or the answer's body could not be read.
    Network = 0,
    // No answer within the time limit.
    Timeout = 1,
    Unauthorized = 2, // 401
    Forbidden = 3,    // 403
    NotFound = 4,     // 404
    RateLimited = 5,  // 429
    // Any other status from 400 to 499.
    Client = 6,
    // Any other status outside 200 to 299, and a 2xx answer that is not the expected record.
    Server = 7,
};

struct ApiError {
    // For the user: one of the client's fixed texts, or the service's own `error` text.
    std::string message;
    // The service's machine-readable `code`, when its error body had one.
    std::optional<std::string> code;
    // The answer's status; 0 when no answer arrived.
    std::uint16_t status = 0;
    ApiErrorKind kind = ApiErrorKind::Network;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The error body of an answer outside 200 to 299.
struct Body {
    // For the user.
    std::optional<std::string> error;
    // Machine-readable.
    std::optional<std::string> code;

    friend bool operator==(const Body&, const Body&) = default;
};

constexpr auto json_record(desk::util::json::tag<Body>) {
    namespace json = desk::util::json;
    return json::record<Body>("Body", json::field("error", &Body::error),
                              json::field("code", &Body::code));
}

// Whether a request goes without the bearer token even when the client holds one.
enum class Anonymous : bool { No, Yes };

class Client {
public:
    // A client of the API at `base` (trailing "/" removed) that sends `agent` as its user agent,
    // with no bearer token. Stops the program when the HTTP client cannot be built, which only
    // a broken process or a malformed agent (a programming error) causes.
    [[nodiscard]] static Client with_agent(std::string_view base, std::string_view agent);

    // The address of an API path ("/auth/x"): the base, "/v1", then the path.
    [[nodiscard]] std::string url(std::string_view path) const;

    // The bearer token; none when there is none or its lock is poisoned.
    [[nodiscard]] std::optional<std::string> token() const;
    // Replaces the bearer token; with a poisoned lock the old one stays.
    void set_token(std::optional<std::string> token);

    // Cancels the requests in flight of this client and of every copy (each answers with a
    // failure to reach the service) and makes later ones fail the same way. Any thread but a
    // completion's; idempotent.
    void close() const;

    // Sends `request` (after adding `accept` and, unless anonymous, `authorization`) with
    // `limit` on the whole exchange, and reads a 2xx answer as a T. An empty body reads as
    // "null", so it is never a record.
    template <class T>
    [[nodiscard]] asio::awaitable<ApiResult<T>> send_timed(desk::net::http_request request,
                                                           std::chrono::milliseconds limit,
                                                           Anonymous anonymous) const {
        return send_with<T>(*this, std::move(request), limit, anonymous);
    }

    // send_timed with request_timeout.
    template <class T>
    [[nodiscard]] asio::awaitable<ApiResult<T>> send(desk::net::http_request request,
                                                     Anonymous anonymous) const {
        return send_timed<T>(std::move(request), request_timeout, anonymous);
    }

    // Trades the one-time hand-off code of a sign-in and its proof-key verifier for a session,
    // anonymously; on success the session's token becomes the bearer token.
    [[nodiscard]] asio::awaitable<ApiResult<types::Session>>
    exchange_handoff(std::string code, std::string verifier) const;

private:
    // A 2xx answer's status and body as text.
    struct Answer {
        std::uint16_t status = 0;
        std::string text;
    };

    using token_lock = desk::util::lock<std::optional<std::string>>;

    Client(std::shared_ptr<desk::net::http_client> http, std::string base);

    // Coroutines take the client by value: their frames keep its shared parts alive.
    static asio::awaitable<ApiResult<Answer>> answer_of(Client client,
                                                        desk::net::http_request request,
                                                        std::chrono::milliseconds limit,
                                                        Anonymous anonymous);
    static asio::awaitable<ApiResult<types::Session>>
    exchange_with(Client client, desk::net::http_request request);
    [[nodiscard]] static ApiError unreadable(std::uint16_t status);

    template <class T>
    static asio::awaitable<ApiResult<T>> send_with(Client client, desk::net::http_request request,
                                                   std::chrono::milliseconds limit,
                                                   Anonymous anonymous) {
        auto answer = co_await answer_of(client, std::move(request), limit, anonymous);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        auto record = desk::util::json::parse_as<T>(answer->text.empty() ? "null" : answer->text);
        if (!record)
            co_return std::unexpected(unreadable(answer->status));
        co_return std::move(*record);
    }

    std::shared_ptr<desk::net::http_client> m_http;
    std::shared_ptr<const std::string> m_base;
    std::shared_ptr<token_lock> m_bearer;
};

} // namespace quorin_client::api
