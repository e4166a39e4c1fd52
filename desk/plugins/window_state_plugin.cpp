/*
 * Connects window_state_store to the application's window hooks. initialize loads the store from
 * the default path for the configured identifier. did_create_window applies the restore plan,
 * did_change_window records the window's current state, and will_destroy_window records it once
 * more and then saves the file. Until initialize has succeeded, m_store is empty and every hook
 * returns at once.
 */
#include "desk/plugins/window_state_plugin.hpp"

#include "desk/core/app.hpp"

namespace desk::plugins {

window_state_plugin::window_state_plugin(window_state_flags flags, env_lookup env)
    : m_flags(flags)
    , m_env(std::move(env)) {}

result<void> window_state_plugin::initialize(app& a) {
    const std::string& identifier = a.context().config.identifier;
    auto file = window_state_store::default_path(identifier, m_env);
    if (!file)
        return std::unexpected(file.error());
    m_store = window_state_store::load(std::move(*file), temporary_mark(identifier), m_flags);
    return {};
}

// Both the window's state and its geometry must be available; the geometry supplies both size and
// position.
std::optional<window_state> current_state(const window& w) {
    auto state = w.state();
    auto geometry = w.geometry();
    if (!state || !geometry)
        return std::nullopt;
    return window_state{
        .size = window_size{geometry->width, geometry->height},
        .position = window_position{geometry->x, geometry->y},
        .maximized = state->maximized,
        .visible = state->visible,
        .decorated = state->decorated,
        .fullscreen = state->fullscreen,
    };
}

void window_state_plugin::did_create_window(app& a, const window& w) {
    if (!m_store)
        return;
    const auto& options = w.options();
    auto monitors = a.monitors();
    // With no minimum size option the minimum is 0x0, so no saved size is dropped for being too
    // small.
    restore_limits limits{
        .minimum = options.min_size ? window_size{static_cast<int>(options.min_size->first),
                                                  static_cast<int>(options.min_size->second)}
                                    : window_size{},
        .initial = {static_cast<int>(options.width), static_cast<int>(options.height)},
        .monitors = monitors,
    };
    auto plan = m_store->restore(w.label(), limits);
    if (!plan)
        return;
    // Each part on its own: one the toolkit refuses leaves the others in place.
    if (plan->decorated)
        (void)w.set_decorated(*plan->decorated);
    if (plan->size)
        (void)w.set_size(static_cast<std::uint32_t>(plan->size->width),
                         static_cast<std::uint32_t>(plan->size->height));
    if (plan->position)
        (void)w.set_position(plan->position->x, plan->position->y);
    // Only a true value triggers a call, so a saved false for maximized, fullscreen or visible
    // leaves the new window as it was created.
    if (plan->maximized.value_or(false))
        (void)w.set_maximized(true);
    if (plan->fullscreen.value_or(false))
        (void)w.set_fullscreen(true);
    if (plan->visible.value_or(false))
        (void)w.show();
}

void window_state_plugin::did_change_window(app&, const window& w) {
    if (!m_store)
        return;
    if (auto current = current_state(w))
        m_store->record(w.label(), *current);
}

void window_state_plugin::will_destroy_window(app& a, const window& w) {
    if (!m_store)
        return;
    // The window's final state is recorded first, so the save includes it. A failed save is
    // reported, not returned, and the window still closes.
    did_change_window(a, w);
    if (auto saved = m_store->save(); !saved)
        report("window state not saved: " + saved.error().message);
}

} // namespace desk::plugins
