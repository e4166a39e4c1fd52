#pragma once

// A headless application wired as the program wires its page: the shell's command handler, the
// sign-in state over an in-memory keyring, the web-bundle state, the notification map, the menu,
// and window "main" with the notification-action listener. Notifications go to the headless
// notification center (which can fail them or hold their answers); launch at login lives in the
// test's home folder.

#include "desk/core/notification.hpp"
#include "desk/headless/harness.hpp"
#include "desk/headless/notifications.hpp"
#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/auth.hpp"
#include "shell/bundle.hpp"
#include "shell/lib.hpp"
#include "shell/links.hpp"
#include "shell/menu.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/shell/app_fixture.hpp"
#include "tests/shell/auth_fixture.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace quorin_shell::testing {

// Leaves `lock` poisoned, as a task that failed while holding it would.
template <class T>
void poison(desk::util::lock<T>& lock) {
    try {
        auto held = lock.acquire();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
}

class PageCommands : public BundleFolder {
protected:
    PageCommands() {
        bundles->embedded = "20260101-000000-aaaaaaaaaaaa";
        bundles->active = bundles->embedded;
    }

    // Starts the application. The application's own command names and handler are the
    // program's: none, and one that handles nothing.
    void start(desk::context context = desk_test::make_context()) {
        auth->load();
        desk::builder b;
        b.plugin(std::make_unique<desk::notification_plugin>(notifications))
            .plugin(std::make_unique<desk::plugins::opener_plugin>())
            .plugin(std::make_unique<desk::plugins::autostart_plugin>(
                desk::plugins::testing::fake_env({{"HOME", home.path().string()}}),
                home.path() / "program"));
        b.manage(auth).manage(bundles).manage(Notes{});
        b.menu([](desk::app& a) { return menu::build(a, {}); })
            .invoke_handler(handler({}, [](desk::app&, desk::page_call&) { return false; }))
            .setup([](desk::app& a) -> desk::result<void> {
                if (auto opened = desk_test::open_main()(a); !opened)
                    return opened;
                return a.plugin<desk::notification_plugin>().on_action(
                    [a](const desk::notification_action& action) { on_action(a, action); });
            });
        auto started = h.start(std::move(b), std::move(context));
        if (!started)
            throw std::runtime_error(started.error().message);
        app = *started;
        for (auto event : {links::open_event, notification_clicked_event})
            app->listen(std::string(event), [this](const desk::event& e) {
                events.add(e.name + " " + e.payload.dump());
            });
    }

    // A page call from window "main" of the application's own page, answered within the limit.
    std::optional<desk::call_outcome> call(std::string command,
                                           nlohmann::json args = nlohmann::json::object()) {
        return h.platform().call("main", std::move(command), std::move(args));
    }

    // The outcome as one line: "<resolved {json}>", or the error text.
    std::string outcome(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return desk_test::error_text(call(std::move(command), std::move(args)));
    }

    // The events heard so far, as "name payload", once the main thread has run what was queued.
    std::vector<std::string> heard() {
        EXPECT_TRUE(h.platform().flush());
        return events.get();
    }

    desk::backend::window_state main_state() {
        EXPECT_TRUE(h.platform().flush());
        auto window = h.platform().window("main");
        return window ? window->state : desk::backend::window_state{};
    }

    std::shared_ptr<quorin_shell_test::memory_keyring> keyring =
        std::make_shared<quorin_shell_test::memory_keyring>();
    std::shared_ptr<auth::Auth> auth = auth::Auth::create(keyring);
    std::shared_ptr<bundle::Bundles> bundles = std::make_shared<bundle::Bundles>();
    std::shared_ptr<desk::headless::notification_center> notifications =
        std::make_shared<desk::headless::notification_center>();
    desk_test::journal events;
    desk::headless::harness h;
    std::optional<desk::app> app;
};

} // namespace quorin_shell::testing
