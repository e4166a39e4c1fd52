#include "desk/core/app.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/core_plugins.hpp"
#include "desk/core/detail/path_commands.hpp"
#include "desk/core/detail/resource_plugins.hpp"
#include "desk/core/detail/webview_commands.hpp"
#include "desk/core/detail/window_commands.hpp"

#include <algorithm>

namespace desk {
namespace detail {
namespace {

bool is_valid_label(std::string_view label) {
    return is_valid_event_name(label); // the same alphabet
}

// Delivers the outcome through the backend's reply on the main thread.
answer::sender make_sender(std::shared_ptr<backend::platform> platform,
                           std::unique_ptr<backend::reply> reply) {
    return
        [platform = std::move(platform), reply = std::move(reply)](call_outcome outcome) mutable {
            if (!reply)
                return;
            auto& loop = platform->main_loop();
            if (loop.on_main_thread()) {
                reply->send(std::move(outcome));
                return;
            }
            loop.post([reply = std::move(reply), outcome = std::move(outcome)]() mutable {
                reply->send(std::move(outcome));
            });
        };
}

std::optional<editing_command> editing_of(predefined_item item) {
    switch (item) {
    case predefined_item::undo:
        return editing_command::undo;
    case predefined_item::redo:
        return editing_command::redo;
    case predefined_item::cut:
        return editing_command::cut;
    case predefined_item::copy:
        return editing_command::copy;
    case predefined_item::paste:
        return editing_command::paste;
    case predefined_item::select_all:
        return editing_command::select_all;
    default:
        return std::nullopt;
    }
}

} // namespace

app_state::app_state(desk::context ctx, std::shared_ptr<backend::platform> p)
    : context(std::move(ctx))
    , platform(std::move(p)) {}

app_state::~app_state() {
    teardown();
}

bool app_state::post_main(std::move_only_function<void()> fn) {
    return loop().post([fn = std::move(fn)]() mutable { guarded("main-thread task", fn); });
}

result<void> app_state::run_on_main(std::move_only_function<void()> fn) {
    if (loop().on_main_thread()) {
        fn();
        return {};
    }
    if (!post_main(std::move(fn)))
        return fail(std::string(loop_ended_text));
    return {};
}

result<void> app_state::install_menu(const desk::menu& bar) {
    const auto& root = menu_entry_state::root_of(bar);
    auto installed = platform->install_menu(backend::shown_menu(
        root->snapshot(true), [this](predefined_item item) { return platform->has_item(item); }));
    if (!installed)
        return std::unexpected(installed.error());
    m_menu_bar = std::move(*installed);
    {
        std::lock_guard guard(m_menu_mutex);
        m_menu = bar;
    }
    std::vector<std::shared_ptr<menu_entry_state>> pending{root};
    while (!pending.empty()) {
        auto entry = std::move(pending.back());
        pending.pop_back();
        std::lock_guard guard(entry->mutex);
        entry->installed = true;
        entry->sink = std::static_pointer_cast<menu_sink>(shared_from_this());
        m_menu_entries[entry->key] = entry;
        pending.insert(pending.end(), entry->children.begin(), entry->children.end());
    }
    return {};
}

std::optional<desk::menu> app_state::installed_menu() const {
    std::lock_guard guard(m_menu_mutex);
    return m_menu;
}

result<void> app_state::entry_changed(std::shared_ptr<menu_entry_state> entry) {
    return run_on_main([self = shared_from_this(), entry = std::move(entry)] {
        // The entry's state at the time the main thread gets to it: later changes win.
        if (self->m_menu_bar && !self->ended())
            self->m_menu_bar->update_item(entry->snapshot(false));
    });
}

result<desk::window> app_state::create_window(window_builder&& builder) {
    auto core = std::make_shared<window_core>(std::move(builder), weak_from_this());
    if (!is_valid_label(core->label))
        return fail("invalid window label `" + core->label + "`");
    return on_main([self = shared_from_this(), core]() -> result<desk::window> {
        if (self->ended())
            return fail("the application has ended");
        if (self->find_window(core->label))
            return fail("a window labelled " + core->label + " already exists");
        auto parts = self->platform->create_window(core->options, *core, *core);
        if (!parts)
            return std::unexpected(parts.error());
        core->window = std::move(parts->window);
        core->webview = std::move(parts->webview);
        {
            std::lock_guard guard(self->m_windows_mutex);
            self->m_windows.emplace(core->label, core);
        }
        auto handle = core->window_handle();
        self->notify_plugins(handle, &plugin::did_create_window);
        return handle;
    });
}

std::shared_ptr<window_core> app_state::find_window(std::string_view label) const {
    std::lock_guard guard(m_windows_mutex);
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<window_core>> app_state::all_windows() const {
    std::lock_guard guard(m_windows_mutex);
    std::vector<std::shared_ptr<window_core>> out;
    for (const auto& [label, core] : m_windows)
        out.push_back(core);
    return out;
}

void app_state::request_close(const std::shared_ptr<window_core>& core) {
    if (core->closed)
        return;
    run_event request = close_requested_event{core->label};
    deliver(request);
    if (std::get<close_requested_event>(request).close_prevented() || core->closed)
        return;
    notify_plugins(core->window_handle(), &plugin::will_destroy_window);
    {
        std::lock_guard guard(m_windows_mutex);
        m_windows.erase(core->label);
    }
    events.clear_page(core->label);
    events.drop_held(core->label);
    resources.clear_page(core->label);
    menus_of_pages.forget_window(core->label);
    if (core->window)
        core->window->close();
    core->release();
    run_event destroyed = window_destroyed_event{core->label};
    deliver(destroyed);
    // The last window gone ends the application, as users expect of a windowed program.
    if (all_windows().empty())
        begin_exit(0);
}

void app_state::notify_plugins(const desk::window& window,
                               void (plugin::*hook)(app&, const desk::window&)) {
    auto a = handle();
    // By index: a plug-in may still be joining the list while the application is built.
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        auto* p = plugins[i].get();
        guarded("window hook of plug-in " + std::string(p->name()), [&] { (p->*hook)(a, window); });
    }
}

result<void> app_state::emit(std::optional<std::string> target, std::string_view name,
                             desk::json payload, bool to_native,
                             std::optional<std::string> holder) {
    if (!is_valid_event_name(name))
        return fail("invalid event name `" + std::string(name) + "`");
    if (ended())
        return fail("the application has ended");
    auto shared = std::make_shared<const event>(event{std::string(name), std::move(payload)});
    // Whether the holder's page listens is decided on the main thread, where pages start
    // loading (and lose their listeners) and where events reach them: an event cannot slip
    // between a page that was listening and its delivery. Queued before the native listeners
    // run, so that whatever they emit in answer reaches the pages after it.
    auto queued = run_on_main([self = shared_from_this(), target = std::move(target),
                               holder = std::move(holder), shared] {
        if (!holder || !self->events.hold_unless_heard(*holder, shared))
            self->deliver_to_pages(*shared, target);
    });
    if (to_native)
        events.notify_native(*shared);
    return queued;
}

void app_state::release_held(std::string_view webview) {
    if (!events.holds(webview))
        return;
    (void)run_on_main([self = shared_from_this(), webview = std::string(webview)] {
        for (const auto& held : self->events.take_heard(webview))
            self->deliver_to_pages(*held, std::nullopt);
    });
}

void app_state::deliver_to_pages(const event& e, const std::optional<std::string>& target) {
    for (const auto& [label, handlers] : events.page_targets(e.name, target)) {
        auto core = find_window(label);
        if (core && !core->closed && core->webview)
            core->webview->deliver_event(e.name, e.payload, handlers);
    }
}

void app_state::dispatch_call(window_core& source, backend::incoming_call incoming) {
    guarded("page call " + incoming.command, [&] {
        page_call call;
        call.command = incoming.command;
        call.args = std::move(incoming.args);
        call.window = source.label;
        call.webview = source.label;
        call.origin = std::move(incoming.origin);
        call.answer = answer(incoming.command, make_sender(platform, std::move(incoming.reply)));
        const auto& command = call.command;
        // Refusals come first: a refused page learns nothing about the command's arguments.
        auto malformed = [&] {
            if (call.args.is_object())
                return false;
            call.answer.reject("invalid args for command `" + command +
                               "`: the arguments must be a JSON object");
            return true;
        };
        auto a = handle();
        constexpr std::string_view prefix = "plugin:";
        if (command.starts_with(prefix)) {
            auto origin = call.from_app_origin() ? origin_context::local : origin_context::remote;
            auto grants =
                decide(context.permissions.commands, command, call.window, call.webview, origin);
            if (!grants) {
                call.answer.reject(not_allowed_text(command));
                return;
            }
            if (malformed())
                return;
            call.grants = std::move(*grants);
            std::string_view rest = std::string_view(command).substr(prefix.size());
            auto bar = rest.find('|');
            desk::plugin* target = nullptr;
            if (bar != std::string_view::npos)
                for (const auto& p : plugins)
                    if (p->name() == rest.substr(0, bar)) {
                        target = p.get();
                        break;
                    }
            bool handled = target && target->handle(a, rest.substr(bar + 1), call);
            if (!handled && call.answer.pending())
                call.answer.reject(not_found_text(command));
            return;
        }
        // The application's own commands answer the application's own pages only.
        if (!call.from_app_origin()) {
            call.answer.reject(not_allowed_text(command));
            return;
        }
        if (malformed())
            return;
        bool handled = on_command && on_command(a, call);
        if (!handled && call.answer.pending())
            call.answer.reject(not_found_text(command));
    });
}

void app_state::deliver(run_event& event) {
    if (!m_on_event)
        return;
    auto a = handle();
    guarded("run-event handler", [&] { m_on_event(a, event); });
}

void app_state::exit(int code) {
    if (loop().on_main_thread()) {
        begin_exit(code);
        return;
    }
    post_main([self = shared_from_this(), code] { self->begin_exit(code); });
}

void app_state::request_restart() {
    m_restart = true;
    exit(0);
}

void app_state::begin_exit(int code) {
    if (m_exiting.exchange(true))
        return;
    m_exit_code = code;
    run_event requested = exit_requested_event{code};
    deliver(requested);
    loop().quit();
}

void app_state::request_process_exit(int status) {
    if (building) {
        process_exit = status;
        return;
    }
    exit(status);
}

int app_state::run(run_event_handler on_event) {
    if (!loop().on_main_thread())
        fatal("the application must run on the thread that built it");
    m_on_event = std::move(on_event);
    loop().run([this] {
        auto a = handle();
        if (on_setup) {
            auto hook = std::move(on_setup);
            result<void> done = fail("the setup hook threw an exception");
            guarded("setup hook", [&] { done = hook(a); });
            if (!done)
                fatal("application setup failed: " + done.error().message);
        }
        run_event ready = ready_event{};
        deliver(ready);
    });
    run_event ended = exit_event{m_exit_code};
    deliver(ended);
    // Windows left open go with the teardown; plug-ins still get to see them first.
    for (const auto& core : all_windows())
        if (!core->closed)
            notify_plugins(core->window_handle(), &plugin::will_destroy_window);
    teardown();
    if (m_restart) {
        if (auto restarted = loop().restart(); !restarted)
            report("restart failed: " + restarted.error().message);
    }
    return m_exit_code;
}

void app_state::teardown() {
    if (m_ended.exchange(true))
        return;
    desk::runtime* pool = nullptr;
    {
        std::lock_guard guard(m_runtime_mutex);
        if (runtime && runtime->running_in_this_thread()) {
            // The last handle went away inside one of the application's own tasks: the
            // io_context cannot be destroyed under the running task, so it is abandoned.
            report("application destroyed inside its own task; its runtime is abandoned");
            (void)runtime.release();
        }
        pool = runtime.get();
    }
    // Joined without the lock: a task that calls spawn() meanwhile must not wait for it (ended()
    // already makes spawn() drop its task).
    if (pool)
        pool->stop();
    std::map<std::string, std::shared_ptr<window_core>, std::less<>> windows;
    {
        std::lock_guard guard(m_windows_mutex);
        windows.swap(m_windows);
    }
    for (auto& [label, core] : windows)
        core->release();
    windows.clear();
    resources.clear();
    menus_of_pages.clear();
    m_menu_entries.clear();
    m_menu_bar.reset();
    {
        std::lock_guard guard(m_menu_mutex);
        m_menu.reset();
    }
    events.clear();
    on_command = nullptr;
    on_menu_event = nullptr;
    on_setup = nullptr;
    m_on_event = nullptr;
    // Plug-ins and state go before the tasks: their destructors may close channels whose
    // waiters then sit in the stopped io_context, which the runtime destroys last.
    while (!plugins.empty())
        plugins.pop_back();
    states.clear();
    std::unique_ptr<desk::runtime> last;
    {
        std::lock_guard guard(m_runtime_mutex);
        last = std::move(runtime);
    }
    last.reset();
}

void app_state::spawn(asio::awaitable<void> task) {
    std::lock_guard guard(m_runtime_mutex);
    if (runtime && !ended())
        runtime->spawn(std::move(task));
}

asio::any_io_executor app_state::executor() {
    std::lock_guard guard(m_runtime_mutex);
    return runtime ? runtime->executor() : asio::any_io_executor{};
}

void app_state::did_request_reopen() {
    guarded("reopen", [&] {
        bool visible = std::ranges::any_of(all_windows(), [](const auto& core) {
            auto state = core->window ? core->window->state() : fail("closed");
            return state && state->visible;
        });
        run_event reopen = reopen_event{visible};
        deliver(reopen);
    });
}

void app_state::did_request_exit() {
    guarded("exit request", [&] { begin_exit(0); });
}

void app_state::did_activate_menu_item(std::uint64_t key, std::string_view window_label) {
    guarded("menu item", [&] {
        auto found = m_menu_entries.find(key);
        if (found == m_menu_entries.end()) {
            did_activate_page_menu_item(key, window_label);
            return;
        }
        auto entry = found->second;
        switch (entry->type) {
        case menu_entry_state::kind::submenu:
            return;
        case menu_entry_state::kind::predefined:
            run_predefined(entry->predefined, window_label);
            return;
        case menu_entry_state::kind::check:
            // A chosen check item flips its mark before the application hears of it.
            (void)entry->change([&] { entry->checked = !entry->checked; });
            break;
        case menu_entry_state::kind::item:
            break;
        }
        if (on_menu_event) {
            auto a = handle();
            on_menu_event(a, menu_event{entry->id});
        }
    });
}

void app_state::run_predefined(predefined_item item, std::string_view window_label) {
    if (item == predefined_item::quit) {
        begin_exit(0);
        return;
    }
    auto core = find_window(window_label);
    if (!core || core->closed || !core->window)
        return;
    if (auto command = editing_of(item)) {
        (void)core->webview->execute_editing_command(*command);
        return;
    }
    auto state = core->window->state();
    switch (item) {
    case predefined_item::close_window:
        request_close(core);
        break;
    case predefined_item::minimize:
        (void)core->window->set_minimized(true);
        break;
    case predefined_item::maximize:
        if (state)
            (void)core->window->set_maximized(!state->maximized);
        break;
    case predefined_item::fullscreen:
        if (state)
            (void)core->window->set_fullscreen(!state->fullscreen);
        break;
    case predefined_item::hide:
        (void)core->window->set_visible(false);
        break;
    default:
        // About, Services, Hide Others, Show All: the platform's own, carried out by the backend.
        break;
    }
}

} // namespace detail

// app

const desk::context& app::context() const {
    return m_state->context;
}

state_registry& app::states() const {
    return m_state->states;
}

std::span<const std::unique_ptr<desk::plugin>> app::plugins() const {
    return m_state->plugins;
}

std::optional<window> app::get_window(std::string_view label) const {
    auto core = m_state->find_window(label);
    if (!core)
        return std::nullopt;
    return core->window_handle();
}

std::vector<window> app::windows() const {
    std::vector<window> out;
    for (const auto& core : m_state->all_windows())
        out.push_back(core->window_handle());
    return out;
}

std::optional<desk::menu> app::menu() const {
    return m_state->installed_menu();
}

const launch_info& app::launch() const {
    return m_state->platform->launch();
}

std::vector<std::string> app::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : m_state->plugins)
        names.emplace_back(p->name());
    return names;
}

