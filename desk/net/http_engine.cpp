#include "desk/net/http_engine.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace desk::net::detail {

namespace {

// libcurl's receive buffer. The command-line tool uses 100 KiB; a larger one halves the number
// of callbacks on big downloads for a fixed cost per transfer.
constexpr long receive_buffer_size = 256 * 1024;

// A large announced body is faulted in a window at a time, just ahead of the bytes: one
// madvise per window costs far less than a page fault per 4 KiB page, and never commits more
// than a window beyond what has arrived.
constexpr std::size_t populate_window = 4 * 1024 * 1024;

// How long the I/O thread sleeps when nothing happens; libcurl shortens it to its own timers and
// curl_multi_wakeup ends it at once.
constexpr int idle_poll_ms = 1000;

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// libcurl takes header lines and the user agent as C strings and sends them verbatim, so a line
// break would smuggle a header of its own and a NUL would cut the value short. Values may carry
// secrets (a bearer token): the message names the header, never its value.
std::optional<std::string> header_problem(const http_header& h) {
    if (h.name.empty() || !std::ranges::all_of(h.name, is_token_char))
        return "the HTTP header name \"" + h.name + "\" is not a token";
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "the HTTP header " + h.name + " has a line break or NUL in its value";
    return std::nullopt;
}

std::optional<std::string> headers_problem(const http_headers& headers) {
    for (const auto& h : headers)
        if (auto problem = header_problem(h))
            return problem;
    return std::nullopt;
}

std::optional<std::string> timeout_problem(const std::optional<std::chrono::milliseconds>& t,
                                           std::string_view what) {
    // libcurl reads 0 as "no limit"; a caller asking for a zero limit means something else.
    if (t && t->count() <= 0)
        return "the HTTP " + std::string(what) + " must be positive";
    return std::nullopt;
}

std::optional<std::string> settings_problem(const http_settings& s) {
    if (auto p = header_problem({"User-Agent", s.user_agent}))
        return p;
    if (auto p = headers_problem(s.headers))
        return p;
    if (auto p = timeout_problem(s.connect_timeout, "connect time-out"))
        return p;
    return timeout_problem(s.timeout, "time-out");
}

std::optional<std::string> request_problem(const http_request& r) {
    // libcurl reads the URL as a C string: what follows a NUL would silently be dropped.
    if (r.url.find('\0') != std::string::npos)
        return std::string("the URL has a NUL character");
    if (auto p = headers_problem(r.headers))
        return p;
    return timeout_problem(r.timeout, "time-out");
}

// The announced body length: a single Content-Length made of digits, or several equal ones, and
// no Transfer-Encoding (which takes precedence over any length).
std::optional<std::uint64_t> announced_length(const http_headers& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& h : headers) {
        if (iequals(h.name, "transfer-encoding"))
            return std::nullopt;
        if (!iequals(h.name, "content-length"))
            continue;
        std::uint64_t value = 0;
        const char* end = h.value.data() + h.value.size();
        auto [ptr, ec] = std::from_chars(h.value.data(), end, value);
        if (h.value.empty() || ec != std::errc() || ptr != end || (length && *length != value))
            return std::nullopt;
        length = value;
    }
    return length;
}

std::string curl_header_line(const http_header& h) {
    // "Name:" alone would tell libcurl to remove the header; "Name;" sends it empty.
    if (h.value.empty())
        return h.name + ";";
    return h.name + ": " + h.value;
}

void ensure_curl_initialised() {
    // Process-wide and never undone: libcurl's global state outlives every client.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)code;
}

} // namespace

http_error cancelled_error(std::uint16_t status) {
    return {http_error_kind::cancelled, "the HTTP client was closed before the request finished",
            status};
}

