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
constexpr std::string_view stopped_text = "the notifier has stopped";

// D-Bus strings must be UTF-8; text from outside may not be.
std::string valid_utf8(std::string_view text) {
    g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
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

// The app_icon of a Notify call: servers take an icon name of the theme or a file URI. Any other
// address (a page's own URL) cannot be loaded by the server and is left out.
std::string icon_of(std::string_view icon) {
    if (icon.starts_with('/')) {
        g_autofree gchar* uri = g_filename_to_uri(std::string(icon).c_str(), nullptr, nullptr);
        return uri ? valid_utf8(uri) : std::string();
    }
    if (icon.starts_with("file://"))
        return valid_utf8(icon);
    if (icon.find_first_of(":/") != std::string_view::npos)
        return {};
    return valid_utf8(icon);
}

// Runs a handler given by the notifier's user; what it throws goes no further.
template <class Fn, class... Args>
void call_user(Fn& fn, Args&&... args) noexcept {
    try {
        if (fn)
            fn(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        report(std::string("notification handler failed: ") + e.what());
    } catch (...) {
        report("notification handler failed with an unknown exception");
    }
}

} // namespace

class notifier::worker {
public:
    worker(notifier_options options, notifier_action_handler on_action,
           notifier_closed_handler on_closed)
        : m_options(std::move(options))
        , m_on_action(std::move(on_action))
        , m_on_closed(std::move(on_closed))
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE)) {
        m_thread = std::thread([this] { run(); });
    }

    ~worker() {
        // An idle source, not g_main_loop_quit() from here: a quit that comes before the loop
        // has started running would be lost.
        post([this](bool ran) {
            if (ran)
                g_main_loop_quit(m_loop);
        });
        m_thread.join();
        g_main_loop_unref(m_loop);
        // Destroys the sources still attached; the shows among them are answered as dropped.
        g_main_context_unref(m_context);
    }

    [[nodiscard]] bool on_own_thread() const {
        return std::this_thread::get_id() == m_thread.get_id();
    }

    void show(notification note, notifier_shown_handler done) {
        post([this, note = std::move(note), done = std::move(done)](bool ran) mutable {
            if (ran)
                start_show(std::move(note), std::move(done));
            else
                finish(done, fail(std::string(stopped_text)));
        });
    }

    void close(std::int32_t id) {
        post([this, id](bool ran) {
            if (ran)
                withdraw(id);
        });
    }

