#pragma once

// An HTTP client over libcurl for coroutines on Asio.
//
// Threading: every client owns one I/O thread that drives a libcurl multi handle; all network
// work, libcurl callbacks and body buffering happen there. A request that waits holds no thread
// of the caller's runtime: the awaiting coroutine is suspended and resumed by a handler posted to
// its own executor. Each waiting request keeps that executor's execution context busy (tracked
// work): like any Asio I/O object, the client must be destroyed, or its requests finished,
// before that context is.
//
// Lifetime: destroying the client cancels every request that has not finished: their awaiters
// complete with http_error_kind::cancelled, posted to their own executors, and the destructor
// returns once the I/O thread has released every libcurl handle. A response outliving its client
// reads nothing: read_body completes with http_error_kind::cancelled. Requests do not listen to
// Asio cancellation slots: a request ends when it completes, when its time-out runs out, or when
// its client is destroyed.
//
// Transport policy: only http and https (also for redirects); TLS peers are always verified
// against the system's certificate store; no compressed encodings are asked for, so an announced
// length is the body's length; proxies follow libcurl's defaults (proxy environment variables).
//
// Workaround, GCC 12.2: an aggregate temporary materialised inside a co_await expression is
// moved into the coroutine frame bit by bit, so a std::string member in its small-buffer form
// keeps pointing into the old storage and is later freed from there. `co_await
// client.fetch({.url = u})` triggers it (so does `http_request{...}`); build the request in a
// named variable, or return it from a function, then await. Remove once the project's compiler
// runs `co_await f(aggregate{std::string("x")})` cleanly under ASan.

#include "desk/util/error.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desk::net {

namespace detail {
class http_engine;
struct transfer;
} // namespace detail

struct http_header {
    std::string name;
    std::string value;

    friend bool operator==(const http_header&, const http_header&) = default;
};

using http_headers = std::vector<http_header>;

struct http_settings {
    // Sent as User-Agent with every request; empty sends none.
    std::string user_agent{};
    // Limit on establishing the connection (TLS included); none keeps libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    // Limit on a whole request: connection, answer head and body. The clock keeps running while
    // the caller holds a response whose body it has not read yet. None: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Sent with every request, before the request's own headers.
    http_headers headers{};
    // None: a redirect is returned to the caller as it came. A number: redirects are followed,
    // at most that many per request, to http and https addresses only.
    std::optional<std::uint32_t> follow_redirects{};
};

enum class http_method : std::uint8_t { get, post };

struct http_request {
    http_method method = http_method::get;
    std::string url{};
    http_headers headers{};
    // Sent as the request body of a POST; ignored for GET.
    std::string body{};
    // Replaces the client's whole-request limit for this request.
    std::optional<std::chrono::milliseconds> timeout{};
};

enum class http_error_kind : std::uint8_t {
    // No answer arrived in time (the connection limit or the whole-request limit).
    timed_out,
    // No answer for any other reason: an address or request the client refuses (malformed URL,
    // unsupported scheme, a header with a line break), a name that does not resolve, a failed
    // connection or TLS handshake, a server that closed without answering, too many redirects.
    unreachable,
    // The answer's head arrived but its body could not be read: the connection dropped, the
    // time limit ran out while reading, or the caller's body sink refused a piece (the message
    // is then the sink's).
    read_failed,
    // The body is longer than the cap the caller gave.
    too_large,
    // The client was destroyed before the request finished.
    cancelled,
};

struct http_error {
    http_error_kind kind;
    // libcurl's description of the failure, or ours when libcurl has none (the cap, the cancel).
    std::string message;
    // The answer's status when its head had arrived, else 0.
    std::uint16_t status = 0;
};

template <class T>
using http_result = std::expected<T, http_error>;

// The head of the final answer (after followed redirects and interim 1xx answers).
struct http_head {
    std::uint16_t status = 0;
    // In the order received, names as sent.
    http_headers headers;
    // The length the answer announced for its body, when it announced one.
    std::optional<std::uint64_t> content_length;

    // The first header of that name, compared without regard to ASCII case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Takes a body piece by piece as it arrives, in order, on the client's I/O thread (so it must not
// wait for the caller's runtime). An error ends the transfer with http_error_kind::read_failed
// and the error's message. It is destroyed on whichever thread lets go of the transfer last.
using body_sink = std::move_only_function<result<void>(std::span<const std::uint8_t> piece)>;

// A head with its whole body.
struct http_answer {
    http_head head;
    std::string body;
};

// An answer whose head has arrived and whose body has not been read yet. The transfer stays
// paused until read_body is awaited; dropping the response abandons the body and closes the
// connection.
class http_response {
public:
    http_response(http_response&&) noexcept;
    http_response& operator=(http_response&&) noexcept;
    ~http_response();

    [[nodiscard]] const http_head& head() const { return m_head; }

    // Reads the rest of the body, at most once per response. With a cap, an announced length
    // above the cap is refused before anything is read, and a body without an announced length
    // is stopped as soon as it passes the cap (a body of exactly the cap is accepted). A body
    // with an announced length is received into one buffer reserved up front.
    [[nodiscard]] asio::awaitable<http_result<std::string>>
    read_body(std::optional<std::uint64_t> cap = std::nullopt);

    // Reads the rest of the body into `sink` instead of memory, with the cap as read_body has
    // it; nothing of the body is held beyond the piece being handed over. At most once per
    // response, like read_body. Completes once the body has ended and the sink has taken it all.
    [[nodiscard]] asio::awaitable<http_result<void>>
    read_body_to(body_sink sink, std::optional<std::uint64_t> cap = std::nullopt);

private:
    friend class http_client;
    http_response(std::weak_ptr<detail::http_engine>, std::shared_ptr<detail::transfer>, http_head);
    void abandon();

    std::weak_ptr<detail::http_engine> m_engine;
    std::shared_ptr<detail::transfer> m_transfer;
    http_head m_head;
};

class http_client {
public:
    // Fails when a setting is malformed (a header name or value libcurl would send broken) or
    // when libcurl or the I/O thread cannot be set up.
    [[nodiscard]] static result<http_client> create(http_settings settings);

    http_client(http_client&&) noexcept;
    http_client& operator=(http_client&&) noexcept;
    ~http_client();

    // Sends the request and completes once the answer's head has arrived. Completes on the
    // awaiting coroutine's executor.
    [[nodiscard]] asio::awaitable<http_result<http_response>> send(http_request request);

    // Sends the request and reads the whole body, without a cap.
    [[nodiscard]] asio::awaitable<http_result<http_answer>> fetch(http_request request);

    // Cancels every request in flight (each completes with `cancelled` on its executor) and
    // makes later ones complete with `cancelled` at once; ends the I/O thread. For an owner that
    // must end the client's work while copies of its handle may still be held by waiting tasks.
    // Any thread but a completion's; idempotent.
    void stop();

private:
    explicit http_client(std::shared_ptr<detail::http_engine>);
    void close();
    static asio::awaitable<http_result<http_response>>
    send_with(std::shared_ptr<detail::http_engine> engine, http_request request);
    static asio::awaitable<http_result<http_answer>>
    fetch_with(std::shared_ptr<detail::http_engine> engine, http_request request);

    std::shared_ptr<detail::http_engine> m_engine;
};

} // namespace desk::net
