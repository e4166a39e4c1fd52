#include "desk/net/http_client.hpp"

#include "desk/net/http_engine.hpp"

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>

namespace desk::net {

namespace {

// Suspends the awaiting coroutine until the engine calls the completion handed to `start`.
// The completion runs on the I/O thread; it posts the result to the coroutine's executor and
// keeps that executor's context from running out of work until then.
template <class T, class Start>
asio::awaitable<http_result<T>> engine_completion(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(http_result<T>)>(
        [](auto handler, Start start) {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            start([handler = std::move(handler), work = std::move(work)](http_result<T> r) mutable {
                asio::post(work, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(start));
}

void abandon_transfer(const std::weak_ptr<detail::http_engine>& engine,
                      std::shared_ptr<detail::transfer> transfer) {
    if (!transfer)
        return;
    if (auto e = engine.lock())
        e->abandon(std::move(transfer));
}

// A response's claim on its transfer, moved into read_body's frame, so that a read that is
// never awaited, or a frame destroyed while it waits, still releases the paused transfer.
struct body_claim {
    std::weak_ptr<detail::http_engine> engine;
    std::shared_ptr<detail::transfer> transfer;
    std::uint16_t status;

    body_claim(std::weak_ptr<detail::http_engine> e, std::shared_ptr<detail::transfer> t,
               std::uint16_t s)
        : engine(std::move(e))
        , transfer(std::move(t))
        , status(s) {}
    body_claim(body_claim&&) = default;
    ~body_claim() { abandon_transfer(engine, std::move(transfer)); }
};

asio::awaitable<http_result<std::string>>
read_body_of(body_claim claim, std::optional<std::uint64_t> cap, std::optional<body_sink> sink) {
    if (!claim.transfer)
        co_return std::unexpected(
            http_error{http_error_kind::cancelled, "the body was already read", claim.status});
    auto engine = claim.engine.lock();
    if (!engine)
        co_return std::unexpected(detail::cancelled_error(claim.status));
    co_return co_await engine_completion<std::string>([&](detail::body_done done) {
        engine->read_body(claim.transfer, cap, std::move(sink), std::move(done));
    });
}

asio::awaitable<http_result<void>>
read_body_into(body_claim claim, std::optional<std::uint64_t> cap, body_sink sink) {
    // Named, not a temporary of the co_await expression (the GCC 12 note in http_client.hpp).
    std::optional<body_sink> owned = std::move(sink);
    auto body = co_await read_body_of(std::move(claim), cap, std::move(owned));
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return http_result<void>{};
}

} // namespace

std::optional<std::string_view> http_head::header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& h : headers) {
        if (std::ranges::equal(h.name, name, {}, lower, lower))
            return h.value;
    }
    return std::nullopt;
}

http_response::http_response(std::weak_ptr<detail::http_engine> engine,
                             std::shared_ptr<detail::transfer> transfer, http_head head)
    : m_engine(std::move(engine))
    , m_transfer(std::move(transfer))
    , m_head(std::move(head)) {}

http_response::http_response(http_response&&) noexcept = default;

http_response& http_response::operator=(http_response&& other) noexcept {
    if (this != &other) {
        abandon();
        m_engine = std::move(other.m_engine);
        m_transfer = std::move(other.m_transfer);
        m_head = std::move(other.m_head);
    }
    return *this;
}

http_response::~http_response() {
    abandon();
}

void http_response::abandon() {
    abandon_transfer(m_engine, std::exchange(m_transfer, nullptr));
}

asio::awaitable<http_result<std::string>>
http_response::read_body(std::optional<std::uint64_t> cap) {
    assert(m_transfer && "read_body called twice");
    return read_body_of({m_engine, std::exchange(m_transfer, nullptr), m_head.status}, cap,
                        std::nullopt);
}

asio::awaitable<http_result<void>> http_response::read_body_to(body_sink sink,
                                                               std::optional<std::uint64_t> cap) {
    assert(m_transfer && "read_body called twice");
    return read_body_into({m_engine, std::exchange(m_transfer, nullptr), m_head.status}, cap,
                          std::move(sink));
}

result<http_client> http_client::create(http_settings settings) {
    auto engine = detail::http_engine::start(std::move(settings));
    if (!engine)
        return std::unexpected(std::move(engine.error()));
    return http_client(std::move(*engine));
}

http_client::http_client(std::shared_ptr<detail::http_engine> engine)
    : m_engine(std::move(engine)) {}

http_client::http_client(http_client&&) noexcept = default;

http_client& http_client::operator=(http_client&& other) noexcept {
    if (this != &other) {
        close();
        m_engine = std::move(other.m_engine);
    }
    return *this;
}

http_client::~http_client() {
    close();
}

void http_client::stop() {
    if (m_engine)
        m_engine->stop();
}

void http_client::close() {
    if (auto engine = std::exchange(m_engine, nullptr))
        engine->stop();
}

// send and fetch are not coroutines themselves: their frames hold the engine, not this client,
// which may be destroyed while a request waits.

asio::awaitable<http_result<http_response>> http_client::send(http_request request) {
    assert(m_engine && "use of a moved-from http_client");
    return send_with(m_engine, std::move(request));
}

asio::awaitable<http_result<http_answer>> http_client::fetch(http_request request) {
    assert(m_engine && "use of a moved-from http_client");
    return fetch_with(m_engine, std::move(request));
}

asio::awaitable<http_result<http_response>>
http_client::send_with(std::shared_ptr<detail::http_engine> engine, http_request request) {
    auto transfer = detail::http_engine::prepare(std::move(request));
    auto head = co_await engine_completion<http_head>(
        [&](detail::head_done done) { engine->send(transfer, std::move(done)); });
    if (!head)
        co_return std::unexpected(std::move(head.error()));
    co_return http_response(engine, std::move(transfer), std::move(*head));
}

asio::awaitable<http_result<http_answer>>
http_client::fetch_with(std::shared_ptr<detail::http_engine> engine, http_request request) {
    auto response = co_await send_with(std::move(engine), std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    auto body = co_await response->read_body();
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return http_answer{std::move(response->m_head), std::move(*body)};
}

} // namespace desk::net