// One request. Created on the caller's thread; from then on touched only by the I/O thread
// (the caller's shared_ptr only names it).
struct transfer {
    explicit transfer(http_request r)
        : request(std::move(r)) {}
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;
    ~transfer() {
        // The engine removes every handle from its multi handle before it lets go of a transfer.
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    http_request request; // owns the POST body that libcurl reads in place
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool in_multi = false;
    bool follows_redirects = false;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The head being received; handed to the caller once it is the final answer's.
    http_head head;
    bool location_seen = false;
    bool head_sent = false;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> length;

    // The body, once the caller asked for it: collected here, or handed to the sink.
    bool reading = false;
    std::optional<std::uint64_t> cap;
    std::string body;
    std::optional<body_sink> sink;
    std::uint64_t received = 0;
    std::size_t populated = 0; // bytes of the reservation already faulted in

    // Set by a callback that stopped the transfer itself; takes precedence over libcurl's code.
    std::optional<http_error> refusal;
    bool finished = false;
    std::optional<http_error> failure; // once finished

    head_done on_head;
    body_done on_body;
};

namespace {

http_error curl_failure(const transfer& t, CURLcode code) {
    if (t.refusal)
        return *t.refusal;
    std::string message = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code);
    if (!t.head_sent) {
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? http_error_kind::timed_out
                                                     : http_error_kind::unreachable;
        return {kind, std::move(message), 0};
    }
    return {http_error_kind::read_failed, std::move(message), t.status};
}

// noexcept: these run inside libcurl's callbacks, which no exception may cross; the only one
// possible is a failed allocation while posting, and that ends the process.
void complete_head(transfer& t, http_result<http_head> r) noexcept {
    if (auto done = std::exchange(t.on_head, nullptr))
        done(std::move(r));
}

void complete_body(transfer& t) noexcept {
    auto done = std::exchange(t.on_body, nullptr);
    if (!done)
        return;
    if (t.failure)
        done(std::unexpected(*t.failure));
    else
        done(std::move(t.body));
}

// Hands the head to the caller; the transfer keeps what the body phase needs.
void declare_head(transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.head_sent = true;
    t.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
    t.length = announced_length(t.head.headers);
    t.head.status = t.status;
    t.head.content_length = t.length;
    complete_head(t, std::move(t.head));
}

size_t on_header(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<transfer*>(user);
    if (t.head_sent) // trailers of a chunked body
        return size;
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            // Each answer (interim, redirect, final) starts with its status line.
            t.head.headers.clear();
            t.location_seen = false;
        } else if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200)
                return size; // an interim answer: the real one follows
            if (t.follows_redirects && code >= 300 && code < 400 && t.location_seen)
                return size; // libcurl goes on to the next address
            declare_head(t);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = trim(line.substr(0, colon));
            t.location_seen = t.location_seen || iequals(name, "location");
            t.head.headers.push_back(
                {std::string(name), std::string(trim(line.substr(colon + 1)))});
        }
    } catch (const std::bad_alloc&) {
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

// Faults in the next window of a reserved announced body before the bytes reach it.
void populate_ahead(transfer& t, std::size_t incoming) {
    const std::size_t needed = t.body.size() + incoming;
    if (!t.length || needed <= t.populated || t.body.capacity() < *t.length)
        return;
    const std::size_t end = std::min<std::size_t>(*t.length, needed + populate_window);
    // Rounding out to whole pages stays inside the allocation's own mapping, and populating
    // leaves every byte as it is.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(t.body.data());
    const auto first = (base + t.populated) & ~(page - 1);
    const auto last = (base + end + page - 1) & ~(page - 1);
    // Best effort: a kernel without MADV_POPULATE_WRITE (before 5.14) faults page by page.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    t.populated = end;
}

size_t on_body(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<transfer*>(user);
    if (!t.head_sent) // a head libcurl did not end the usual way: the body shows it is final
        declare_head(t);
    if (!t.reading) // the caller has the head and has not asked for the body yet
        return CURL_WRITEFUNC_PAUSE;
    if (t.cap && size > *t.cap - t.received) {
        t.refusal = http_error{
            http_error_kind::too_large,
            "the answer's body is longer than " + std::to_string(*t.cap) + " bytes", t.status};
        return CURL_WRITEFUNC_ERROR;
    }
    t.received += size;
    if (t.sink) {
        result<void> taken;
        try {
            taken = (*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
        } catch (const std::exception& e) {
            taken = fail(e.what());
        } catch (...) {
            taken = fail("the body could not be stored");
        }
        if (!taken) {
            t.refusal = http_error{http_error_kind::read_failed, std::move(taken.error().message),
                                   t.status};
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }
    populate_ahead(t, size);
    try {
        t.body.append(data, size);
    } catch (const std::exception&) {
        t.refusal = http_error{http_error_kind::too_large,
                               "no memory for a body of more than " +
                                   std::to_string(t.body.size()) + " bytes",
                               t.status};
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

} // namespace

result<std::shared_ptr<http_engine>> http_engine::start(http_settings settings) {
    if (auto problem = settings_problem(settings))
        return fail(std::move(*problem));
    ensure_curl_initialised();
    auto engine = std::make_shared<http_engine>(private_tag{}, std::move(settings));
    if (!engine->m_multi)
        return fail("libcurl could not create a multi handle");
    try {
        engine->m_thread = std::thread([e = engine.get()] { e->run(); });
    } catch (const std::system_error& e) {
        return fail(std::string("the HTTP client's thread did not start: ") + e.what());
    }
    return engine;
}

http_engine::http_engine(private_tag, http_settings settings)
    : m_settings(std::move(settings))
    , m_multi(curl_multi_init()) {}

http_engine::~http_engine() {
    stop();
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

std::shared_ptr<transfer> http_engine::prepare(http_request request) {
    return std::make_shared<transfer>(std::move(request));
}

bool http_engine::submit(command c) {
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return false;
    m_commands.push_back(std::move(c));
    curl_multi_wakeup(m_multi);
    return true;
}

void http_engine::send(const std::shared_ptr<transfer>& t, head_done done) {
    if (auto problem = request_problem(t->request)) {
        done(std::unexpected(http_error{http_error_kind::unreachable, std::move(*problem), 0}));
        return;
    }
    // Written before the hand-over: the queue's mutex orders it before the I/O thread's reads.
    t->on_head = std::move(done);
    if (!submit([this, t] { start_transfer(t); }))
        complete_head(*t, std::unexpected(cancelled_error(0)));
}

void http_engine::read_body(std::shared_ptr<transfer> t, std::optional<std::uint64_t> cap,
                            std::optional<body_sink> sink, body_done done) {
    // `done` travels inside the command, shared so that a refused submission still owns it here.
    // The status is read on this thread: it was fixed before the head was handed over.
    auto shared_done = std::make_shared<body_done>(std::move(done));
    const auto status = t->status;
    if (!submit([this, t, cap, shared_done, sink = std::move(sink)]() mutable {
            resume_body(t, cap, std::move(sink), std::move(*shared_done));
        }))
        (*shared_done)(std::unexpected(cancelled_error(status)));
}

void http_engine::abandon(std::shared_ptr<transfer> t) {
    (void)submit([this, t = std::move(t)] {
        if (take_active(t.get()))
            cancel(*t);
    });
}

void http_engine::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_multi)
            curl_multi_wakeup(m_multi);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void http_engine::run() {
    for (;;) {
        std::vector<command> batch;
        bool stopping = false;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_commands);
            stopping = m_stopping;
        }
        // Commands queued before the stop still run, so that each completion they carry is
        // called exactly once: by the command, or by cancel_all below.
        for (auto& c : batch)
            c();
        if (stopping)
            break;
        int running = 0;
        curl_multi_perform(m_multi, &running);
        drain_messages();
        curl_multi_poll(m_multi, nullptr, 0, idle_poll_ms, nullptr);
    }
    cancel_all();
}

void http_engine::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        // The message dies with the handle's removal: copy what is needed first.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        if (auto t = take_active(raw))
            finish(*t, code);
    }
}