std::vector<rectangle> app::monitors() const {
    if (m_state->ended())
        return {};
    auto found = m_state->on_main([state = m_state]() -> result<std::vector<rectangle>> {
        return state->platform->monitors();
    });
    return found ? std::move(*found) : std::vector<rectangle>{};
}

result<void> app::open_url(std::string url) const {
    if (url.empty())
        return fail("cannot open an empty URL");
    if (m_state->ended())
        return fail("the application has ended");
    return m_state->on_main(
        [state = m_state, url = std::move(url)] { return state->platform->open_url(url); });
}

result<void> app::reveal_path(std::filesystem::path path) const {
    if (!path.is_absolute())
        return fail("cannot reveal " + path.string() + ": the path is not absolute");
    if (m_state->ended())
        return fail("the application has ended");
    return m_state->on_main(
        [state = m_state, path = std::move(path)] { return state->platform->reveal(path); });
}

std::filesystem::path app::downloads_dir() const {
    return m_state->platform->downloads_dir();
}

bool app::run_on_main_thread(std::move_only_function<void(app&)> task) const {
    if (m_state->ended())
        return false;
    // Weak: a task left queued on a loop that never runs must not keep the application alive.
    return m_state->post_main([weak = std::weak_ptr(m_state), task = std::move(task)]() mutable {
        if (auto state = weak.lock()) {
            auto a = state->handle();
            task(a);
        }
    });
}

