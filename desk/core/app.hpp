#pragma once

#include "desk/core/backend.hpp"
#include "desk/core/bridge.hpp"
#include "desk/core/clock.hpp"
#include "desk/core/context.hpp"
#include "desk/core/event.hpp"
#include "desk/core/fatal.hpp"
#include "desk/core/menu.hpp"
#include "desk/core/plugin.hpp"
#include "desk/core/run_event.hpp"
#include "desk/core/state.hpp"
#include "desk/core/window.hpp"
#include "desk/util/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

namespace detail {
class app_state;
} // namespace detail

class app;

// The application's hooks. All run on the main thread.
using menu_builder = std::move_only_function<result<menu>(app&)>;
using menu_event_hook = std::move_only_function<void(app&, const menu_event&)>;
// Every page call that is not a framework or plug-in command ("plugin:..."), from the
// application's own pages only. Returns false for a command it does not know: the bridge then
// answers "Command {} not found" unless the handler has already taken the answer.
using command_handler = std::move_only_function<bool(app&, page_call&)>;
using setup_hook = std::move_only_function<result<void>(app&)>;
using run_event_handler = std::move_only_function<void(app&, run_event&)>;

// The framework's version, answered to the page's "plugin:app|desk_version".
inline constexpr std::string_view framework_version = "0.1.0";

// The handle of a running application: cheap to copy, usable from any thread. Every handle
// refers to the same application. After the loop has ended the handle stays valid but
// operations fail or find nothing.
class app {
public:
    [[nodiscard]] const desk::context& context() const;

    // State registry (see state_registry).
    template <class T>
    bool manage(T value) const {
        return states().manage(std::move(value));
    }
    template <class T>
    [[nodiscard]] T* try_state() const {
        return states().try_get<T>();
    }
    template <class T>
    [[nodiscard]] T& state() const {
        return states().get<T>();
    }

    // Registered plug-ins by type. A missing plug-in that the caller requires is a programming
    // error: the program stops with a message naming the type.
    template <class T>
    [[nodiscard]] T* try_plugin() const {
        for (const auto& p : plugins())
            if (auto* found = dynamic_cast<T*>(p.get()))
                return found;
        return nullptr;
    }
    template <class T>
    [[nodiscard]] T& plugin() const {
        if (auto* found = try_plugin<T>())
            return *found;
        fatal("plug-in " + type_name<T>() + " was requested but is not registered");
    }

    // Windows.
    [[nodiscard]] std::optional<window> get_window(std::string_view label) const;
    [[nodiscard]] std::vector<window> windows() const;
    // The installed menu bar, if any.
    [[nodiscard]] std::optional<desk::menu> menu() const;

    // How the program was started. Any thread.
    [[nodiscard]] const launch_info& launch() const;
    // The names of the registered plug-ins, the framework's own first, in initialisation order.
    [[nodiscard]] std::vector<std::string> plugin_names() const;

    // Platform services, carried out on the main thread (the caller waits when elsewhere; a
    // task on the main thread must not wait for a thread that calls these).
    [[nodiscard]] std::vector<rectangle> monitors() const;
    // Opens `url` with the user's default application for it.
    [[nodiscard]] result<void> open_url(std::string url) const;
    // Shows the file at the absolute `path` in the user's file manager; the file manager's
    // answer is not awaited.
    [[nodiscard]] result<void> reveal_path(std::filesystem::path path) const;
    // The user's Downloads folder (see backend::platform::downloads_dir). Any thread, without
    // waiting for the main thread.
    [[nodiscard]] std::filesystem::path downloads_dir() const;

    // Any thread: queues `task` for the main thread, after the tasks queued before it. Queued
    // before the loop runs, it runs once the loop has started (after the setup hook). False, and
    // the task is dropped unrun, once the loop has ended.
    bool run_on_main_thread(std::move_only_function<void(app&)> task) const;

