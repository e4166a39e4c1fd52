#include "desk/headless/harness.hpp"

namespace desk::headless {

harness::harness()
    : m_platform(std::make_shared<headless::platform>()) {}

harness::~harness() {
    if (m_app && m_exit.valid() &&
        m_exit.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        m_app->exit(0);
    if (m_main.joinable())
        m_main.join();
}

result<app> harness::start(builder b, context ctx, run_event_handler on_event) {
    if (m_main.joinable())
        return fail("the harness has already started an application");
    auto started = std::make_shared<std::promise<result<app>>>();
    auto exited = std::make_shared<std::promise<int>>();
    m_exit = exited->get_future().share();
    m_main = std::thread([this, b = std::move(b), ctx = std::move(ctx),
                          on_event = std::move(on_event), started, exited]() mutable {
        auto built = std::move(b).build(std::move(ctx), m_platform);
        if (!built) {
            started->set_value(std::unexpected(built.error()));
            exited->set_value(-1);
            return;
        }
        app a = *built;
        bool ready = false;
        int code = a.run([&](app& running, run_event& event) {
            if (on_event)
                on_event(running, event);
            if (!ready && std::holds_alternative<ready_event>(event)) {
                ready = true;
                started->set_value(running);
            }
        });
        if (!ready)
            started->set_value(fail("the loop ended before the application was ready"));
        exited->set_value(code);
    });
    auto outcome = started->get_future().get();
    if (outcome)
        m_app = *outcome;
    return outcome;
}

std::optional<int> harness::wait(std::chrono::milliseconds timeout) {
    if (!m_exit.valid() || m_exit.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    if (m_main.joinable())
        m_main.join();
    return m_exit.get();
}

std::optional<int> harness::stop() {
    if (m_app)
        m_app->exit(0);
    return wait();
}

void harness::deliver_notification_action(const notification_action& action) {
    if (m_app)
        m_app->plugin<notification_plugin>().report_action(action);
}

void harness::deliver_notification_closed(std::int32_t id) {
    if (m_app)
        m_app->plugin<notification_plugin>().report_closed(id);
}

} // namespace desk::headless