result<void> app::emit(std::string_view event, desk::json payload) const {
    return m_state->emit(std::nullopt, event, std::move(payload), true);
}

result<void> app::emit_held(std::string_view holder, std::string_view event,
                            desk::json payload) const {
    return m_state->emit(std::nullopt, event, std::move(payload), true, std::string(holder));
}

result<void> app::emit_to(std::string_view target, std::string_view event,
                          desk::json payload) const {
    return m_state->emit(std::string(target), event, std::move(payload), true);
}

listener_id app::listen(std::string event, event_listener listener) const {
    return m_state->events.listen_native(std::move(event), std::move(listener));
}

void app::unlisten(listener_id id) const {
    m_state->events.unlisten_native(id);
}

void app::listen_page(std::string_view webview, std::string event, std::uint32_t handler) const {
    m_state->events.listen_page(webview, {event, handler, std::nullopt});
    m_state->release_held(webview);
}

void app::unlisten_page(std::string_view webview, std::string_view event,
                        std::uint32_t handler) const {
    m_state->events.unlisten_page(webview, event, handler);
}

asio::any_io_executor app::executor() const {
    return m_state->executor();
}

void app::spawn(asio::awaitable<void> task) const {
    m_state->spawn(std::move(task));
}

desk::clock& app::clock() const {
    return *m_state->clock;
}