std::shared_ptr<transfer> http_engine::take_active(const transfer* t) {
    auto it = std::ranges::find_if(m_active, [t](const auto& p) { return p.get() == t; });
    if (it == m_active.end())
        return nullptr;
    auto owned = std::move(*it);
    m_active.erase(it);
    return owned;
}

void http_engine::start_transfer(const std::shared_ptr<transfer>& t) {
    t->easy = curl_easy_init();
    if (!t->easy) {
        complete_head(*t, std::unexpected(http_error{http_error_kind::unreachable,
                                                     "libcurl could not create a handle", 0}));
        return;
    }
    CURL* e = t->easy;
    const http_request& r = t->request;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, t.get());
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Through a proxy the CONNECT answer would otherwise reach the header callback as a head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, t.get());
    if (!m_settings.user_agent.empty())
        set(CURLOPT_USERAGENT, m_settings.user_agent.c_str());
    if (m_settings.connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout->count()));
    if (auto limit = r.timeout ? r.timeout : m_settings.timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (m_settings.follow_redirects) {
        t->follows_redirects = true;
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, static_cast<long>(*m_settings.follow_redirects));
    }
    if (r.method == http_method::post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        set(CURLOPT_POSTFIELDS, r.body.data());
    }
    for (const auto* list : {&m_settings.headers, &r.headers}) {
        for (const auto& h : *list) {
            auto* appended = curl_slist_append(t->header_list, curl_header_line(h).c_str());
            if (!appended) {
                code = CURLE_OUT_OF_MEMORY;
                break;
            }
            t->header_list = appended;
        }
    }
    set(CURLOPT_HTTPHEADER, t->header_list);

    if (code == CURLE_OK && curl_multi_add_handle(m_multi, e) != CURLM_OK)
        code = CURLE_FAILED_INIT;
    if (code != CURLE_OK) {
        complete_head(*t, std::unexpected(curl_failure(*t, code)));
        drop(*t);
        return;
    }
    t->in_multi = true;
    m_active.push_back(t);
}

