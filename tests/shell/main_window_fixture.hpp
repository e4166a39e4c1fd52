#pragma once

// The shell's window "main" on the headless platform: the application has the opener plug-in,
// the sign-in state (an in-memory keyring), an empty Downloads and the window that open_window
// makes with its hooks; every "quorin://open" event is recorded.

#include "auth_fixture.hpp"
#include "desk/headless/harness.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/bundle.hpp"
#include "shell/lib.hpp"
#include "shell/links.hpp"
#include "tests/desk/headless/fixture.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorin_shell_test {

class MainWindow : public ::testing::Test {
public:
    // A route handed to the page, and whether window "main" was forward when it was handed.
    struct route {
        std::string path;
        bool window_forward = false;
        friend bool operator==(const route&, const route&) = default;
        friend void PrintTo(const route& r, std::ostream* out) {
            *out << r.path << (r.window_forward ? " (window forward)" : " (window away)");
        }
    };

protected:
    void SetUp() override {
        prepare_shell();
        auto bundles = std::make_shared<quorin_shell::bundle::Bundles>();
        bundles->embedded = bundles->active = "1";
        desk::builder b;
        b.plugin(std::make_unique<desk::plugins::opener_plugin>())
            .manage(auth)
            .manage(quorin_shell::Downloads{})
            .setup([bundles](desk::app& a) { return quorin_shell::open_window(a, *bundles); });
        auto started = m_harness.start(std::move(b), desk_test::make_context());
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
        app->listen(std::string(quorin_shell::links::open_event), [this](const desk::event& e) {
            // The window's state at the moment of the event tells whether it came forward first.
            auto state = platform().window("main")->state;
            std::lock_guard guard(m_mutex);
            m_routes.push_back({e.payload.at("path").get<std::string>(),
                                state.visible && state.focused && !state.minimized});
        });
    }

    desk::headless::platform& platform() { return m_harness.platform(); }

    // Hides and minimises window "main", as a user would before a link arrives.
    void put_window_away() {
        auto window = app->get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->minimize());
        ASSERT_TRUE(window->hide());
    }

    [[nodiscard]] desk::backend::window_state window_state() {
        return platform().window("main")->state;
    }

    // The routes handed to the page so far, in order.
    [[nodiscard]] std::vector<route> routes() {
        std::lock_guard guard(m_mutex);
        return m_routes;
    }

    std::shared_ptr<memory_keyring> keyring = std::make_shared<memory_keyring>();
    std::shared_ptr<quorin_shell::auth::Auth> auth = quorin_shell::auth::Auth::create(keyring);
    std::optional<desk::app> app;

private:
    desk::headless::harness m_harness;
    std::mutex m_mutex;
    std::vector<route> m_routes;
};

} // namespace quorin_shell_test