bool app::on_main_thread() const {
    return m_state->loop().on_main_thread();
}

void app::exit(int code) const {
    m_state->exit(code);
}

void app::request_restart() const {
    m_state->request_restart();
}

void app::exit_process(int status) const {
    m_state->request_process_exit(status);
}

int app::run(run_event_handler on_event) {
    return m_state->run(std::move(on_event));
}

// builder

struct builder::parts {
    std::vector<std::unique_ptr<desk::plugin>> plugins;
    std::vector<std::move_only_function<void(app&)>> states;
    menu_builder menu;
    menu_event_hook on_menu_event;
    command_handler on_command;
    setup_hook on_setup;
    std::shared_ptr<desk::clock> clock;
    unsigned threads = 2;
};

builder::builder()
    : m_parts(std::make_unique<parts>()) {}
builder::builder(builder&&) noexcept = default;
builder& builder::operator=(builder&&) noexcept = default;
builder::~builder() = default;

builder& builder::plugin(std::unique_ptr<desk::plugin> plugin) {
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}

builder& builder::add_state(std::move_only_function<void(app&)> registration) {
    m_parts->states.push_back(std::move(registration));
    return *this;
}

builder& builder::menu(menu_builder hook) {
    m_parts->menu = std::move(hook);
    return *this;
}