    // Emits an event to every page listener of it and to the native listeners. Native listeners
    // run on the calling thread before this returns; pages get the event on the main thread.
    [[nodiscard]] result<void> emit(std::string_view event, desk::json payload) const;
    // The same, for page listeners in the window or web view labelled `target` (and listeners
    // that registered for that target); native listeners hear it too.
    [[nodiscard]] result<void> emit_to(std::string_view target, std::string_view event,
                                       desk::json payload) const;
    // The same as emit() for an event the page must not miss: while the page of web view
    // `holder` does not listen for it (its page has not loaded yet, or another is loading in its
    // place), the pages' part of the event is held; the events held for `holder` go to the pages
    // once each, in the order they were emitted, before any later one. Order spans event names:
    // the events held for `holder` leave in one line, from the front, as soon as a page of it
    // listens for the front one's name, and an event waits while an earlier held one still
    // waits. A page that listens for "a" first and "b" later thus gets a held "b" and the "a"
    // emitted after it in that order; a page that never listens for "b" gets nothing emitted
    // after a held "b". At most 1000 events or 4 MiB are held per holder: past that the oldest
    // are dropped, and one line on standard error says how many when the survivors reach a page
    // (or are dropped with the web view). Native listeners hear every event at once.
    [[nodiscard]] result<void> emit_held(std::string_view holder, std::string_view event,
                                         desk::json payload) const;
    // Native listeners run on whichever thread emits the event.
    listener_id listen(std::string event, event_listener listener) const;
    void unlisten(listener_id id) const;

    // Notification group: page listeners that a plug-in's own commands register for the calling
    // web view (its label), with the event group's lifetime: they go when the web view starts
    // loading another page or closes. Any thread.
    void listen_page(std::string_view webview, std::string event, std::uint32_t handler) const;
    void unlisten_page(std::string_view webview, std::string_view event,
                       std::uint32_t handler) const;

    // Asynchronous runtime. Once the application has ended, spawn() drops its task and
    // executor() is empty.
    [[nodiscard]] asio::any_io_executor executor() const;
    void spawn(asio::awaitable<void> task) const;
    [[nodiscard]] desk::clock& clock() const;

    [[nodiscard]] bool on_main_thread() const;

    // Ends the run loop in order (exit requested, loop ends, exit) with `code`. Any thread.
    void exit(int code) const;
    // Ends the run loop like exit(0); once it has ended the program executes itself again with
    // the same arguments. Any thread.
    void request_restart() const;
    // Ends the process with `status` without running the loop: for a plug-in that hands this
    // launch over to another instance during its initialisation (the build stops after that
    // plug-in). Outside the build it is exit(status).
    void exit_process(int status) const;

    // Runs the event loop on the main thread until the application exits, then tears it down
    // (tasks, windows, plug-ins and state go) and, when a restart was requested, executes the
    // program again. Returns the exit code. Call once.
    [[nodiscard]] int run(run_event_handler on_event);

private:
    friend class builder;
    friend class detail::app_state;
    friend class window_builder;
    explicit app(std::shared_ptr<detail::app_state> state)
        : m_state(std::move(state)) {}

    state_registry& states() const;
    std::span<const std::unique_ptr<desk::plugin>> plugins() const;

    std::shared_ptr<detail::app_state> m_state;
};

// Collects what the application consists of, then builds it.
class builder {
public:
    builder();
    builder(builder&&) noexcept;
    builder& operator=(builder&&) noexcept;
    ~builder();

    builder& plugin(std::unique_ptr<desk::plugin> plugin);
    // State registered while the application is built, before the menu builder runs.
    template <class T>
    builder& manage(T value) {
        return add_state(
            [value = std::move(value)](app& a) mutable { a.manage(std::move(value)); });
    }
    builder& menu(menu_builder hook);
    builder& on_menu_event(menu_event_hook hook);
    builder& invoke_handler(command_handler handler);
    builder& setup(setup_hook hook);
    // The clock of the application's tasks (default: a real clock).
    builder& clock(std::shared_ptr<desk::clock> clock);
    builder& runtime_threads(unsigned threads);

    // Builds the application on the calling thread, which becomes the main thread:
    // 1. the event loop (attached platform) and the runtime; 2. the framework's core plug-ins,
    // then the state given to the builder; 3. the menu builder; 4. the menu bar installed;
    // 5. the asset provider's setup (the framework registers no state of its own); 6. the
    // application's plug-ins initialised in order; 7. the application returned.
    // Fails with the first error; a plug-in that ends the process during step 6 makes the
    // build fail after the platform has ended the process (or recorded that it did).
    // The builder is consumed.
    [[nodiscard]] result<app> build(desk::context context,
                                    std::shared_ptr<backend::platform> platform);

private:
    builder& add_state(std::move_only_function<void(app&)> registration);
    struct parts;
    std::unique_ptr<parts> m_parts;
};

} // namespace desk
