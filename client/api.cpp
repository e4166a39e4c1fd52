#include "client/api.hpp"

#include "desk/net/percent_encoding.hpp"
#include "desk/util/json.hpp"
#include "desk/util/report.hpp"

namespace quorin_client::api {

namespace {

namespace json = desk::util::json;
using desk::net::http_error;
using desk::net::http_error_kind;

constexpr std::string_view timed_out_message = "Quorin took too long to answer.";
constexpr std::string_view unreachable_message = "Can't reach Quorin. Check your connection.";
constexpr std::string_view dropped_message = "The connection dropped. Try again.";
constexpr std::string_view unreadable_message =
    "Quorin sent something this app couldn't read. Check your connection and try again.";

ApiError transport_error(const http_error& e) {
    switch (e.kind) {
    case http_error_kind::timed_out:
        return {std::string(timed_out_message), std::nullopt, 0, ApiErrorKind::Timeout};
    case http_error_kind::unreachable:
        return {std::string(unreachable_message), std::nullopt, 0, ApiErrorKind::Network};
    case http_error_kind::read_failed:
    case http_error_kind::too_large:
    case http_error_kind::cancelled:
        break;
    }
    // The rest end a request whose head may or may not have arrived; the status tells which.
    if (e.status == 0)
        return {std::string(unreachable_message), std::nullopt, 0, ApiErrorKind::Network};
    return {std::string(dropped_message), std::nullopt, e.status, ApiErrorKind::Network};
}

ApiErrorKind kind_of(std::uint16_t status) {
    switch (status) {
    case 401:
        return ApiErrorKind::Unauthorized;
    case 403:
        return ApiErrorKind::Forbidden;
    case 404:
        return ApiErrorKind::NotFound;
    case 429:
        return ApiErrorKind::RateLimited;
    default:
        return status >= 400 && status <= 499 ? ApiErrorKind::Client : ApiErrorKind::Server;
    }
}

// The error of an answer outside 200 to 299; an unreadable error body counts as none.
ApiError status_error(std::uint16_t status, std::string_view text) {
    auto body = json::parse_as<Body>(text);
    ApiError e{"", std::nullopt, status, kind_of(status)};
    if (body) {
        e.code = std::move(body->code);
        if (body->error)
            e.message = std::move(*body->error);
    }
    if (!body || !body->error)
        e.message = "Quorin answered " + std::to_string(status) + ".";
    return e;
}

} // namespace

Client::Client(std::shared_ptr<desk::net::http_client> http, std::string base)
    : m_http(std::move(http))
    , m_base(std::make_shared<const std::string>(std::move(base)))
    , m_bearer(std::make_shared<token_lock>()) {}

Client Client::with_agent(std::string_view base, std::string_view agent) {
    desk::net::http_settings settings;
    settings.user_agent = std::string(agent);
    settings.connect_timeout = connect_timeout;
    auto http = desk::net::http_client::create(std::move(settings));
    if (!http)
        desk::fatal("http client");
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return Client(std::make_shared<desk::net::http_client>(std::move(*http)), std::string(base));
}

std::string Client::url(std::string_view path) const {
    std::string out = *m_base;
    out += "/v1";
    out += path;
    return out;
}

std::optional<std::string> Client::token() const {
    auto guard = m_bearer->acquire();
    if (guard.poisoned())
        return std::nullopt;
    return *guard;
}

void Client::set_token(std::optional<std::string> token) {
    auto guard = m_bearer->acquire();
    if (!guard.poisoned())
        *guard = std::move(token);
}

void Client::close() const {
    m_http->stop();
}

ApiError Client::unreadable(std::uint16_t status) {
    return {std::string(unreadable_message), std::nullopt, status, ApiErrorKind::Server};
}

asio::awaitable<ApiResult<Client::Answer>> Client::answer_of(Client client,
                                                             desk::net::http_request request,
                                                             std::chrono::milliseconds limit,
                                                             Anonymous anonymous) {
    request.timeout = limit;
    request.headers.push_back({"accept", "application/json"});
    if (anonymous == Anonymous::No) {
        if (auto token = client.token())
            request.headers.push_back({"authorization", "Bearer " + *token});
    }

    auto response = co_await client.m_http->send(std::move(request));
    if (!response)
        co_return std::unexpected(transport_error(response.error()));
    const auto status = response->head().status;
    const bool success = status >= 200 && status <= 299;
    auto body = co_await response->read_body(max_answer_size);
    if (!body && body.error().kind == http_error_kind::too_large) {
        // Read up to the limit only: no record, and no error body, is that large.
        if (success)
            co_return std::unexpected(unreadable(status));
        co_return std::unexpected(status_error(status, ""));
    }
    if (!body)
        co_return std::unexpected(transport_error(body.error()));

    std::string text;
    desk::net::percent::append_utf8_repaired(text, *body);
    if (!success)
        co_return std::unexpected(status_error(status, text));
    co_return Answer{status, std::move(text)};
}

asio::awaitable<ApiResult<types::Session>> Client::exchange_handoff(std::string code,
                                                                    std::string verifier) const {
    desk::net::http_request request;
    request.method = desk::net::http_method::post;
    request.url = url("/auth/handoff/exchange");
    request.headers.push_back({"content-type", "application/json"});
    request.body =
        json::dump(json::ordered{{"code", std::move(code)}, {"verifier", std::move(verifier)}});
    return exchange_with(*this, std::move(request));
}

asio::awaitable<ApiResult<types::Session>> Client::exchange_with(Client client,
                                                                 desk::net::http_request request) {
    auto session = co_await client.send<types::Session>(std::move(request), Anonymous::Yes);
    if (session)
        client.set_token(session->token);
    co_return session;
}

} // namespace quorin_client::api
