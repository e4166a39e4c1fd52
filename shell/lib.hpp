#pragma once

// The shell's start-up routines: the web copy put into the application context, and the
// framework builder with the shell's plug-ins and shared state.

#include "desk/core/app.hpp"
#include "desk/plugins/single_instance_plugin.hpp"
#include "shell/bundle.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorin_shell {

// Moves the built-in web files out of `context`, chooses the copy of the web application to
// serve (see bundle::assets) and installs its provider in their place. Returns the web-bundle
// state, shared. Main thread, before the application is built.
[[nodiscard]] std::shared_ptr<bundle::Bundles> take_assets(desk::context& context);

// What a later launch of the program hands to this one: its arguments, the program's path
// first, and its working directory. Main thread.
void on_second_instance(desk::app& app, std::vector<std::string> args, std::string cwd);

// The framework builder with the shell's plug-ins, in the order in which they are initialised
// (single instance, deep links, notifications, opener, launch at login, updater, window state),
// and the shared state: a new sign-in state, whose keyring read starts here, then `bundles`.
// Needs the site description. The single-instance plug-in calls
// `second_instance` for every later launch; the program's is on_second_instance, test programs
// watch the hand-over with their own.
[[nodiscard]] desk::builder
builder(std::shared_ptr<bundle::Bundles> bundles,
        desk::plugins::second_instance_callback second_instance = on_second_instance);

} // namespace quorin_shell
