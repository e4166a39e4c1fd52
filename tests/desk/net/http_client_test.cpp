#include "desk/net/http_client.hpp"
#include "tests/desk/net/loopback.hpp"

#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <regex>

namespace desk::net {
namespace {

using namespace std::chrono_literals;
using loopback::await;
using loopback::http_server;
using loopback::raw_server;
using ::testing::HasSubstr;
using ::testing::Not;

// Short enough to keep the suite quick, long enough for a loaded machine to answer a healthy
// loopback request well within it when a test needs it to.
constexpr auto short_timeout = 200ms;
// Only reached when the client is broken: turns a hang into a failure.
constexpr auto guard_timeout = 30s;

http_client make_client(http_settings settings = {}) {
    auto client = http_client::create(std::move(settings));
    if (!client)
        throw std::runtime_error(client.error().message);
    return std::move(*client);
}

http_request get(std::string url) {
    return {.url = std::move(url)};
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return s;
}

// Sends a GET, shows the head to `inspect` before anything of the body is read, then reads the
// body with `cap`. A failure to get the head is returned as the body's.
http_result<std::string> read_in_two_phases(http_client& client, std::string url,
                                            std::optional<std::uint64_t> cap,
                                            std::function<void(const http_head&)> inspect = {}) {
    return await([&]() -> asio::awaitable<http_result<std::string>> {
        auto response = co_await client.send(get(url));
        if (!response)
            co_return std::unexpected(response.error());
        if (inspect)
            inspect(response->head());
        co_return co_await response->read_body(cap);
    }());
}

// A chunked body that never ends while the peer reads; `done` is set once the peer has gone.
void serve_endless_chunks(httplib::Response& res, std::shared_ptr<std::promise<void>> done) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [chunk = std::string(64 * 1024, 'x')](size_t, httplib::DataSink& sink) {
            return sink.write(chunk.data(), chunk.size());
        },
        [done](bool) { done->set_value(); });
}

// `content` at /announced with its length, and at /chunked in chunks of `chunk` bytes.
void serve_both_ways(httplib::Server& s, const std::string& content, std::size_t chunk) {
    s.Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    s.Get("/chunked", [&, chunk](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&, chunk](size_t offset, httplib::DataSink& sink) {
                auto n = std::min<size_t>(chunk, content.size() - offset);
                sink.write(content.data() + offset, n);
                if (offset + n == content.size())
                    sink.done();
                return true;
            });
    });
}

void basic_routes(httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Answer", "forty-two");
        res.set_content("hello", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/ok");
        res.set_content("moved", "text/plain");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/loop");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"error\":\"down\"}", "application/json");
    });
}

TEST(HttpClient, AnswersCarryStatusHeadersAndBody) {
    http_server server(basic_routes);
    auto client = make_client();
    struct answer_case {
        std::string path;
        std::uint16_t status;
        std::string body;
        std::optional<std::string> header_name;
        std::optional<std::string> header_value;
    };
    const answer_case cases[] = {
        {"/ok", 200, "hello", "x-answer", "forty-two"},
        {"/empty", 204, "", std::nullopt, std::nullopt},
        {"/moved", 302, "moved", "location", "/ok"}, // not followed unless asked
        {"/missing", 404, "nope", std::nullopt, std::nullopt},
        {"/broken", 500, "{\"error\":\"down\"}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = await(client.fetch(get(server.url(c.path))));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->head.status, c.status);
        EXPECT_EQ(answer->body, c.body);
        if (c.header_name) {
            EXPECT_EQ(answer->head.header(*c.header_name), c.header_value);
        }
    }
}

TEST(HttpClient, HeadIsTheFinalAnswersAlone) {
    struct head_case {
        const char* name;
        std::string answer;
        std::string body;
        std::optional<std::uint64_t> content_length;
        const char* absent_header;
    };
    const head_case cases[] = {
        {"interim answer before the final one",
         "HTTP/1.1 103 Early Hints\r\nLink: </app.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok", 2, "link"},
        {"chunked framing wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         "ok", std::nullopt, nullptr},
    };
    auto client = make_client({.timeout = guard_timeout});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_server server([&](raw_server&, int fd) { raw_server::write(fd, c.answer); });
        auto answer = await(client.fetch(get(server.url())));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->head.status, 200);
        EXPECT_EQ(answer->head.content_length, c.content_length);
        EXPECT_EQ(answer->body, c.body);
        if (c.absent_header) {
            EXPECT_EQ(answer->head.header(c.absent_header), std::nullopt);
        }
    }
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndWithinTheLimit) {
    http_server server(basic_routes);
    auto client = make_client({.follow_redirects = 3});

    auto followed = await(client.fetch(get(server.url("/moved"))));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, "hello");
    EXPECT_EQ(followed->head.header("Location"), std::nullopt); // the redirect's head is gone

    auto looping = await(client.fetch(get(server.url("/loop"))));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().kind, http_error_kind::unreachable);
    EXPECT_THAT(looping.error().message, HasSubstr("redirects"));
}

