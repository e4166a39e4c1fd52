/*
 * Tests the API client against loopback servers. Each test starts an in-process HTTP server, or a
 * raw socket server, whose routes replay a table of statuses and bodies. It sends through
 * Client::send_timed, blocks on the result with await, and compares the ApiResult with the
 * expected session record or ApiError. The cases pin down how status and body choose the error
 * kind and message, the body size limit, how transport failures map to Timeout or Network, what
 * each request carries, and how copies share the token.
 */
#include "client/api.hpp"
#include "tests/desk/net/loopback.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorin_client::api {

// Lets gtest print an ApiError in failure messages; it sits in ApiError's namespace so
// argument-dependent lookup finds it. The kind prints as its integer value.
void PrintTo(const ApiError& e, std::ostream* out) {
    *out << "{\"" << e.message << "\", code " << e.code.value_or("(none)") << ", status "
         << e.status << ", kind " << static_cast<int>(e.kind) << "}";
}

namespace {

using namespace std::chrono_literals;
using desk::net::loopback::await;
using desk::net::loopback::http_server;
using desk::net::loopback::raw_server;

// The User-Agent of every test client; the exchange test checks it is sent verbatim.
constexpr auto agent = "QuorinKestrowDesktop/0.2.1";
// Only reached when something is broken: turns a hang into a failure.
constexpr auto guard_limit = std::chrono::milliseconds(30s);
// For answers that are meant never to come.
constexpr auto short_limit = std::chrono::milliseconds(200ms);

const std::string good_session =
    R"({"token":"tok-1","user":{"id":"u1","email":"a@example.com","name":"Ada","role":"owner"},)"
    R"("workspace":{"id":"w1","name":"Main"}})";

// What good_session must read as. The empty trailing fields are the optional user and workspace
// fields the JSON leaves out.
const types::Session good_session_record{
    "tok-1", {"u1", "a@example.com", "Ada", "owner", {}, {}}, {"w1", "Main", {}}};

// The braces fill the ApiError in its field order: message, code, status, kind. Taking kind first
// lets the cases read kind, status, message.
ApiError error(ApiErrorKind kind, std::uint16_t status, std::string message,
               std::optional<std::string> code = std::nullopt) {
    return {std::move(message), std::move(code), status, kind};
}

// Any 2xx answer that is not a readable record gives this message with kind Server, although its
// status is 2xx.
ApiError unreadable(std::uint16_t status) {
    return error(ApiErrorKind::Server, status,
                 "Quorin sent something this app couldn't read. Check your connection and try "
                 "again.");
}

desk::net::http_request get(std::string url) {
    desk::net::http_request request;
    request.url = std::move(url);
    return request;
}

// The defaults are a Session result, the long guard limit and an anonymous request, so most cases
// pass only a URL.
template <class T = types::Session>
ApiResult<T> send(const Client& client, std::string url,
                  std::chrono::milliseconds limit = guard_limit,
                  Anonymous anonymous = Anonymous::Yes) {
    return await(client.send_timed<T>(get(std::move(url)), limit, anonymous));
}

struct answer_case {
    int status;
    std::string body;
    ApiResult<types::Session> expected;
};

TEST(Client, AnswersBecomeRecordsOrErrorsByStatusAndBody) {
    // Sent with statuses 401, 418 and 503 to show that the status alone picks the kind:
    // Unauthorized, Client and Server.
    const std::string t_and_k = R"({"error":"T","code":"K"})";
    // An array ["T","K"] also reads as message and code. An error that is not a string, or given
    // twice, falls back to "Quorin answered <status>." A code with no error key is kept, but not
    // one beside a non-string error. Without a usable error, 403, 404 and 429 get their own kinds,
    // other 4xx get Client, and 5xx and 302 get Server. A missing role, user or workspace makes a
    // 2xx answer unreadable.
    const std::vector<answer_case> cases = {
        {200, good_session, good_session_record},
        {201,
         R"({"extra":1,"token":"tok-1","workspace":{"id":"w1","name":"Main","kind":null},)"
         R"("user":{"id":"u1","email":"a@example.com","name":"Ada","role":"owner",)"
         R"("title":null}})",
         good_session_record},
        // Invalid UTF-8 in the body is replaced, not refused.
        {200,
         R"({"token":"tok-1","user":{"id":"u1","email":"a@example.com","name":"A)"
         "\xFF"
         R"(","role":"owner"},"workspace":{"id":"w1","name":"Main"}})",
         types::Session{"tok-1",
                        {"u1", "a@example.com", "A\xEF\xBF\xBD", "owner", {}, {}},
                        {"w1", "Main", {}}}},

        // 2xx answers that are not a session.
        {200, "", std::unexpected(unreadable(200))},
        {204, "", std::unexpected(unreadable(204))},
        {201, "null", std::unexpected(unreadable(201))},
        {200, good_session + " x", std::unexpected(unreadable(200))},
        {200,
         R"({"token":"t","user":{"id":"u1","email":"e","name":"n"},"workspace":{"id":"w","name":"n"}})",
         std::unexpected(unreadable(200))},
        {200, R"({"token":"t","user":{"id":"u1","email":"e","name":"n","role":"r"}})",
         std::unexpected(unreadable(200))},

        // Error bodies with `error` (and `code`): kind by status.
        {401, t_and_k, std::unexpected(error(ApiErrorKind::Unauthorized, 401, "T", "K"))},
        {418, t_and_k, std::unexpected(error(ApiErrorKind::Client, 418, "T", "K"))},
        {503, t_and_k, std::unexpected(error(ApiErrorKind::Server, 503, "T", "K"))},
        {400, R"({"error":"That code expired."})",
         std::unexpected(error(ApiErrorKind::Client, 400, "That code expired."))},
        {500, R"(["T","K"])", std::unexpected(error(ApiErrorKind::Server, 500, "T", "K"))},
        {502, "{\"error\":\"caf\xFF\"}",
         std::unexpected(error(ApiErrorKind::Server, 502, "caf\xEF\xBF\xBD"))},

        // No readable error body, or none with `error`.
        {403, "", std::unexpected(error(ApiErrorKind::Forbidden, 403, "Quorin answered 403."))},
        {404, "", std::unexpected(error(ApiErrorKind::NotFound, 404, "Quorin answered 404."))},
        {429, "", std::unexpected(error(ApiErrorKind::RateLimited, 429, "Quorin answered 429."))},
        {499, "", std::unexpected(error(ApiErrorKind::Client, 499, "Quorin answered 499."))},
        {500, "", std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
        {500, "Internal Server Error",
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
        {500, R"({"error":null})",
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
        {500, R"({"error":5,"code":"K"})",
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
        {500, R"({"error":"T","error":"U"})",
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
        {500, R"({"code":"K"})",
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500.", "K"))},

        // A redirect reaches the caller; following it would have given a session.
        {302, "", std::unexpected(error(ApiErrorKind::Server, 302, "Quorin answered 302."))},
        {302, R"({"error":"Moved."})", std::unexpected(error(ApiErrorKind::Server, 302, "Moved."))},
    };

    http_server server([&](httplib::Server& s) {
        s.Get(R"(/v1/case/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            // The number in the path indexes cases, so request i replays case i; at() throws on an
            // index past the end.
            const auto& c = cases.at(std::stoul(req.matches[1]));
            res.status = c.status;
            // Location points at /v1/session, which serves a good session. A client that followed
            // the redirect would therefore return a record instead of the expected error.
            if (c.status == 302)
                res.set_header("Location", "/v1/session");
            // An empty body sets no content, so these answers carry no body at all.
            if (!c.body.empty())
                res.set_content(c.body, "application/json");
        });
        s.Get("/v1/session", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(good_session, "application/json");
        });
    });
    // client.url adds "/v1" to the base, which matches the "/v1/case/" route.
    auto client = Client::with_agent(server.url("/"), agent);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].status) + " " + cases[i].body);
        EXPECT_EQ(send(client, client.url("/case/" + std::to_string(i))), cases[i].expected);
    }
}

