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
#include <vector>

namespace desk {

namespace detail {
class notification_book;
} // namespace detail

// A button of a notification, besides the click on the notification itself.
struct notification_button {
    // Reported as the action's id when the button is pressed.
    std::string id;
    std::string title;
};

// A desktop notification as the application describes it.
struct notification {
    // The application's id for the notification, reported back with its actions. None: the
    // service picks a random 32-bit number.
    std::optional<std::int32_t> id;
    std::string title;
    // Plain text.
    std::string body;
    // An icon name of the desktop's icon theme, an absolute file path or a file: URL; other
    // addresses cannot be shown and are left out. Empty: none.
    std::string icon{};
    // A notification still shown with the same tag is replaced by this one. Empty: none.
    std::string tag{};
    std::vector<notification_button> buttons{};
};

// The data of the notification an action refers to.
struct notification_data {
    std::int32_t id = 0;
};

// An action on a shown notification: "tap" is a click on the notification itself, any other id
// the id of the button pressed.
struct notification_action {
    std::string id;
    std::optional<notification_data> notification;
};

// What shows notifications for the plug-in: the desktop's notification service in the program
// (desk::plugins::notifications() attaches it), a recording stand-in in tests. A service reports
// actions and closes to the plug-in (report_action, report_closed).
class notification_service {
public:
    // The outcome of one show: the notification's id, or why it was not shown.
    using shown_handler = std::move_only_function<void(result<std::int32_t>)>;

    virtual ~notification_service() = default;
    // Any thread, several at once; the caller waits for the desktop's answer. Returns the
    // notification's id: the given one, or the one the service picked. Fails with a readable
    // text when the notification cannot be shown.
    [[nodiscard]] virtual result<std::int32_t> show(const notification& note) = 0;
    // Any thread: the same without waiting. `done` is called exactly once, on whichever thread
    // learns the outcome (this one, before returning, when it is known at once). Services that
    // wait for nobody keep this default.
    virtual void show_async(const notification& note, shown_handler done) { done(show(note)); }
    // Any thread: withdraws the notifications shown with the application id `id`, without
    // waiting; the service reports each close once the desktop confirms it. Ids of notifications
    // no longer shown are ignored.
    virtual void close(std::int32_t /*id*/) {}
};

// The notification plug-in ("notification"): shows notifications through its service, hands the
// actions the service reports to the application's listener and to the page's, and answers the
// page's notification commands (their wire format: notification_commands.cpp).
class notification_plugin : public plugin {
public:
    using action_listener = std::function<void(const notification_action&)>;
    using shown_handler = notification_service::shown_handler;

    notification_plugin();
    explicit notification_plugin(std::shared_ptr<notification_service> service);
    ~notification_plugin() override;

    [[nodiscard]] std::string_view name() const override { return "notification"; }

    // Main thread: the page's commands. None of them waits for the desktop.
    bool handle(app& a, std::string_view command, page_call& call) override;

    // Registers the application's action listener, replacing an earlier one.
    [[nodiscard]] result<void> on_action(action_listener listener);

    // Any thread: hands an action to the application's listener, on the calling thread (without
    // a listener it is dropped there), and to the page listeners of actions, on the main thread.
    void report_action(const notification_action& action) const;
    // Any thread: the notification `id` is no longer shown; the page listeners of closes hear of
    // it on the main thread.
    void report_closed(std::int32_t id) const;

    // Any thread: shows `note` through the service and returns its id, waiting for the desktop.
    // Fails with the service's text, or when the plug-in has no service.
    [[nodiscard]] result<std::int32_t> show(const notification& note) const;
    // Any thread: the same without waiting; `done` gets the outcome exactly once, on any thread.
    void show_async(const notification& note, shown_handler done) const;
    // The same, remembering the action type the page named for the notification.
    void show_async(const notification& note, std::string action_type, shown_handler done) const;
    // Any thread: withdraws the shown notification `id` (see notification_service::close).
    void close(std::int32_t id) const;

    // Notifications need no grant from the user here: they are always allowed.
    [[nodiscard]] static bool is_permission_granted() { return true; }
    [[nodiscard]] static std::string_view permission_state() { return "granted"; }

    // The plug-in's page script: in a document of the application's own origin it replaces the
    // page's standard Notification object with one that calls the plug-in's commands. For a
    // window's initialization scripts, after the page bridge's own script.
    [[nodiscard]] static std::string page_script();

    // The service in use; when there is none yet, `make` provides it first. Any thread.
    std::shared_ptr<notification_service>
    use_service(const std::function<std::shared_ptr<notification_service>()>& make);

private:
    [[nodiscard]] std::shared_ptr<notification_service> service() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<const action_listener> m_listener;
    // What the page's commands keep: shown notifications, action types, channels. Shared with
    // the service's callbacks, which may outlive the plug-in by a moment.
    std::shared_ptr<detail::notification_book> m_book;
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
