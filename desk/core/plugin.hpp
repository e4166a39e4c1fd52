#pragma once

#include "desk/util/error.hpp"

#include <string_view>

namespace desk {

class app;
class window;
struct page_call;

// A plug-in of the application. The builder takes plug-ins in order and initialises them in the
// same order while the application is built; they live until the application ends, and the
// application finds them by type (app::plugin<T>()).
class plugin {
public:
    virtual ~plugin() = default;

    // The group of the plug-in's page commands: calls "plugin:<name>|<command>" reach handle().
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Main thread, during the build. An error fails the build. A plug-in that decides this
    // process must not go on (another instance took over) calls app::exit_process().
    [[nodiscard]] virtual result<void> initialize(app&) { return {}; }

    // Main thread: a page command of this plug-in that the permission table granted. Returns
    // false for a command the plug-in does not know; the caller then answers "not found".
    virtual bool handle(app&, std::string_view /*command*/, page_call&) { return false; }

    // Window hooks, main thread, in registration order. A window was just created: it is open,
    // and the builder has not returned it yet.
    virtual void did_create_window(app&, const window&) {}
    // A window moved or was resized, or its state changed (see window::state()).
    virtual void did_change_window(app&, const window&) {}
    // A window is about to be destroyed: closed, or still open when the event loop has ended.
    // It can still be asked for its state and geometry.
    virtual void will_destroy_window(app&, const window&) {}
};

} // namespace desk
