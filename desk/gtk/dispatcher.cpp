#include "desk/gtk/dispatcher.hpp"

#include "desk/util/lock.hpp"
#include "desk/util/report.hpp"

#include <unordered_set>

namespace desk::gtk {

struct dispatcher::state {
    GMainContext* context;
    std::thread::id main_thread;
    struct queue {
        bool closed = false;
        // Sources attached and not yet dispatched; close() destroys them.
        std::unordered_set<GSource*> pending;
    };
    util::lock<queue> calls;

    ~state() { g_main_context_unref(context); }
};

dispatcher::dispatcher()
    : dispatcher(g_main_context_default()) {}

dispatcher::dispatcher(GMainContext* context)
    : m_state(std::make_shared<state>(g_main_context_ref(context), std::this_thread::get_id())) {}

bool dispatcher::on_main_thread() const {
    return std::this_thread::get_id() == m_state->main_thread;
}

bool dispatcher::post(std::move_only_function<void()> fn) const {
    struct call {
        std::shared_ptr<state> owner;
        std::move_only_function<void()> fn;
        GSource* source;
    };
    auto calls = m_state->calls.acquire();
    if (calls->closed)
        return false;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* c = new call{m_state, std::move(fn), source};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<call*>(data);
            c->owner->calls.acquire()->pending.erase(c->source);
            try {
                c->fn();
            } catch (const std::exception& e) {
                report(std::string("posted call failed: ") + e.what());
            } catch (...) {
                report("posted call failed with an unknown exception");
            }
            return G_SOURCE_REMOVE;
        },
        c, [](gpointer data) { delete static_cast<call*>(data); });
    calls->pending.insert(source);
    g_source_attach(source, m_state->context);
    g_source_unref(source);
    return true;
}

void dispatcher::close() const {
    std::unordered_set<GSource*> dropped;
    {
        auto calls = m_state->calls.acquire();
        calls->closed = true;
        dropped.swap(calls->pending);
    }
    // Destroying a source releases the context's reference; its destroy notify then deletes
    // the call, which fails any run() waiting on it.
    for (GSource* source : dropped)
        g_source_destroy(source);
}

} // namespace desk::gtk