TEST(HttpClient, SendsUserAgentHeadersAndPostBody) {
    struct seen_request {
        std::string method, body, user_agent, content_type, client_header, request_header;
    };
    std::promise<seen_request> seen;
    http_server server([&](httplib::Server& s) {
        s.Post(
            "/v1/auth/handoff/exchange", [&](const httplib::Request& req, httplib::Response& res) {
                seen.set_value({req.method, req.body, req.get_header_value("User-Agent"),
                                req.get_header_value("Content-Type"),
                                req.get_header_value("X-Client"), req.get_header_value("Accept")});
                res.set_content("{}", "application/json");
            });
    });
    auto client = make_client(
        {.user_agent = "QuorinKestrowDesktop/0.2.1", .headers = {{"X-Client", "desk"}}});
    const std::string json = R"({"code":"c0de","verifier":"v"})";
    auto answer = await(client.fetch({.method = http_method::post,
                                      .url = server.url("/v1/auth/handoff/exchange"),
                                      .headers = {{"content-type", "application/json"},
                                                  {"accept", "application/json"},
                                                  {"X-Empty", ""}},
                                      .body = json}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "{}");
    auto request = seen.get_future().get();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, json);
    EXPECT_EQ(request.user_agent, "QuorinKestrowDesktop/0.2.1");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(request.client_header, "desk");
    EXPECT_EQ(request.request_header, "application/json");
}

TEST(HttpClient, TimesOutWhenNoAnswerArrives) {
    raw_server server([](raw_server& s, int) { s.hold(); });
    struct timeout_case {
        const char* name;
        http_settings settings;
        std::optional<std::chrono::milliseconds> request_timeout;
    };
    const timeout_case cases[] = {
        {"client limit", {.timeout = short_timeout}, std::nullopt},
        {"request limit overrides the client's", {.timeout = guard_timeout}, short_timeout},
    };
    // libcurl names the time it waited: far below the client's limit when the override holds.
    auto waited_ms = [](const std::string& message) {
        std::smatch m;
        return std::regex_search(message, m, std::regex("after ([0-9]+) milliseconds"))
                   ? std::stol(m[1])
                   : -1L;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = make_client(c.settings);
        auto answer = await(client.fetch({.url = server.url(), .timeout = c.request_timeout}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, http_error_kind::timed_out);
        EXPECT_EQ(answer.error().status, 0);
        EXPECT_THAT(answer.error().message, HasSubstr("timed out"));
        // libcurl measures from its own start of the transfer and may name a millisecond or so
        // less than the limit.
        EXPECT_GE(waited_ms(answer.error().message), (short_timeout - 50ms).count());
        EXPECT_LT(waited_ms(answer.error().message), guard_timeout / 1ms);
    }
}

TEST(HttpClient, RefusedAddressesAndFailedConnectionsAreUnreachable) {
    int closed_port = 0;
    {
        // A port that was just free: nothing listens there.
        raw_server probe([](raw_server&, int) {});
        closed_port = probe.port();
    }
    struct refusal_case {
        std::string url;
        http_headers headers;
        std::string message;
    };
    const refusal_case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, "connect"},
        {"ftp://127.0.0.1/file", {}, "ftp"},
        {"file:///etc/passwd", {}, "file"},
        {"not a url", {}, "URL"},
        {"http://[::1", {}, "URL"},
        {std::string("http://127.0.0.1/\0.example", 26), {}, "NUL"},
        {"http://127.0.0.1:1/", {{"Authorization", "Bearer t\r\nX-Injected: 1"}}, "line break"},
        {"http://127.0.0.1:1/", {{"Bad Name", "v"}}, "not a token"},
    };
    auto client = make_client({.timeout = guard_timeout});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = await(client.fetch({.url = c.url, .headers = c.headers}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, http_error_kind::unreachable);
        EXPECT_EQ(answer.error().status, 0);
        EXPECT_THAT(answer.error().message, HasSubstr(c.message));
        EXPECT_THAT(answer.error().message, Not(HasSubstr("Bearer")));
    }

    auto bad_settings = http_client::create({.user_agent = "agent\n"});
    ASSERT_FALSE(bad_settings);
    EXPECT_THAT(bad_settings.error().message, HasSubstr("User-Agent"));
    EXPECT_FALSE(http_client::create({.timeout = 0ms}));
}

