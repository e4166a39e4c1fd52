#pragma once

#include "desk/core/app.hpp"
#include "desk/core/detail/event_hub.hpp"
#include "desk/core/detail/menu_state.hpp"
#include "desk/core/detail/page_menu.hpp"
#include "desk/core/detail/resources.hpp"
#include "desk/core/detail/window_core.hpp"
#include "desk/core/runtime.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace desk::detail {

inline constexpr std::string_view loop_ended_text = "the event loop has ended";

// The application behind every handle. Members fixed by the build are read from any thread;
// "main" members only on the main thread; the rest under their own locks.
class app_state final : public backend::app_events,
                        public menu_sink,
                        public std::enable_shared_from_this<app_state> {
public:
    app_state(desk::context ctx, std::shared_ptr<backend::platform> platform);
    ~app_state() override;

    [[nodiscard]] app handle() { return app(shared_from_this()); }

    // Runs `fn` on the main thread: directly when already on it, else posted while the caller
    // waits. An exception of `fn` reaches the caller.
    template <class F>
    auto on_main(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (loop().on_main_thread())
            return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // The task owns the only reference to the promise, so a task dropped unrun breaks it.
        bool posted = loop().post([promise = std::move(promise), fn = std::move(fn)]() mutable {
            try {
                promise->set_value(fn());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (!posted)
            return fail(std::string(loop_ended_text));
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fail(std::string(loop_ended_text)); // dropped unrun at the loop's end
        }
    }

    // Runs `fn` on the main thread without waiting; false when the loop has ended.
    bool post_main(std::move_only_function<void()> fn);
    // The same, but at once when already on the main thread; fails when the loop has ended.
    result<void> run_on_main(std::move_only_function<void()> fn);

    [[nodiscard]] backend::loop& loop() const { return platform->main_loop(); }
    [[nodiscard]] bool ended() const { return m_ended.load(); }

    // Build.
    [[nodiscard]] result<void> install_menu(const desk::menu& bar);
    [[nodiscard]] std::optional<desk::menu> installed_menu() const;

    // Windows.
    [[nodiscard]] result<desk::window> create_window(window_builder&& builder);
    [[nodiscard]] std::shared_ptr<window_core> find_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::shared_ptr<window_core>> all_windows() const;
    // Main thread: the close request of a window (user, system or menu).
    void request_close(const std::shared_ptr<window_core>& window);
    // Main thread: calls one window hook of every plug-in, in registration order.
    void notify_plugins(const desk::window& window,
                        void (plugin::*hook)(app&, const desk::window&));

    // Events.
    // With a `holder`, as app::emit_held.
    result<void> emit(std::optional<std::string> target, std::string_view name, desk::json payload,
                      bool to_native, std::optional<std::string> holder = std::nullopt);
    // A page of `webview` has started listening for an event: the held events it now hears go to
    // the pages, on the main thread (see event_hub::take_heard). Any thread.
    void release_held(std::string_view webview);

    // Main thread: hands `e` to the page listeners it reaches (all, or those of `target`).
    void deliver_to_pages(const event& e, const std::optional<std::string>& target);

    // Page calls (main thread).
    void dispatch_call(window_core& source, backend::incoming_call call);

    // Run loop.
    void deliver(run_event& event); // main thread
    void exit(int code);
    void request_restart();
    void request_process_exit(int status);
    int run(run_event_handler on_event);
    void teardown();

    // Runtime; after the teardown tasks are dropped and the executor is empty.
    void spawn(asio::awaitable<void> task);
    [[nodiscard]] asio::any_io_executor executor();

    // backend::app_events
    void did_request_reopen() override;
    void did_request_exit() override;
    void did_activate_menu_item(std::uint64_t key, std::string_view window_label) override;
    // menu_sink
    result<void> entry_changed(std::shared_ptr<menu_entry_state> entry) override;

    // Fixed after the build.
    desk::context context;
    std::shared_ptr<backend::platform> platform;
    std::shared_ptr<desk::clock> clock;
    std::unique_ptr<desk::runtime> runtime; // under m_runtime_mutex once built
    state_registry states;
    std::vector<std::unique_ptr<desk::plugin>> plugins; // core plug-ins first
    command_handler on_command;
    menu_event_hook on_menu_event;
    setup_hook on_setup;

    // Set by a plug-in that ends the process during the build.
    std::optional<int> process_exit;
    bool building = false;

    event_hub events;

    // --- Page-made objects ("resources", "image", "menu" and "tray" command groups) ---
    resource_table resources;
    page_menus menus_of_pages{*this};
    // Main thread: the user chose an entry of a page-made menu.
    void did_activate_page_menu_item(std::uint64_t key, std::string_view window_label);

private:
    void begin_exit(int code); // main thread
    void run_predefined(predefined_item item, std::string_view window_label);

    std::mutex m_runtime_mutex;
    std::atomic<bool> m_ended = false;
    std::atomic<bool> m_restart = false;
    std::atomic<bool> m_exiting = false;
    int m_exit_code = 0;
    run_event_handler m_on_event; // main thread

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<window_core>, std::less<>> m_windows;

    // Main thread.
    std::optional<desk::menu> m_menu;
    std::unique_ptr<backend::menu_bar> m_menu_bar;
    std::unordered_map<std::uint64_t, std::shared_ptr<menu_entry_state>> m_menu_entries;
    mutable std::mutex m_menu_mutex; // guards m_menu for readers off the main thread
};

} // namespace desk::detail