void http_engine::resume_body(const std::shared_ptr<transfer>& t, std::optional<std::uint64_t> cap,
                              std::optional<body_sink> sink, body_done done) {
    t->on_body = std::move(done);
    t->sink = std::move(sink);
    if (t->finished) {
        complete_body(*t);
        return;
    }
    auto refuse = [&](http_error error) {
        (void)take_active(t.get());
        drop(*t);
        t->finished = true;
        t->failure = std::move(error);
        complete_body(*t);
    };
    if (cap && t->length && *t->length > *cap) {
        refuse({http_error_kind::too_large,
                "the answer announces a body of " + std::to_string(*t->length) +
                    " bytes, more than " + std::to_string(*cap),
                t->status});
        return;
    }
    if (t->length && !t->sink) {
        try {
            t->body.reserve(*t->length);
        } catch (const std::exception&) {
            refuse({http_error_kind::too_large,
                    "no memory for the announced body of " + std::to_string(*t->length) + " bytes",
                    t->status});
            return;
        }
    }
    t->cap = cap;
    t->reading = true;
    // Unpausing hands libcurl's held-back data to on_body before it returns.
    if (CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT); code != CURLE_OK) {
        (void)take_active(t.get());
        finish(*t, code);
    }
}

void http_engine::finish(transfer& t, CURLcode code) {
    if (!t.head_sent && code == CURLE_OK)
        declare_head(t); // an answer without a body
    if (!t.head_sent) {
        complete_head(t, std::unexpected(curl_failure(t, code)));
        drop(t);
        return;
    }
    t.finished = true;
    if (code != CURLE_OK || t.refusal)
        t.failure = curl_failure(t, code);
    drop(t);
    complete_body(t);
}

void http_engine::drop(transfer& t) {
    if (t.easy) {
        if (t.in_multi)
            curl_multi_remove_handle(m_multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        t.in_multi = false;
    }
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
}

void http_engine::cancel_all() {
    for (auto& t : std::exchange(m_active, {}))
        cancel(*t);
}

void http_engine::cancel(transfer& t) {
    drop(t);
    t.finished = true;
    complete_head(t, std::unexpected(cancelled_error(0)));
    t.failure = cancelled_error(t.status);
    complete_body(t);
}

} // namespace desk::net::detail