// Bodies are read up to the limit and no further: a longer one is neither a record nor an error
// body, with its length announced or not.
TEST(Client, AnswersPastTheSizeLimitAreNotRead) {
    const auto padded = [](std::string body, std::uint64_t size) {
        body.resize(size, ' '); // white space after the JSON value still reads as that value
        return body;
    };
    const std::string t = R"({"error":"T"})";
    struct sized_case {
        int status;
        std::string body;
        bool chunked;
        ApiResult<types::Session> expected;
    };
    // Exactly max_answer_size bytes still reads, and one byte more fails, whether the length is
    // announced or chunked. An error body past the limit falls back to "Quorin answered 500."
    // instead of taking "T" from the cut body.
    const std::vector<sized_case> cases = {
        {200, padded(good_session, max_answer_size), false, good_session_record},
        {200, padded(good_session, max_answer_size), true, good_session_record},
        {200, padded(good_session, max_answer_size + 1), false, std::unexpected(unreadable(200))},
        {200, padded(good_session, max_answer_size + 1), true, std::unexpected(unreadable(200))},
        {500, padded(t, max_answer_size), false,
         std::unexpected(error(ApiErrorKind::Server, 500, "T"))},
        {500, padded(t, max_answer_size + 1), true,
         std::unexpected(error(ApiErrorKind::Server, 500, "Quorin answered 500."))},
    };

    http_server server([&](httplib::Server& s) {
        s.Get(R"(/v1/case/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            const auto& c = cases.at(std::stoul(req.matches[1]));
            res.status = c.status;
            if (!c.chunked) {
                res.set_content(c.body, "application/json");
                return;
            }
            // Sends the body with no announced length, in pieces of at most 65536 bytes. The
            // provider is called again with the growing offset until the offset equals the body
            // size, which ends the stream.
            res.set_chunked_content_provider(
                "application/json", [&c](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == c.body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min<std::size_t>(c.body.size() - offset, 65536);
                    return sink.write(c.body.data() + offset, n);
                });
        });
    });
    auto client = Client::with_agent(server.url("/"), agent);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].status) + ", " + std::to_string(cases[i].body.size()) +
                     (cases[i].chunked ? " bytes in chunks" : " bytes announced"));
        EXPECT_EQ(send(client, client.url("/case/" + std::to_string(i))), cases[i].expected);
    }
}

