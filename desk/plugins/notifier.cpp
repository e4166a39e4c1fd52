#include "desk/plugins/notifier.hpp"

#include "desk/util/crypto.hpp"
#include "desk/util/report.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <gio/gio.h>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace desk::plugins {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
// The action key servers invoke when the notification itself is clicked.
constexpr const char* default_action = "default";
// The label of that action: servers that list actions (rather than bind "default" to a click)
// show it.
constexpr const char* default_action_label = "Open";

// D-Bus strings must be UTF-8; text from outside may not be.
std::string valid_utf8(const std::string& text) {
    g_autofree gchar* valid = g_utf8_make_valid(text.c_str(), -1);
    return valid;
}

std::string message_of(GError* error) {
    if (error == nullptr)
        return "unknown error";
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

std::int32_t random_id() {
    std::int32_t id = 0;
    util::random_fill({reinterpret_cast<std::uint8_t*>(&id), sizeof id});
    return id;
}

} // namespace

class notifier::worker {
public:
    worker(notifier_options options, notifier_action_handler on_action)
        : m_options(std::move(options))
        , m_on_action(std::move(on_action))
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE)) {
        m_thread = std::thread([this] { run(); });
    }

    ~worker() {
        // An idle source, not g_main_loop_quit() from here: a quit that comes before the loop
        // has started running would be lost.
        post([this] { g_main_loop_quit(m_loop); });
        m_thread.join();
        g_main_loop_unref(m_loop);
        // Destroys the sources still attached, and with them any show() still queued.
        g_main_context_unref(m_context);
    }

    result<std::int32_t> show(const notification& note) {
        if (std::this_thread::get_id() == m_thread.get_id())
            return show_here(note);
        std::promise<result<std::int32_t>> answer;
        auto answered = answer.get_future();
        const bool queued = post([&] {
            try {
                answer.set_value(show_here(note));
            } catch (const std::exception& e) {
                answer.set_value(fail(std::string("cannot show the notification: ") + e.what()));
            }
        });
        if (!queued)
            return fail("the notifier has stopped");
        return answered.get();
    }