// A certificate for 127.0.0.1 signed by nobody the system trusts.
struct self_signed {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();

    self_signed() {
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~self_signed() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpClient, RefusesTlsPeersTheSystemDoesNotTrust) {
    self_signed identity;
    http_server<httplib::SSLServer> server(basic_routes, identity.cert, identity.key);
    auto client = make_client({.timeout = guard_timeout});
    auto answer = await(client.fetch(get(server.url("/ok"))));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http_error_kind::unreachable);
    EXPECT_THAT(answer.error().message, HasSubstr("certificate"));
}

TEST(HttpClient, BodyFailuresAfterTheHeadKeepTheStatus) {
    constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    struct body_case {
        const char* name;
        bool stall;
        std::string message;
    };
    const body_case cases[] = {
        {"connection dropped", false, "remaining"},
        {"time-out while reading", true, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_server server([&](raw_server& s, int fd) {
            raw_server::write(fd, std::string(head) + std::string(100, 'b'));
            if (c.stall)
                s.hold();
        });
        auto client = make_client({.timeout = c.stall ? short_timeout : guard_timeout});
        auto answer = await(client.fetch(get(server.url())));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, http_error_kind::read_failed);
        EXPECT_EQ(answer.error().status, 200);
        EXPECT_THAT(answer.error().message, HasSubstr(c.message));
    }
}

TEST(HttpClient, LargeAnnouncedBodyArrivesWholeInOneReservation) {
    const std::string content = pattern(48 * 1024 * 1024 + 17);
    http_server server([&](httplib::Server& s) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(content, "application/zip");
        });
    });
    auto client = make_client({.timeout = guard_timeout});
    auto answer = await(client.fetch(get(server.url("/big"))));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->head.content_length, content.size());
    ASSERT_EQ(answer->body.size(), content.size());
    EXPECT_TRUE(answer->body == content);
    // Grown by doubling it would have moved (copied) the bytes and left up to twice the room.
    EXPECT_EQ(answer->body.capacity(), content.size());
}

TEST(HttpClient, HeadArrivesBeforeTheBodyIsSent) {
    raw_server server([](raw_server& s, int fd) {
        raw_server::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Version: 7\r\n\r\n");
        s.hold(); // until the test has seen the head
        raw_server::write(fd, "hello");
    });
    auto client = make_client({.timeout = guard_timeout});
    auto body = read_in_two_phases(client, server.url(), 5, [&](const http_head& head) {
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.content_length, 5u);
        EXPECT_EQ(head.header("x-VERSION"), "7");
        server.open_gate();
    });
    EXPECT_EQ(body.value_or("(failed)"), "hello");
}

TEST(HttpClient, CapRefusesAnAnnouncedLengthBeforeReading) {
    // The body never comes: only a refusal made on the head alone ends the read.
    raw_server server([](raw_server& s, int fd) {
        raw_server::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n");
        s.hold();
    });
    auto client = make_client({.timeout = guard_timeout});
    auto body = read_in_two_phases(client, server.url(), 209'715'200, [](const http_head& head) {
        EXPECT_EQ(head.content_length, 209'715'201u);
    });
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, http_error_kind::too_large);
    EXPECT_EQ(body.error().status, 200);
}

TEST(HttpClient, CapStopsAnUnannouncedBodyOnceItPassesTheCap) {
    auto server_done = std::make_shared<std::promise<void>>();
    http_server server([&](httplib::Server& s) {
        s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
            serve_endless_chunks(res, server_done);
        });
    });
    auto client = make_client({.timeout = guard_timeout});
    auto body =
        read_in_two_phases(client, server.url("/endless"), 1024 * 1024, [](const http_head& head) {
            EXPECT_EQ(head.content_length, std::nullopt);
        });
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, http_error_kind::too_large);
    EXPECT_EQ(server_done->get_future().wait_for(guard_timeout), std::future_status::ready);
}

