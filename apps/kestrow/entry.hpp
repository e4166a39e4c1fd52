#pragma once

#include "desk/core/app.hpp"
#include "desk/plugins/single_instance_plugin.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorin_kestrow {

// Makes the platform the program runs on, from the process's arguments: the GTK platform in the
// program, the headless one in tests. Called on the main thread, once, when the application is
// built (the site description is recorded and the context is built by then).
using platform_factory =
    std::function<std::shared_ptr<desk::backend::platform>(int argc, char** argv)>;

// Test programs watch a run through these; the program leaves them empty. Each is called on the
// main thread.
struct observers {
    // The application is built; its loop has not started.
    std::function<void(desk::app&)> built;
    // The setup step has run.
    std::function<void(desk::app&)> setup;
    // A later launch handed over; called before the shell's own handling of it.
    std::function<void(desk::app&, const std::vector<std::string>& args, const std::string& cwd)>
        second_instance;
};

// The program: records the site description, builds the application context on its own thread,
// chooses the web copy, registers the shell's plug-ins, state and hooks, builds the application
// and runs it. Returns the exit status: the loop's exit code, or 101 when building the context
// failed. A later launch ends inside the build, handed over to the running instance; a build
// that fails otherwise stops the program with "Quorin Kestrow couldn't start: {error}".
int main(int argc, char** argv, const platform_factory& make_platform, observers watch = {});

// Passes a menu event on to the shell's menu.
void on_menu_event(desk::app& app, const desk::menu_event& event);

// Runs `build` on a new thread, named "kestrow-context", with a stack of 8 MiB (8,388,608
// bytes), while the calling thread waits for it. When an exception leaves `build`, one line on
// standard error says so and the result is empty (the program then ends with status 101). When
// the thread cannot be created the program stops with "unable to create thread with 8MiB stack:
// {system error}". Needs the site description.
[[nodiscard]] std::optional<desk::context>
on_context_thread(std::move_only_function<desk::context()> build);

} // namespace quorin_kestrow
