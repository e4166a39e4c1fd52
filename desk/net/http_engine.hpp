#pragma once

// The I/O thread behind http_client: one libcurl multi handle driven by one thread of its own.
// Callers hand it requests and completions; it knows nothing of Asio. Completions run on the
// I/O thread and must only hand their result on (post it to an executor), never block or call
// back into the engine.

#include "desk/net/http_client.hpp"

#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace desk::net::detail {

// The error of a request cut short by the client's destruction.
[[nodiscard]] http_error cancelled_error(std::uint16_t status);

using head_done = std::move_only_function<void(http_result<http_head>)>;
using body_done = std::move_only_function<void(http_result<std::string>)>;

class http_engine {
public:
    // Checks the settings and starts the I/O thread.
    [[nodiscard]] static result<std::shared_ptr<http_engine>> start(http_settings settings);

    http_engine(const http_engine&) = delete;
    http_engine& operator=(const http_engine&) = delete;
    ~http_engine();

    // A transfer for the request, not started yet; it names the request in the calls below.
    [[nodiscard]] static std::shared_ptr<transfer> prepare(http_request request);
    // Starts the transfer. `done` gets the head once it has arrived, or the failure.
    void send(const std::shared_ptr<transfer>& t, head_done done);
    // Resumes the transfer paused after its head and collects the body into `done`, or hands it
    // to `sink` piece by piece (`done` then gets an empty text).
    void read_body(std::shared_ptr<transfer> t, std::optional<std::uint64_t> cap,
                   std::optional<body_sink> sink, body_done done);
    // Drops the transfer whatever its state; a pending completion gets `cancelled`.
    void abandon(std::shared_ptr<transfer> t);

    // Cancels every request and ends the I/O thread; later calls complete at once with
    // `cancelled`. Any thread but the I/O thread; idempotent.
    void stop();

    // Public for make_shared only; use start().
    struct private_tag {};
    http_engine(private_tag, http_settings settings);

private:
    using command = std::move_only_function<void()>;

    // False when the engine is stopping: the command was not queued.
    bool submit(command c);
    void run();
    void drain_messages();
    void start_transfer(const std::shared_ptr<transfer>& t);
    void resume_body(const std::shared_ptr<transfer>& t, std::optional<std::uint64_t> cap,
                     std::optional<body_sink> sink, body_done done);
    void finish(transfer& t, CURLcode code);
    [[nodiscard]] std::shared_ptr<transfer> take_active(const transfer* t);
    void drop(transfer& t);
    void cancel(transfer& t);
    void cancel_all();

    const http_settings m_settings;
    // Used only by the I/O thread, except curl_multi_wakeup; cleaned up by the destructor so that
    // a wake-up from any thread always finds it alive.
    CURLM* m_multi = nullptr;

    std::mutex m_mutex;
    std::vector<command> m_commands; // guarded by m_mutex
    bool m_stopping = false;         // guarded by m_mutex

    // I/O thread only: transfers added to the multi handle.
    std::vector<std::shared_ptr<transfer>> m_active;
    std::thread m_thread;
};

} // namespace desk::net::detail
