#pragma once

#include "desk/core/plugin.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desk {

// A desktop notification as the application describes it.
struct notification {
    // The application's id for the notification, reported back with its actions. None: the
    // service picks a random 32-bit number.
    std::optional<std::int32_t> id;
    std::string title;
    // Plain text.
    std::string body;
};

// The data of the notification an action refers to.
struct notification_data {
    std::int32_t id = 0;
};

// An action on a shown notification: "tap" is a click on the notification itself.
struct notification_action {
    std::string id;
    std::optional<notification_data> notification;
};

// What shows notifications for the plug-in: the desktop's notification service in the program
// (desk::plugins::notifications() attaches it), a recording stand-in in tests.
class notification_service {
public:
    virtual ~notification_service() = default;
    // Any thread, several at once. Returns the notification's id: the given one, or the one
    // the service picked. Fails with a readable text when the notification cannot be shown.
    [[nodiscard]] virtual result<std::int32_t> show(const notification& note) = 0;
};

// The notification plug-in ("notification"): shows notifications through its service and hands
// the actions the service reports to the application's listener.
class notification_plugin : public plugin {
public:
    using action_listener = std::function<void(const notification_action&)>;

    notification_plugin() = default;
    explicit notification_plugin(std::shared_ptr<notification_service> service);

    [[nodiscard]] std::string_view name() const override { return "notification"; }

    // The page's permission queries: "is_permission_granted" (true), "request_permission" and
    // "permission_state" ("granted").
    bool handle(app&, std::string_view command, page_call& call) override;

    // Registers the application's action listener, replacing an earlier one.
    [[nodiscard]] result<void> on_action(action_listener listener);

    // Any thread: hands an action to the listener, on the calling thread. Without a listener the
    // action is dropped.
    void report_action(const notification_action& action) const;

    // Any thread: shows `note` through the service and returns its id. Fails with the service's
    // text, or when the plug-in has no service.
    [[nodiscard]] result<std::int32_t> show(const notification& note) const;

    // Notifications need no grant from the user here: they are always allowed.
    [[nodiscard]] static bool is_permission_granted() { return true; }
    [[nodiscard]] static std::string_view permission_state() { return "granted"; }

    // The service in use; when there is none yet, `make` provides it first. Any thread.
    std::shared_ptr<notification_service>
    use_service(const std::function<std::shared_ptr<notification_service>()>& make);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const action_listener> m_listener;
    // Last, so that it goes first: a service that reports actions from a thread of its own stops
    // it while the listener is still there.
    std::shared_ptr<notification_service> m_service;
};

// The updater plug-in ("updater"). The update engine and the builder for the application
// (desk::plugins::updater_builder_for) read its options; the feed endpoints and the signing key
// come from the "updater" settings of the application's configuration.
class updater_plugin : public plugin {
public:
    struct options {
        // The program file that an installed update replaces. Empty: this program
        // (desk::program_path()).
        std::filesystem::path program{};
        // Lets feeds and downloads use plain http. For tests against local servers only; the
        // application never sets it.
        bool allow_insecure_transport = false;
    };

    updater_plugin() = default;
    explicit updater_plugin(options settings)
        : m_options(std::move(settings)) {}

    [[nodiscard]] std::string_view name() const override { return "updater"; }

    [[nodiscard]] const options& settings() const { return m_options; }
    // The program file updates replace: the option, else this program's path read at start.
    [[nodiscard]] const std::filesystem::path& program() const;

private:
    options m_options;
};

} // namespace desk
