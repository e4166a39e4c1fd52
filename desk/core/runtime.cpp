#include "desk/core/runtime.hpp"

#include "desk/core/fatal.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <string>

namespace desk {

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            report(std::string("task failed: ") + e.what());
        } catch (...) {
            report("task failed with an unknown exception");
        }
    });
}

runtime::runtime(unsigned threads)
    : m_work(asio::make_work_guard(m_context)) {
    if (threads == 0)
        threads = 1;
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { m_context.run(); });
}

runtime::~runtime() {
    stop();
}

asio::any_io_executor runtime::executor() {
    return m_context.get_executor();
}

void runtime::spawn(asio::awaitable<void> task) {
    desk::spawn(executor(), std::move(task));
}

bool runtime::running_in_this_thread() const {
    return m_context.get_executor().running_in_this_thread();
}

void runtime::stop() {
    m_work.reset();
    m_context.stop();
    for (auto& thread : m_threads) {
        if (!thread.joinable())
            continue;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    m_threads.clear();
}

} // namespace desk
