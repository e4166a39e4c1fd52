// The smallest WebKitGTK program that shows a page the way the desktop program does: a 1360x860
// window whose page comes from a custom scheme. It prints the milliseconds from exec to the
// page's load event, the baseline that the program's own start-up is compared with.
//
// Usage: bare-webview [--automation] [page.html | folder]   (without one: a small built-in page)
//
// A folder is served as a static site (desk://localhost/x is the folder's file x, "/" its
// index.html), so a page with its scripts, styles and images loads as it does in the program.
//
// --automation lets WebKit's WebDriver (WebKitWebDriver) drive the window. WebDriver passes it
// when it starts the program for a session; a normal start never allows automation.
//
// The page finds one script message handler with reply, "echo", in its own world: it answers
// every message at once with null. It is the bare round trip between page and native code that
// the program's page calls are measured against (bench/program_bridge_bench.py).

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

std::string page = "<!doctype html><meta charset=utf-8><title>bare</title><p>bare web view</p>";
std::string folder; // when set, files come from here

// Milliseconds since the kernel started this process (its start time in /proc, in clock ticks).
double ms_since_exec() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 22; ++n)
        fields >> field; // field 22: starttime
    double started = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 -
           started;
}

const char* content_type(const std::string& path) {
    auto ends = [&](const char* tail) { return path.ends_with(tail); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

void answer(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    if (folder.empty()) {
        answer(request, page, "text/html; charset=utf-8");
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path.ends_with('/'))
        path += "index.html";
    if (path.find("..") != std::string::npos) {
        answer(request, "", "text/plain");
        return;
    }
    std::ifstream file(folder + path, std::ios::binary);
    answer(request, std::string(std::istreambuf_iterator<char>(file), {}), content_type(path));
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool automation = argc > 1 && std::string(argv[1]) == "--automation";
    if (automation) {
        --argc;
        ++argv;
    }
    if (argc > 1 && g_file_test(argv[1], G_FILE_TEST_IS_DIR)) {
        folder = argv[1];
    } else if (argc > 1) {
        std::ifstream file(argv[1], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "bare-webview: cannot read %s\n", argv[1]);
            return 1;
        }
        page.assign(std::istreambuf_iterator<char>(file), {});
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "desk", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "desk");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "loaded");
    g_signal_connect(content, "script-message-received::loaded",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         static bool reported = false;
                         if (!reported)
                             std::printf("load event %.1f ms after exec\n", ms_since_exec());
                         reported = true;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                         JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    WebKitUserScript* report = webkit_user_script_new(
        "addEventListener('load', () => webkit.messageHandlers.loaded.postMessage(0));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, report);
    webkit_user_script_unref(report);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "is-controlled-by-automation", automation, nullptr));
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        // WebDriver ends a session by closing its window.
        g_signal_connect(view, "close", G_CALLBACK(gtk_main_quit), nullptr);
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) { return view; }),
                    view);
            }),
            view);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "desk://localhost/index.html");
    // Without automation the program's work ends with the first load event.
    if (!automation)
        g_signal_connect(content, "script-message-received::loaded", G_CALLBACK(gtk_main_quit),
                         nullptr);
    gtk_main();
    return 0;
}
