#pragma once

#include "desk/core/plugin.hpp"
#include "desk/plugins/single_instance.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desk::plugins {

// The application's side of a later launch: its arguments (the program's path first) and working
// directory. Main thread.
using second_instance_callback =
    std::move_only_function<void(app&, std::vector<std::string> args, std::string cwd)>;

// The single-instance plug-in ("single-instance"). While the application is built it either hands
// this launch over to the instance already running, which ends this process with status 0, or
// makes this process the instance that later launches of the program reach (see
// single_instance). A launch that finds the running instance but cannot hand over to it writes
// one line "<product name>: this launch could not be handed over: <why>" on standard error and
// ends with status 1. The instance is named after the application's identifier.
class single_instance_plugin final : public plugin {
public:
    explicit single_instance_plugin(second_instance_callback callback,
                                    env_lookup env = process_environment());

    [[nodiscard]] std::string_view name() const override { return "single-instance"; }
    [[nodiscard]] result<void> initialize(app& a) override;

private:
    std::shared_ptr<second_instance_callback> m_callback;
    env_lookup m_env;
    // Destroyed with the plug-in, which stops the listener before the application goes.
    std::optional<single_instance> m_instance;
};

} // namespace desk::plugins