TEST(HttpClient, CapAcceptsABodyOfExactlyTheCap) {
    const std::string content = pattern(100'000);
    http_server server([&](httplib::Server& s) { serve_both_ways(s, content, 7'000); });
    auto client = make_client({.timeout = guard_timeout});
    for (const char* path : {"/announced", "/chunked"}) {
        for (std::uint64_t cap : {content.size(), content.size() - 1}) {
            SCOPED_TRACE(std::string(path) + " with a cap of " + std::to_string(cap));
            auto body = read_in_two_phases(client, server.url(path), cap);
            if (cap == content.size()) {
                EXPECT_TRUE(body && *body == content);
            } else {
                ASSERT_FALSE(body);
                EXPECT_EQ(body.error().kind, http_error_kind::too_large);
            }
        }
    }
}

// A body handed to a sink instead of memory: the same bytes in order, the same cap, and a sink
// that cannot take a piece ends the transfer with its own message.
TEST(HttpClient, ABodySinkTakesTheBodyPieceByPiece) {
    const std::string content = pattern(600'000);
    http_server server([&](httplib::Server& s) { serve_both_ways(s, content, 70'000); });
    auto client = make_client({.timeout = guard_timeout});
    const auto read_to = [&](const std::string& url, std::uint64_t cap,
                             std::optional<std::size_t> refuse_after) {
        std::string taken;
        auto body = await([&]() -> asio::awaitable<http_result<void>> {
            auto response = co_await client.send(get(url));
            if (!response)
                co_return std::unexpected(response.error());
            body_sink sink = [&](std::span<const std::uint8_t> piece) -> result<void> {
                if (refuse_after && taken.size() >= *refuse_after)
                    return fail("No space left on device");
                taken.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return {};
            };
            co_return co_await response->read_body_to(std::move(sink), cap);
        }());
        return std::pair{std::move(body), std::move(taken)};
    };
    for (const char* path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        auto [whole, taken] = read_to(server.url(path), content.size(), std::nullopt);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_TRUE(taken == content);

        auto [over, partial] = read_to(server.url(path), content.size() - 1, std::nullopt);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, http_error_kind::too_large);

        auto [refused, some] = read_to(server.url(path), content.size(), 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, http_error_kind::read_failed);
        EXPECT_EQ(refused.error().message, "No space left on device");
        EXPECT_EQ(refused.error().status, 200);
        EXPECT_LT(some.size(), content.size());
    }
}

TEST(HttpClient, DroppingAResponseAbandonsItsTransfer) {
    auto server_done = std::make_shared<std::promise<void>>();
    http_server server([&](httplib::Server& s) {
        basic_routes(s);
        s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
            serve_endless_chunks(res, server_done);
        });
    });
    auto client = make_client({.timeout = guard_timeout});
    loopback::run([&]() -> asio::awaitable<void> {
        {
            auto response = co_await client.send(get(server.url("/endless")));
            EXPECT_TRUE(response);
        }
        auto next = co_await client.fetch(get(server.url("/ok")));
        EXPECT_EQ(next ? next->body : next.error().message, "hello");
    });
    // The paused transfer was closed, not left to hang until its time-out.
    EXPECT_EQ(server_done->get_future().wait_for(guard_timeout), std::future_status::ready);
}

TEST(HttpClient, ConcurrentRequestsCompleteOnTheCallersExecutor) {
    http_server server(basic_routes);
    auto client = make_client({.timeout = guard_timeout});
    asio::io_context context;
    const auto caller = std::this_thread::get_id();
    // Four at once: httplib's listen backlog is five, and a dropped SYN costs a second.
    int finished = 0;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                auto answer = co_await client.fetch(get(server.url(i % 2 ? "/ok" : "/missing")));
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_TRUE(answer);
                ++finished;
            },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
    }
    context.run();
    EXPECT_EQ(finished, 4);
}

// Runs `task` on a pool of its own and returns once it has finished.
void run_on_pool(std::function<asio::awaitable<void>()> task, std::function<void()> meanwhile) {
    asio::thread_pool pool(2);
    auto done = asio::co_spawn(pool, std::move(task), asio::use_future);
    meanwhile();
    done.get();
    pool.join();
}

TEST(HttpClient, DestroyingTheClientCancelsARequestWaitingForItsHead) {
    raw_server server([](raw_server& s, int) { s.hold(); });
    auto client = std::make_optional(make_client());
    std::optional<http_result<http_response>> outcome;
    run_on_pool(
        [&]() -> asio::awaitable<void> { outcome = co_await client->send(get(server.url())); },
        [&] {
            server.wait_for_request();
            client.reset();
        });
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, http_error_kind::cancelled);
}

TEST(HttpClient, DestroyingTheClientCancelsABodyBeingRead) {
    raw_server server([](raw_server& s, int fd) {
        raw_server::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        s.hold();
    });
    auto client = std::make_optional(make_client());
    std::promise<void> head_arrived;
    std::optional<http_result<std::string>> body;
    run_on_pool(
        [&]() -> asio::awaitable<void> {
            auto response = co_await client->send(get(server.url()));
            head_arrived.set_value();
            EXPECT_TRUE(response);
            if (response)
                body = co_await response->read_body();
        },
        [&] {
            head_arrived.get_future().wait();
            client.reset();
        });
    ASSERT_TRUE(body);
    ASSERT_FALSE(*body);
    EXPECT_EQ(body->error().kind, http_error_kind::cancelled);
    EXPECT_EQ(body->error().status, 200);
}

} // namespace
} // namespace desk::net
