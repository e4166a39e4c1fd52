// Out-of-line part of the real-window test support (gui_session.hpp); holds no tests.

#include "gui_session.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// X11's headers define None, True and False as macros: they come last.
#include <gdk/gdkx.h>

// Two libraries keep process-wide tables that LeakSanitizer reports at exit: fontconfig's caches,
// and the atom strings of the JavaScriptCore context in which WebKit's UI process reads script
// messages. Nothing else is suppressed: leaks of our own code, and of the other libraries, fail.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace desk::gtk::testing {

namespace {

// The environment entry that marks the processes of one session.
constexpr const char* session_mark_variable = "DESK_TEST_SESSION";

struct child {
    GPid pid = 0;
    ~child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Spawns argv with its standard output on a pipe and reads the first line it writes there.
std::string spawn_and_read_line(child& process, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &process.pid, nullptr, &out, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start " + args[0] + ": " + message);
    }
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
        line += c;
    close(out);
    if (line.empty())
        throw std::runtime_error(args[0] + " reported nothing");
    return line;
}

// A session's processes and files go with the process that started it, however that process
// ends: a janitor (session_janitor.cpp) holds the read end of a pipe whose write end only this
// process holds, close-on-exec, and cleans up when it closes. Everything started from here after
// the session began carries the session's mark in its environment, and the janitor ends exactly
// those processes; the session's files are all in its home folder, which the janitor removes.
struct session {
    std::string m_home;
    child xvfb;
    child bus;
    int m_janitor_in = -1;  // write end: closes when this process ends or executes another
    int m_janitor_out = -1; // the janitor's standard output: closes when it is done

    ~session() {
        if (m_janitor_in < 0)
            return;
        ::close(m_janitor_in);
        // The janitor ends the display and the bus (reaped by the members' destructors) and
        // whatever else carries the mark, then removes the home folder.
        pollfd done{m_janitor_out, POLLIN, 0};
        char c;
        while (::poll(&done, 1, 30'000) > 0 && ::read(m_janitor_out, &c, 1) > 0) {
        }
        ::close(m_janitor_out);
    }

    session() {
        // What windows and web views keep for the next run stays out of the real home folder.
        char* home = g_dir_make_tmp("desk-test-home-XXXXXX", nullptr);
        if (!home)
            throw std::runtime_error("cannot make a home folder for the test");
        m_home = home;
        g_free(home);
        start_janitor();
        g_setenv("HOME", m_home.c_str(), TRUE);
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            g_unsetenv(variable);
        // Programs started from here find no instance of another test running beside them.
        std::string runtime = m_home + "/run";
        g_mkdir(runtime.c_str(), 0700);
        g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);

        std::string display =
            spawn_and_read_line(xvfb, {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24",
                                       "-nolisten", "tcp", "-noreset"});
        g_setenv("DISPLAY", (":" + display).c_str(), TRUE);
        // A bus of our own without service activation: nothing installed on the machine (a file
        // manager, a notification daemon) is started behind a test's back.
        const std::string bus_config = m_home + "/bus.conf";
        const std::string_view text =
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<auth>EXTERNAL</auth><policy context='default'><allow send_destination='*' "
            "eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/></policy></busconfig>";
        if (!g_file_set_contents(bus_config.c_str(), text.data(), gssize(text.size()), nullptr))
            throw std::runtime_error("cannot write the bus configuration");
        std::string address = spawn_and_read_line(
            bus, {"dbus-daemon", "--config-file=" + bus_config, "--nofork", "--print-address=1"});
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        g_setenv("GDK_BACKEND", "x11", TRUE);
        g_unsetenv("WAYLAND_DISPLAY");
        if (!gtk_init_check(nullptr, nullptr))
            throw std::runtime_error("gtk_init failed on the private display");
    }

private:
    // Marks this process's environment, so that everything started from now on carries the mark,
    // and starts the janitor, detached, with the pipe. Before any helper: none escapes it.
    void start_janitor() {
        char* token = g_uuid_string_random();
        const std::string mark = token;
        g_free(token);
        g_setenv(session_mark_variable, mark.c_str(), TRUE);
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make the janitor's pipe");
        std::vector<std::string> args{DESK_TEST_JANITOR, std::to_string(::getpid()),
                                      std::string(session_mark_variable) + "=" + mark, m_home};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice: the janitor is nobody's child here.
        const bool started = g_spawn_async_with_pipes_and_fds(
            nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
            pipe_fds[0], -1, -1, nullptr, nullptr, 0, nullptr, nullptr, &m_janitor_out, nullptr,
            &error);
        ::close(pipe_fds[0]);
        if (!started) {
            ::close(pipe_fds[1]);
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot start the session's janitor: " + message);
        }
        m_janitor_in = pipe_fds[1];
    }
};

} // namespace

void ensure_display() {
    static std::optional<session> instance;
    static std::once_flag once;
    std::call_once(once, [] { instance.emplace(); });
}

void ensure_window_manager() {
    ensure_display();
    static child openbox;
    if (openbox.pid > 0)
        return;
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &openbox.pid, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start openbox: " + message);
    }
    GdkScreen* screen = gdk_screen_get_default();
    if (!run_until([&] {
            return gdk_x11_screen_supports_net_wm_hint(
                screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
        }))
        throw std::runtime_error("openbox did not come up");
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bool expired = false;
    guint timer = g_timeout_add(
        static_cast<guint>(timeout.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // Conditions set by other threads do not wake the loop; a short tick re-checks them.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!expired)
        g_source_remove(timer);
    return done();
}

gobject_ptr<WebKitWebContext> web_context_serving(std::map<std::string, std::string> files) {
    auto context = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    auto installed = install_asset_protocol(
        context.get(), [shared](std::string_view key) -> std::optional<asset_bytes> {
            auto found = shared->find(std::string(key));
            if (found == shared->end())
                return std::nullopt;
            return asset_bytes(found->second.begin(), found->second.end());
        });
    EXPECT_TRUE(installed.has_value());
    return context;
}

GtkWidget* show_in_window(GtkWidget* view, int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    return window;
}

namespace {

struct script_outcome {
    bool done = false;
    std::string json;
    std::string error;
};

void take_outcome(script_outcome* out, JSCValue* value, GError* error) {
    if (value) {
        char* json = jsc_value_to_json(value, 0);
        out->json = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
    } else {
        out->error = error->message;
        g_error_free(error);
    }
    out->done = true;
}

// Waits for the outcome; on a time-out the outcome is left to the late callback.
std::string wait_for_outcome(script_outcome* pending, const std::string& script) {
    if (!run_until([&] { return pending->done; })) {
        ADD_FAILURE() << "script did not finish: " << script;
        return {};
    }
    std::unique_ptr<script_outcome> result(pending);
    EXPECT_EQ(result->error, "") << script;
    return result->json;
}

} // namespace

std::string evaluate(WebKitWebView* view, const std::string& script, const char* world) {
    auto* pending = new script_outcome;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            take_outcome(static_cast<script_outcome*>(data), value, error);
        },
        pending);
    return wait_for_outcome(pending, script);
}

std::string await_json(WebKitWebView* view, const std::string& expression) {
    auto* pending = new script_outcome;
    std::string body = "return await (" + expression + ");";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), async, &error);
            take_outcome(static_cast<script_outcome*>(data), value, error);
        },
        pending);
    return wait_for_outcome(pending, expression);
}

} // namespace desk::gtk::testing
