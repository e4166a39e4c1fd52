#pragma once

#include <functional>
#include <httplib.h>
#include <string>
#include <thread>

namespace desk::gtk::testing {

// A loopback HTTP server on a free port; routes are added before start().
class http_site {
public:
    httplib::Server& server() { return m_server; }

    void page(const std::string& path, std::string body) {
        m_server.Get(
            path, [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
                response.set_content(body, "text/html; charset=utf-8");
            });
    }

    void start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    ~http_site() {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    [[nodiscard]] std::string origin() const {
        return "http://127.0.0.1:" + std::to_string(m_port);
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace desk::gtk::testing