builder& builder::on_menu_event(menu_event_hook hook) {
    m_parts->on_menu_event = std::move(hook);
    return *this;
}

builder& builder::invoke_handler(command_handler handler) {
    m_parts->on_command = std::move(handler);
    return *this;
}

builder& builder::setup(setup_hook hook) {
    m_parts->on_setup = std::move(hook);
    return *this;
}

builder& builder::clock(std::shared_ptr<desk::clock> clock) {
    m_parts->clock = std::move(clock);
    return *this;
}

builder& builder::runtime_threads(unsigned threads) {
    m_parts->threads = threads;
    return *this;
}

result<app> builder::build(desk::context ctx, std::shared_ptr<backend::platform> platform) {
    if (!platform)
        return fail("no platform backend to build the application on");
    if (!ctx.assets)
        return fail("the application context has no asset provider");
    // Lines on standard error name the program from here on.
    set_program_name(ctx.app_name());
    auto state = std::make_shared<detail::app_state>(std::move(ctx), std::move(platform));
    // Tasks and hooks may hold handles of the half-built application: a failed build must
    // break those cycles itself.
    struct teardown_on_failure {
        detail::app_state* state;
        ~teardown_on_failure() {
            if (state)
                state->teardown();
        }
    } guard{state.get()};
    state->building = true;
    app a(state);
    auto& p = *m_parts;

    // 1. Event loop and runtime.
    if (auto attached = state->platform->attach(state->context, *state); !attached)
        return std::unexpected(attached.error());
    state->clock = p.clock ? std::move(p.clock) : std::make_shared<real_clock>();
    state->runtime = std::make_unique<desk::runtime>(p.threads);
    state->on_command = std::move(p.on_command);
    state->on_menu_event = std::move(p.on_menu_event);
    state->on_setup = std::move(p.on_setup);

    // 2. The framework's core plug-ins, then the state the application handed to the builder.
    state->plugins.push_back(std::make_unique<detail::event_plugin>(*state));
    state->plugins.push_back(std::make_unique<detail::app_plugin>());
    // The window, webview and path groups.
    state->plugins.push_back(std::make_unique<detail::window_plugin>(*state));
    state->plugins.push_back(std::make_unique<detail::webview_plugin>(*state));
    state->plugins.push_back(std::make_unique<detail::path_plugin>(*state));
    // Objects pages make: images, menus, tray icons, and closing them.
    state->plugins.push_back(std::make_unique<detail::resources_plugin>(state->resources));
    state->plugins.push_back(std::make_unique<detail::image_plugin>(state->resources));
    state->plugins.push_back(std::make_unique<detail::menu_plugin>(*state));
    state->plugins.push_back(std::make_unique<detail::tray_plugin>(*state));
    for (auto& registration : p.states)
        registration(a);

    // 3. and 4. The menu, installed as the menu bar.
    if (p.menu) {
        auto bar = p.menu(a);
        if (!bar)
            return std::unexpected(bar.error());
        if (auto installed = state->install_menu(*bar); !installed)
            return std::unexpected(installed.error());
    }

    // 5. The framework's own set-up: the asset provider's hook.
    state->context.assets->setup(a);

    // 6. The application's plug-ins, initialised in registration order.
    for (auto& plugin : p.plugins) {
        auto* raw = plugin.get();
        state->plugins.push_back(std::move(plugin));
        if (auto initialized = raw->initialize(a); !initialized)
            return fail("plug-in " + std::string(raw->name()) +
                        " failed to initialise: " + initialized.error().message);
        if (state->process_exit) {
            int status = *state->process_exit;
            state->teardown();
            state->loop().exit_process(status);
            return fail("start-up ended: the process exits with status " + std::to_string(status));
        }
    }
    state->building = false;
    guard.state = nullptr;
    return a;
}

} // namespace desk
