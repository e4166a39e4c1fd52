#pragma once

// Real-window test support: a private X server (Xvfb) and a private session bus per test
// process, started on first use, and helpers that wait for events on the GLib main loop.

#include "desk/gtk/asset_protocol.hpp"
#include "desk/gtk/gobject_ptr.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <webkit2/webkit2.h>

namespace desk::gtk::testing {

// Starts Xvfb and a session bus once per process, points DISPLAY and DBUS_SESSION_BUS_ADDRESS
// at them, HOME at a temporary folder (with the XDG folders and XDG_RUNTIME_DIR under it) and
// initialises GTK. All of them, and every process started from the test after that, go when
// the process ends, however it ends (returns, fails, executes another program, is killed), and
// the home folder with them.
void ensure_display();

// ensure_display() plus a window manager (openbox) on that display, for tests of what only a
// window manager does: full screen, minimising.
void ensure_window_manager();

// Iterates the default main context until done() holds or the time-out passes; true when done()
// held. The time-out is generous: it only ends a test that would otherwise hang.
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A loopback port that nothing listens on at the moment of the call: a connection to it is
// refused at once.
[[nodiscard]] int free_loopback_port();

// A web context of its own (no disk state) serving files from a map under desk://localhost.
gobject_ptr<WebKitWebContext> web_context_serving(std::map<std::string, std::string> files);

// A top-level window that shows the view.
GtkWidget* show_in_window(GtkWidget* view, int width = 800, int height = 600);

// The JSON value of a script run in the page's world, as text; fails the test on an error.
std::string evaluate(WebKitWebView* view, const std::string& script, const char* world = nullptr);

// The JSON value of an expression, awaited when it is a promise.
std::string await_json(WebKitWebView* view, const std::string& expression);

} // namespace desk::gtk::testing
