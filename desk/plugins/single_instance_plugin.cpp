#include "desk/plugins/single_instance_plugin.hpp"

#include "desk/core/app.hpp"
#include "desk/core/fatal.hpp"

namespace desk::plugins {

single_instance_plugin::single_instance_plugin(second_instance_callback callback, env_lookup env)
    : m_callback(std::make_shared<second_instance_callback>(std::move(callback)))
    , m_env(std::move(env)) {}

result<void> single_instance_plugin::initialize(app& a) {
    const auto& launch = a.launch();
    // The listener thread only queues the launch: the callback runs on the main thread, one
    // launch after the other, and never while the listener holds a connection open.
    auto on_launch = [a, callback = m_callback](std::vector<std::string> args, std::string cwd) {
        a.run_on_main_thread(
            [callback, args = std::move(args), cwd = std::move(cwd)](app& running) mutable {
                (*callback)(running, std::move(args), std::move(cwd));
            });
    };
    auto instance = single_instance::acquire(
        a.context().config.identifier, {launch.args, launch.cwd}, std::move(on_launch), m_env);
    if (!instance)
        return std::unexpected(instance.error());
    if (const auto& refused = instance->handover_error()) {
        // An instance runs but this launch could not reach it: starting a second one would
        // break the rule, and stopping with a crash would say less. One line, then the end.
        report("this launch could not be handed over: " + refused->message);
        a.exit_process(1);
        return {};
    }
    if (instance->handed_over()) {
        a.exit_process(0);
        return {};
    }
    m_instance = std::move(*instance);
    return {};
}

} // namespace desk::plugins