// A loopback port on which nothing listens: bound, so nobody else takes it, but never listening.
class closed_port {
public:
    // The zeroed address has port 0, so bind takes a free loopback port and getsockname reads back
    // which one. Without listen, connections to it are refused.
    closed_port() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port");
        m_port = ntohs(address.sin_port);
    }
    // The port stays bound, so no other socket can take it, until the test drops this object.
    ~closed_port() { ::close(m_fd); }

    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(Client, TransportFailuresAreTimeoutOrNetwork) {
    // Failures with no answer carry status 0. The dropped case keeps 200 because the status line
    // had already arrived.
    const auto timed_out = error(ApiErrorKind::Timeout, 0, "Quorin took too long to answer.");
    const auto unreachable =
        error(ApiErrorKind::Network, 0, "Can't reach Quorin. Check your connection.");
    const auto dropped = error(ApiErrorKind::Network, 200, "The connection dropped. Try again.");
    // The head announces 300 bytes, but only the first 40 bytes of good_session follow, so the
    // body is always short.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 300\r\n\r\n";
    const std::string part = good_session.substr(0, 40);

    {
        SCOPED_TRACE("no answer within the limit");
        // The server never answers, so only the 200 ms short limit ends the wait, which gives
        // Timeout.
        raw_server server([](raw_server& s, int) { s.hold(); });
        auto client = Client::with_agent(server.url("/"), agent);
        EXPECT_EQ(send(client, client.url("/x"), short_limit), std::unexpected(timed_out));
    }
    {
        SCOPED_TRACE("body cut short");
        // Writes the head and 40 bytes, then returns, so the body ends before the announced 300
        // bytes arrive.
        raw_server server([&](raw_server&, int fd) { raw_server::write(fd, head + part); });
        auto client = Client::with_agent(server.url("/"), agent);
        EXPECT_EQ(send(client, client.url("/x")), std::unexpected(dropped));
    }
    {
        SCOPED_TRACE("body stalls past the limit");
        // Once the head has arrived, a body that stalls past the limit counts as a dropped
        // connection, not as Timeout.
        raw_server server([&](raw_server& s, int fd) {
            raw_server::write(fd, head + part);
            s.hold();
        });
        auto client = Client::with_agent(server.url("/"), agent);
        EXPECT_EQ(send(client, client.url("/x"), short_limit), std::unexpected(dropped));
    }
    {
        SCOPED_TRACE("connection refused");
        closed_port port;
        auto client = Client::with_agent(port.base(), agent);
        EXPECT_EQ(send(client, client.url("/x")), std::unexpected(unreachable));
    }
    // A base that is no URL, or an ftp one, gives the same Network error as a refused connection.
    for (const auto* base : {"not a url", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(base);
        auto client = Client::with_agent(base, agent);
        EXPECT_EQ(send(client, client.url("/x")), std::unexpected(unreachable));
    }
}

// What the server saw of one request.
struct seen_request {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
};

class recording_server {
public:
    // Both routes record the request before answering with a fixed body, so last() sees it once
    // the client's result is ready.
    recording_server()
        : m_server([this](httplib::Server& s) {
            s.Post("/v1/auth/handoff/exchange", [this](const auto& req, auto& res) {
                record(req);
                res.set_content(good_session, "application/json");
            });
            s.Get("/v1/me", [this](const auto& req, auto& res) {
                record(req);
                res.set_content(R"({"id":"u1","email":"e","name":"n","role":"r"})",
                                "application/json");
            });
        }) {}

    [[nodiscard]] std::string url(std::string_view path) const { return m_server.url(path); }

    [[nodiscard]] seen_request last() {
        std::lock_guard lock(m_mutex);
        // On an empty record, size() - 1 wraps to the largest size_t, so at() throws instead of
        // reading past the end.
        return m_seen.at(m_seen.size() - 1);
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({req.method, req.path, req.body, req.headers});
    }

    std::mutex m_mutex;
    std::vector<seen_request> m_seen; // guarded by m_mutex, written on the server's thread
    http_server<> m_server;           // last: stops before the members its routes use go
};

// Gives the first value stored under the name, or nullopt when the request had no such header.
std::optional<std::string> header(const seen_request& seen, const std::string& name) {
    auto found = seen.headers.find(name);
    if (found == seen.headers.end())
        return std::nullopt;
    return found->second;
}

TEST(Client, ExchangeSendsCodeAndVerifierAnonymouslyAndKeepsTheToken) {
    recording_server server;
    // The extra slashes are trimmed, so the path still comes out as /v1/auth/handoff/exchange.
    auto client = Client::with_agent(server.url("///"), agent);
    EXPECT_EQ(client.token(), std::nullopt);

    // The second round runs after the first has stored "tok-1", which shows the exchange stays
    // anonymous even when a token is set.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto session = await(client.exchange_handoff("c0de", "v\"rifier"));
        ASSERT_TRUE(session) << testing::PrintToString(session.error());
        EXPECT_EQ(*session, good_session_record);
        EXPECT_EQ(client.token(), "tok-1");

        auto seen = server.last();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, "/v1/auth/handoff/exchange");
        // The quote in the verifier arrives escaped, so the body is serialized as JSON and not
        // pasted together.
        EXPECT_EQ(seen.body, R"({"code":"c0de","verifier":"v\"rifier"})");
        EXPECT_EQ(header(seen, "User-Agent"), agent);
        EXPECT_EQ(header(seen, "Accept"), "application/json");
        EXPECT_EQ(header(seen, "Content-Type"), "application/json");
        // Not even once the first round has recorded a token.
        EXPECT_EQ(header(seen, "Authorization"), std::nullopt);
    }
}