private:
    // Work for the notifier's thread: called once, with true when it runs there, with false when
    // it is dropped because the thread has stopped.
    using task = std::move_only_function<void(bool ran)>;
    // The answer of an asynchronous call, which the handler must not keep.
    using reply_handler = std::move_only_function<void(result<GVariant*>)>;

    struct waiting_show {
        notification note;
        notifier_shown_handler done;
    };

    // A notification shown on the current connection, by its server id.
    struct shown {
        std::int32_t id = 0;
        std::string tag;
        // The action keys it offers besides "default".
        std::vector<std::string> keys;
    };

    // Any thread; never waits.
    void post(task fn) {
        struct posted {
            task fn;
            bool settled = false;
        };
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<posted*>(data);
                p->settled = true;
                p->fn(true);
                return G_SOURCE_REMOVE;
            },
            new posted{std::move(fn)},
            [](gpointer data) {
                auto* p = static_cast<posted*>(data);
                if (!p->settled)
                    p->fn(false);
                delete p;
            });
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

    static void finish(notifier_shown_handler& done, result<std::int32_t> outcome) {
        call_user(done, std::move(outcome));
    }

    // The notifier's thread.
    void run() {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        m_stopping = true;
        disconnect();
        // Delivers what was queued for this context before the connection closed (the failed
        // answers of calls in flight among them), so that every source it attached is finished
        // here rather than leaked.
        while (g_main_context_pending(m_context))
            g_main_context_iteration(m_context, FALSE);
        fail_waiting(std::string(stopped_text));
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
        ++m_generation;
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
        // Server ids and capabilities belong to the server session that gave them; the shows
        // waiting for capabilities wait for those of the next connection.
        m_shown.clear();
        m_markup.reset();
        m_asking = false;
    }

    void call(const char* method, GVariant* parameters, const GVariantType* reply,
              reply_handler on_reply) {
        g_dbus_connection_call(
            m_connection, service, object_path, interface, method, parameters, reply,
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_options.call_timeout.count()), nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                std::unique_ptr<reply_handler> handler(static_cast<reply_handler*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(GVariant) answer =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &error);
                if (answer == nullptr)
                    (*handler)(
                        fail("the notification service is not available: " + message_of(error)));
                else
                    (*handler)(answer);
            },
            new reply_handler(std::move(on_reply)));
    }

    void start_show(notification note, notifier_shown_handler done) {
        if (m_stopping) {
            finish(done, fail(std::string(stopped_text)));
            return;
        }
        if (auto connected = connect(); !connected) {
            finish(done, std::unexpected(connected.error()));
            return;
        }
        if (m_markup) {
            send(std::move(note), std::move(done));
            return;
        }
        m_waiting.push_back({std::move(note), std::move(done)});
        if (!m_asking)
            ask_capabilities();
    }

    // Whether the server reads markup in bodies decides how bodies are written.
    void ask_capabilities() {
        m_asking = true;
        call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
             [this, generation = m_generation](result<GVariant*> answer) {
                 if (generation != m_generation)
                     return; // a closed connection's; its waiting shows wait for the next one
                 m_asking = false;
                 if (!answer) {
                     fail_waiting(answer.error().message);
                     return;
                 }
                 g_autofree const gchar** names = nullptr;
                 g_variant_get(*answer, "(^a&s)", &names);
                 bool markup = false;
                 for (auto** name = names; name != nullptr && *name != nullptr; ++name)
                     markup = markup || std::string_view(*name) == "body-markup";
                 m_markup = markup;
                 auto waiting = std::exchange(m_waiting, {});
                 for (auto& w : waiting)
                     send(std::move(w.note), std::move(w.done));
             });
    }

    void fail_waiting(const std::string& message) {
        auto waiting = std::exchange(m_waiting, {});
        for (auto& w : waiting)
            finish(w.done, fail(message));
    }

    void send(notification note, notifier_shown_handler done) {
        std::string body = valid_utf8(note.body);
        if (*m_markup) {
            g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
        }
        shown entry{note.id ? *note.id : random_id(), valid_utf8(note.tag), {}};
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", default_action);
        g_variant_builder_add(&actions, "s", default_action_label);
        for (const auto& button : note.buttons) {
            entry.keys.push_back(valid_utf8(button.id));
            g_variant_builder_add(&actions, "s", entry.keys.back().c_str());
            g_variant_builder_add(&actions, "s", valid_utf8(button.title).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!m_options.desktop_entry.empty())
            g_variant_builder_add(
                &hints, "{sv}", "desktop-entry",
                g_variant_new_string(valid_utf8(m_options.desktop_entry).c_str()));
        guint32 replaces = 0;
        if (!entry.tag.empty())
            for (const auto& [server_id, s] : m_shown)
                if (s.tag == entry.tag)
                    replaces = server_id;
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", valid_utf8(m_options.app_name).c_str(), replaces,
                          icon_of(note.icon).c_str(), valid_utf8(note.title).c_str(), body.c_str(),
                          &actions, &hints, -1);

        call("Notify", parameters, G_VARIANT_TYPE("(u)"),
             [this, generation = m_generation, entry = std::move(entry),
              done = std::move(done)](result<GVariant*> answer) mutable {
                 if (!answer) {
                     finish(done, std::unexpected(answer.error()));
                     return;
                 }
                 guint32 server_id = 0;
                 g_variant_get(*answer, "(u)", &server_id);
                 const auto id = entry.id;
                 if (generation == m_generation)
                     m_shown[server_id] = std::move(entry);
                 finish(done, id);
             });
    }

    void withdraw(std::int32_t id) {
        if (m_connection == nullptr || g_dbus_connection_is_closed(m_connection))
            return;
        for (const auto& [server_id, s] : m_shown)
            if (s.id == id)
                // The server answers with NotificationClosed, which reports the close.
                call("CloseNotification", g_variant_new("(u)", server_id), nullptr,
                     [](result<GVariant*>) {});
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
            const auto closed = m_shown.find(server_id);
            if (closed == m_shown.end())
                return;
            const auto id = closed->second.id;
            m_shown.erase(closed);
            call_user(m_on_closed, id);
            return;
        }
        if (member != "ActionInvoked" || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        guint32 server_id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &server_id, &key);
        const auto found = m_shown.find(server_id);
        if (found == m_shown.end())
            return;
        const auto& keys = found->second.keys;
        std::string action;
        if (std::string_view(key) == default_action)
            action = "tap";
        else if (std::ranges::find(keys, key) != keys.end())
            action = key;
        else
            return;
        call_user(m_on_action,
                  notifier_action{.id = std::move(action), .notification_id = found->second.id});
    }

    const notifier_options m_options;
    notifier_action_handler m_on_action;
    notifier_closed_handler m_on_closed;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;

    // The notifier's thread only.
    bool m_stopping = false;
    GDBusConnection* m_connection = nullptr;
    // Counts connections, so that answers of a closed connection are told from the current's.
    std::uint64_t m_generation = 0;
    std::vector<guint> m_subscriptions;
    std::optional<bool> m_markup;
    bool m_asking = false;
    // Shows waiting for the capabilities, in the order they came.
    std::vector<waiting_show> m_waiting;
    std::unordered_map<guint32, shown> m_shown;
};

notifier::notifier(notifier_options options, notifier_action_handler on_action,
                   notifier_closed_handler on_closed)
    : m_worker(std::make_unique<worker>(std::move(options), std::move(on_action),
                                        std::move(on_closed))) {}

notifier::notifier(notifier&&) noexcept = default;
notifier& notifier::operator=(notifier&&) noexcept = default;
notifier::~notifier() = default;

void notifier::show(const notification& note, notifier_shown_handler done) {
    if (!m_worker) {
        done(fail("the notifier has been moved from"));
        return;
    }
    m_worker->show(note, std::move(done));
}

result<std::int32_t> notifier::show(const notification& note) {
    if (!m_worker)
        return fail("the notifier has been moved from");
    if (m_worker->on_own_thread())
        return fail("cannot wait for a notification on the notifier's own thread");
    std::promise<result<std::int32_t>> outcome;
    auto answered = outcome.get_future();
    m_worker->show(note,
                   [&outcome](result<std::int32_t> shown) { outcome.set_value(std::move(shown)); });
    return answered.get();
}

void notifier::close(std::int32_t id) {
    if (m_worker)
        m_worker->close(id);
}

} // namespace desk::plugins
