#pragma once

#include "desk/core/app.hpp"
#include "desk/core/notification.hpp"
#include "desk/headless/platform.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace desk::headless {

// Runs an application on the headless platform on a main thread of its own, so that a test
// drives it from outside the loop as a toolkit and a user would.
class harness {
public:
    harness();
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;
    // Ends a running application and waits for its loop.
    ~harness();

    [[nodiscard]] headless::platform& platform() { return *m_platform; }

    // Builds the application on the main thread and runs its loop there. Returns once the ready
    // event has been handled (the setup hook has run), or with the build's error, or with an
    // error when the loop ended before it was ready.
    [[nodiscard]] result<app> start(builder b, context ctx, run_event_handler on_event = {});

    // Waits for the loop to end by itself: its exit code, or none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Asks the application to exit with 0 and waits for the loop to end.
    std::optional<int> stop();

    // The notification plug-in reports an action (it must be registered).
    void deliver_notification_action(const notification_action& action);
    // The notification plug-in reports that the desktop closed notification `id`.
    void deliver_notification_closed(std::int32_t id);

private:
    std::shared_ptr<headless::platform> m_platform;
    std::optional<app> m_app;
    std::thread m_main;
    std::shared_future<int> m_exit;
};

} // namespace desk::headless