TEST(Client, BearerTokenGoesOnlyWithRequestsThatAreNotAnonymous) {
    recording_server server;
    auto client = Client::with_agent(server.url("/"), agent);
    struct bearer_case {
        std::optional<std::string> token;
        Anonymous anonymous;
        std::optional<std::string> expected;
    };
    // No token sends no header; a token on a request that is not anonymous sends "Bearer <token>";
    // an anonymous request sends none even when a token is set.
    const bearer_case cases[] = {
        {std::nullopt, Anonymous::No, std::nullopt},
        {"tok-2", Anonymous::No, "Bearer tok-2"},
        {"tok-2", Anonymous::Yes, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(none)"));
        // The token is set on every pass, so no case depends on what the one before left behind.
        client.set_token(c.token);
        auto user = send<types::User>(client, client.url("/me"), guard_limit, c.anonymous);
        ASSERT_TRUE(user) << testing::PrintToString(user.error());
        EXPECT_EQ(header(server.last(), "Authorization"), c.expected);
    }
}

TEST(Client, CopiesShareTheTokenAndAddressesHaveOneSlashBeforeV1) {
    auto client = Client::with_agent("https://api.example.com///", agent);
    // The copy and the original share one token: a change made through either one shows through
    // the other.
    auto copy = client;
    copy.set_token("tok-3");
    EXPECT_EQ(client.token(), "tok-3");
    client.set_token(std::nullopt);
    EXPECT_EQ(copy.token(), std::nullopt);

    // Trailing slashes collapse to one before "/v1", and a path in the base such as "/base/" is
    // kept.
    EXPECT_EQ(client.url("/auth/handoff/exchange"),
              "https://api.example.com/v1/auth/handoff/exchange");
    EXPECT_EQ(Client::with_agent("http://h/base/", agent).url("/me"), "http://h/base/v1/me");
}

TEST(ClientDeathTest, StopsWhenTheHttpClientCannotBeBuilt) {
    // The threadsafe style runs the death statement in a fresh run of the test binary instead of
    // forking a process that has threads. The expected output starts with "http client" and a line
    // break.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An agent with a line break is the one setting the HTTP client refuses.
    EXPECT_DEATH((void)Client::with_agent("http://127.0.0.1", "Quorin\nKestrow"), "^http client\n");
}

} // namespace
} // namespace quorin_client::api
