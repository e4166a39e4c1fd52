#pragma once

// A headless application with the plug-ins the shell's menu and update checks use, their
// desktop-facing parts replaced: notifications are recorded, launch at login lives in the test's
// home folder, updates replace a program file of the test and may come over plain http from a
// loopback stand-in of the update service.

#include "desk/core/clock.hpp"
#include "desk/core/notification.hpp"
#include "desk/headless/harness.hpp"
#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "shell/app_update.hpp"
#include "shell/menu.hpp"
#include "shell/updates.hpp"
#include "tests/desk/headless/fixture.hpp"
#include "tests/desk/net/loopback.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/desk/util/minisign_tool.hpp"
#include "tests/shell/bundle_fixture.hpp"
#include "tools/stand-in-services/update_service.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace quorin_shell::testing {

using namespace std::chrono_literals;

// Shown notifications, recorded. Each is also written to standard error as "notification:
// {body}", so that a test capturing standard error reads notifications and diagnostic lines in
// the order in which they came.
class recording_notifications final : public desk::notification_service {
public:
    desk::result<std::int32_t> show(const desk::notification& note) override {
        desk::report_line("notification: " + note.body);
        m_shown.add(note);
        return note.id.value_or(0);
    }

    std::vector<desk::notification> shown() { return m_shown.values(); }

    // The bodies once `count` notifications have come, or when a minute has passed (a hang).
    std::vector<std::string> wait_for(std::size_t count) {
        std::vector<std::string> bodies;
        for (const auto& note : m_shown.wait_for(count))
            bodies.push_back(note.body);
        return bodies;
    }

private:
    desk::plugins::testing::arrivals<desk::notification> m_shown;
};

inline const std::string old_program = "#!/bin/sh\necho 'version 0.2.1'\n";
inline const std::string new_program = "#!/bin/sh\necho 'version 0.2.2'\n";

// A test of the shell's update checks or menu against a loopback stand-in of the update service.
class ShellApp : public BundleFolder {
protected:
    ShellApp() {
        std::ofstream(program(), std::ios::binary) << old_program;
        // Process-wide: a record left by an earlier test of this process would end every check.
        *app_update::INSTALLED.acquire() = std::nullopt;
    }

    struct options {
        bool menu = true;
        bool main_window = true;
        bool insecure_transport = true;
        std::shared_ptr<desk::clock> clock{};
    };

    // Starts the application: window "main" opened by the setup step, the shell's menu with its
    // event hook.
    desk::app start(options with) {
        auto context = desk_test::make_context();
        context.package.version = *desk::util::semver::parse("0.2.1");
        context.config.plugins.emplace(
            "updater",
            nlohmann::json{{"endpoints", {"https://updates.invalid/{{current_version}}"}},
                           {"pubkey", desk::util::testing::read_file(
                                          std::filesystem::path(KESTROW_SOURCE_DIR) /
                                          "tests/keys/updater.pub.b64")}});
        desk::builder b;
        b.plugin(std::make_unique<desk::notification_plugin>(notes))
            .plugin(std::make_unique<desk::plugins::opener_plugin>())
            .plugin(std::make_unique<desk::plugins::autostart_plugin>(
                desk::plugins::testing::fake_env({{"HOME", home.path().string()}}), program()))
            .plugin(std::make_unique<desk::updater_plugin>(desk::updater_plugin::options{
                .program = program(), .allow_insecure_transport = with.insecure_transport}));
        if (with.menu)
            b.menu([](desk::app& a) {
                 return menu::build(a, {});
             }).on_menu_event([this](desk::app& a, const desk::menu_event& e) {
                (void)menu::on_event(a, e, focus_main());
            });
        if (with.main_window)
            b.setup(desk_test::open_main());
        if (with.clock)
            b.clock(with.clock);
        auto started = h.start(std::move(b), std::move(context));
        if (!started)
            throw std::runtime_error(started.error().message);
        app = *started;
        return *started;
    }

    // The feed address of the stand-in, for the stable channel.
    std::string feed(std::string_view slug = "kestrow") const {
        return updates::app_endpoint(server.url(""), slug, "stable", "0123456789abcdef");
    }

    app_update::CheckSettings settings(std::string endpoint) const {
        return {.endpoint = [endpoint] { return endpoint; }};
    }

    // Offers new_program as `version`, signed with the test key; `extra` joins the description.
    void offer(const std::string& version, desk::util::json::ordered extra = {}) {
        auto release = stand_in::sign_release(bytes_of(new_program), version,
                                              desk::util::testing::updater_secret_key());
        ASSERT_TRUE(release) << release.error().message;
        if (!extra.is_null())
            release->extra = std::move(extra);
        service.set(stand_in::app_settings{.release = std::move(*release)});
    }

    std::filesystem::path program() const { return home.path() / "program"; }

    std::string program_text() const { return desk::util::testing::read_file(program()); }

    // Runs the menu event hook's work for `id` on the main thread and returns its result.
    bool choose(std::string id) {
        std::promise<bool> done;
        auto answer = done.get_future();
        app->run_on_main_thread(
            [&](desk::app& a) { done.set_value(menu::on_event(a, {id}, focus_main())); });
        return answer.get();
    }

    // Counts the menu's requests to bring window "main" forward.
    menu::FocusMain focus_main() {
        return [this](const desk::app&) { ++focused; };
    }

    std::atomic<int> focused = 0;
    std::shared_ptr<recording_notifications> notes = std::make_shared<recording_notifications>();
    stand_in::update_service service{{}};
    desk::net::loopback::http_server<> server{[this](httplib::Server& s) { service.install(s); }};
    desk::headless::harness h;
    std::optional<desk::app> app;
};

} // namespace quorin_shell::testing