private:
    // A task for the notifier's thread; `ran` tells the poster whether it ran or was dropped.
    struct task {
        std::move_only_function<void()> fn;
        std::promise<bool> ran;
        bool settled = false;
    };

    // Any thread: runs `fn` on the notifier's thread and waits until it has run (true) or was
    // dropped because the thread stopped (false).
    bool post(std::move_only_function<void()> fn) {
        auto* t = new task{std::move(fn), {}};
        auto ran = t->ran.get_future();
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<task*>(data);
                t->fn();
                t->settled = true;
                t->ran.set_value(true);
                return G_SOURCE_REMOVE;
            },
            t,
            [](gpointer data) {
                auto* t = static_cast<task*>(data);
                if (!t->settled)
                    t->ran.set_value(false);
                delete t;
            });
        g_source_attach(source, m_context);
        g_source_unref(source);
        return ran.get();
    }

    // The notifier's thread.
    void run() {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        m_stopping = true;
        disconnect();
        // Delivers what the connection queued for this context before it closed, so that every
        // source it attached is finished here rather than leaked.
        while (g_main_context_pending(m_context))
            g_main_context_iteration(m_context, FALSE);
        g_main_context_pop_thread_default(m_context);
    }

    // The rest runs on the notifier's thread only.

    result<void> connect() {
        if (m_connection != nullptr && !g_dbus_connection_is_closed(m_connection))
            return {};
        disconnect();
        g_autoptr(GError) error = nullptr;
        std::string address = m_options.bus_address;
        if (address.empty()) {
            g_autofree gchar* session =
                g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (session == nullptr)
                return fail("no session bus: " + message_of(error));
            address = session;
        }
        // A private connection: the shared session-bus singleton would end the whole process
        // when the bus goes away, and could not be closed by us.
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_connection == nullptr)
            return fail("cannot connect to the session bus: " + message_of(error));
        // With a well-known sender, GDBus delivers only signals from that name's current owner.
        for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                m_connection, service, interface, member, object_path, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &worker::on_signal, this, nullptr));
        }
        return {};
    }

    void disconnect() {
        if (m_connection == nullptr)
            return;
        for (guint id : m_subscriptions)
            g_dbus_connection_signal_unsubscribe(m_connection, id);
        m_subscriptions.clear();
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        m_connection = nullptr;
        // Server ids belong to the server session that issued them.
        m_shown.clear();
        m_markup.reset();
    }

    result<GVariant*> call(const char* method, GVariant* parameters, const GVariantType* reply) {
        g_autoptr(GError) error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(
            m_connection, service, object_path, interface, method, parameters, reply,
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_options.call_timeout.count()), nullptr,
            &error);
        if (answer == nullptr)
            return fail("the notification service is not available: " + message_of(error));
        return answer;
    }

    // Whether the server reads markup in bodies; asked once per connection.
    result<bool> reads_markup() {
        if (m_markup)
            return *m_markup;
        auto answer = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
        if (!answer)
            return std::unexpected(answer.error());
        g_autoptr(GVariant) capabilities = *answer;
        g_autofree const gchar** names = nullptr;
        g_variant_get(capabilities, "(^a&s)", &names);
        bool markup = false;
        for (auto** name = names; name != nullptr && *name != nullptr; ++name)
            markup = markup || std::string_view(*name) == "body-markup";
        m_markup = markup;
        return markup;
    }

    result<std::int32_t> show_here(const notification& note) {
        if (m_stopping)
            return fail("the notifier has stopped");
        if (auto connected = connect(); !connected)
            return std::unexpected(connected.error());
        auto markup = reads_markup();
        if (!markup)
            return std::unexpected(markup.error());

        std::string body = valid_utf8(note.body);
        if (*markup) {
            g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", default_action);
        g_variant_builder_add(&actions, "s", default_action_label);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!m_options.desktop_entry.empty())
            g_variant_builder_add(
                &hints, "{sv}", "desktop-entry",
                g_variant_new_string(valid_utf8(m_options.desktop_entry).c_str()));
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", valid_utf8(m_options.app_name).c_str(), 0u, "",
                          valid_utf8(note.title).c_str(), body.c_str(), &actions, &hints, -1);

        auto answer = call("Notify", parameters, G_VARIANT_TYPE("(u)"));
        if (!answer)
            return std::unexpected(answer.error());
        g_autoptr(GVariant) reply = *answer;
        guint32 server_id = 0;
        g_variant_get(reply, "(u)", &server_id);
        const std::int32_t id = note.id ? *note.id : random_id();
        m_shown[server_id] = id;
        return id;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* member, GVariant* parameters, gpointer data) {
        static_cast<worker*>(data)->did_receive(member, parameters);
    }

    void did_receive(std::string_view member, GVariant* parameters) {
        if (member == "NotificationClosed" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 server_id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &server_id, &reason);
            m_shown.erase(server_id);
            return;
        }
        if (member != "ActionInvoked" || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        guint32 server_id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &server_id, &key);
        const auto shown = m_shown.find(server_id);
        if (shown == m_shown.end() || std::string_view(key) != default_action || !m_on_action)
            return;
        try {
            m_on_action(notifier_action{.id = "tap", .notification_id = shown->second});
        } catch (const std::exception& e) {
            report(std::string("notification action handler failed: ") + e.what());
        } catch (...) {
            report("notification action handler failed with an unknown exception");
        }
    }

    const notifier_options m_options;
    notifier_action_handler m_on_action;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;

    // The notifier's thread only.
    bool m_stopping = false;
    GDBusConnection* m_connection = nullptr;
    std::vector<guint> m_subscriptions;
    std::optional<bool> m_markup;
    // Server id -> application id, for notifications shown on the current connection.
    std::unordered_map<guint32, std::int32_t> m_shown;
};

notifier::notifier(notifier_options options, notifier_action_handler on_action)
    : m_worker(std::make_unique<worker>(std::move(options), std::move(on_action))) {}

notifier::notifier(notifier&&) noexcept = default;
notifier& notifier::operator=(notifier&&) noexcept = default;
notifier::~notifier() = default;

result<std::int32_t> notifier::show(const notification& note) {
    if (!m_worker)
        return fail("the notifier has been moved from");
    return m_worker->show(note);
}

} // namespace desk::plugins
