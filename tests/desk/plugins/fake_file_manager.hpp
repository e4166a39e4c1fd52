#pragma once

// A stand-in file manager (org.freedesktop.FileManager1) on a session bus, served from a thread
// of its own, for the tests of revealing files.

#include "bus_service.hpp"

#include <chrono>
#include <condition_variable>
#include <gio/gio.h>
#include <mutex>
#include <string>
#include <vector>

namespace desk::plugins::testing {

// Owns org.freedesktop.FileManager1 on the bus at `address` and records the URIs of every
// ShowItems call. It answers each call as `answer` says: at once, with an error, or never (a
// file manager that hangs: the calls are held until the stand-in goes, and the bus then tells
// their callers that it left).
class fake_file_manager {
public:
    enum class answer { shown, error, never };

    fake_file_manager(const std::string& address, answer how)
        : m_answer(how)
        , m_service(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    introspection, &fake_file_manager::on_call, this) {}
    fake_file_manager(const fake_file_manager&) = delete;
    fake_file_manager& operator=(const fake_file_manager&) = delete;
    ~fake_file_manager() {
        m_service.stop();
        for (auto* invocation : m_held)
            g_object_unref(invocation);
    }

    // The URIs of each ShowItems call received so far, one list per call.
    [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }
    // The calls received so far, once there are `count` of them (or after a minute).
    [[nodiscard]] std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) const {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::minutes(1), [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    static constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<fake_file_manager*>(data);
        std::vector<std::string> uris;
        GVariantIter* items = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &items, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(items, "&s", &uri))
            uris.emplace_back(uri);
        g_variant_iter_free(items);
        {
            std::lock_guard guard(self->m_mutex);
            self->m_calls.push_back(std::move(uris));
            self->m_changed.notify_all();
            if (self->m_answer == answer::never) {
                self->m_held.push_back(invocation); // the held reference is the call's own
                return;
            }
        }
        if (self->m_answer == answer::error)
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "the stand-in shows nothing");
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    const answer m_answer;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::vector<std::string>> m_calls;
    std::vector<GDBusMethodInvocation*> m_held;
    // Last: its thread, which calls on_call, starts once everything above is there.
    bus_service m_service;
};

} // namespace desk::plugins::testing
