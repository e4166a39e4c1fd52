#pragma once

#include "desk/util/error.hpp"

#include <string_view>

namespace desk {

class app;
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
};

} // namespace desk
