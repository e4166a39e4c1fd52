#include "desk/gtk/web_view.hpp"

#include "desk/util/report.hpp"

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace desk::gtk {

struct web_view::shared_hooks {
    web_view_hooks hooks;
};

namespace workaround {

// WebKitGTK 2.50 asks "decide-policy" about frames' navigations as well as the top frame's and
// gives no way to tell them apart (https://bugs.webkit.org/show_bug.cgi?id=315275, which adds
// webkit_navigation_action_is_for_main_frame). Until that API is there, every navigation
// decision reaches the navigation hook, with the user gesture that a frame's own scripts never
// carry. Remove once the oldest WebKitGTK we build against has it, and filter on it here.
constexpr bool is_top_frame_navigation(WebKitNavigationAction*) {
    return true;
}

// WebKitGTK (2.50) reports a download whose server closed the connection early as finished,
// not failed, when the response said "Connection: close": the file holds only what arrived. No
// upstream report was found. A download that received less than the length its response
// declared, without a content coding that changes the length, failed. Remove once a download
// from such a server fails by itself (the cut-short case of web_view_test.cpp shows it). A body
// sent in chunks and cut between two of them cannot be told from a whole one at all (see the
// chunked case there).
bool ended_short(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (!response)
        return false;
    const guint64 declared = webkit_uri_response_get_content_length(response);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* coding =
        headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    if (declared == 0 || (coding && g_ascii_strcasecmp(coding, "identity") != 0))
        return false;
    return webkit_download_get_received_data_length(download) < declared;
}

} // namespace workaround

namespace {

std::string request_uri(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

std::string request_uri(WebKitNavigationPolicyDecision* decision) {
    return request_uri(webkit_navigation_policy_decision_get_navigation_action(decision));
}

std::string download_url(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri ? uri : "";
}

std::optional<std::string> destination_path(WebKitDownload* download) {
    const char* destination = webkit_download_get_destination(download);
    if (!destination)
        return std::nullopt;
    char* path = g_filename_from_uri(destination, nullptr, nullptr);
    if (!path)
        return std::string(destination);
    std::string out(path);
    g_free(path);
    return out;
}

// Whether `path` is the empty file that the hook's caller created for the download, and WebKit's
// own file beside it is free: WebKit is allowed to overwrite the first, since WebKitGTK (2.50)
// handed an existing file otherwise fails the download and then deletes that file, and would
// write through whatever is at the second. Anything else fails the download instead, and
// whatever is there stays.
bool is_created_for_download(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0)
        return false;
    const std::string side = path + std::string(webkit_download_suffix);
    return ::lstat(side.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace

web_view::web_view(WebKitWebContext* context, web_view_hooks hooks, automation driven)
    : m_hooks(std::make_shared<shared_hooks>(std::move(hooks))) {
    auto content = gobject_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // A new widget's reference is floating (it goes to whoever packs it); ours is a full one.
    m_view = gobject_ptr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
        "is-controlled-by-automation", driven == automation::on, nullptr))));

    m_policy =
        connect_scoped<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
            m_view.get(), "decide-policy",
            [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
                return did_decide_policy(decision, type);
            });
    // window.open() asks for the new view directly, without a new-window decision (which is
    // refused above for links and forms, so the two never report the same request).
    m_create = connect_scoped<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
        m_view.get(), "create",
        [this](WebKitWebView*, WebKitNavigationAction* action) -> GtkWidget* {
            if (auto& hook = m_hooks->hooks.on_new_window)
                hook(request_uri(action));
            return nullptr;
        });
    // A load starts when its main resource does: at "load-changed" STARTED the view's URI is
    // still the current page's for a navigation the page made itself (it changes only at commit).
    m_main_resource = connect_scoped<void(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*)>(
        m_view.get(), "resource-load-started",
        [this](WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request) {
            auto& hook = m_hooks->hooks.on_page_load;
            if (!hook || resource != webkit_web_view_get_main_resource(view))
                return;
            const char* uri = webkit_uri_request_get_uri(request);
            hook(page_load::started, uri ? uri : "");
        });
    m_load = connect_scoped<void(WebKitWebView*, WebKitLoadEvent)>(
        m_view.get(), "load-changed", [this](WebKitWebView* view, WebKitLoadEvent event) {
            if (event == WEBKIT_LOAD_STARTED)
                m_navigations_at_load_start = m_navigations;
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            // A superseded load ends without a page of its own; the view's address is already
            // the next load's.
            if (std::exchange(m_superseded, false))
                return;
            auto& hook = m_hooks->hooks.on_page_load;
            if (!hook)
                return;
            const char* uri = webkit_web_view_get_uri(view);
            hook(page_load::finished, uri ? uri : "");
        });
    // A load that fails after the view was sent elsewhere (a hook turning a page back as it
    // starts, before its failure arrives) shows no error page: WebKit's would replace the load
    // that the view was sent to.
    m_failed = connect_scoped<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
        m_view.get(), "load-failed",
        [this](WebKitWebView*, WebKitLoadEvent, gchar*, GError*) -> gboolean {
            m_superseded = m_navigations != m_navigations_at_load_start;
            return m_superseded;
        });
    m_terminated = connect_scoped<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
        m_view.get(), "web-process-terminated",
        [this](WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
            auto& hook = m_hooks->hooks.on_web_process_ended;
            // Only webkit_web_view_terminate_web_process() ends it by API, which is never
            // called unless someone wants the page gone.
            if (!hook || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                return;
            const char* uri = webkit_web_view_get_uri(view);
            hook(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                     ? web_process_end::exceeded_memory_limit
                     : web_process_end::crashed,
                 uri ? uri : "");
        });
    m_downloads = connect_scoped<void(WebKitWebContext*, WebKitDownload*)>(
        context, "download-started",
        [this](WebKitWebContext*, WebKitDownload* download) { did_start_download(download); });
}

web_view::~web_view() {
    m_downloads.disconnect();
    m_terminated.disconnect();
    m_failed.disconnect();
    m_load.disconnect();
    m_main_resource.disconnect();
    m_create.disconnect();
    m_policy.disconnect();
    m_hooks->hooks = {};
}

gboolean web_view::did_decide_policy(WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
    auto& hooks = m_hooks->hooks;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (hooks.on_new_window)
            hooks.on_new_window(request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !hooks.on_navigation)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!workaround::is_top_frame_navigation(action))
        return FALSE;
    navigation_action navigation{request_uri(action),
                                 webkit_navigation_action_is_user_gesture(action) == TRUE};
    if (hooks.on_navigation(navigation) == navigation_verdict::allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void web_view::did_start_download(WebKitDownload* download) {
    if (webkit_download_get_web_view(download) != m_view.get())
        return;
    // Per-download state lives in the closures, which the download frees with itself.
    struct outcome {
        bool failed = false;
        bool refused = false;
        // The file the download was to be written to, also when WebKit never learnt of it.
        std::optional<std::string> path;
    };
    auto state = std::make_shared<outcome>();
    connect<gboolean(WebKitDownload*, gchar*)>(
        download, "decide-destination",
        [hooks = m_hooks, state](WebKitDownload* download, gchar* suggested) -> gboolean {
            auto& hook = hooks->hooks.on_download_requested;
            if (!hook)
                return FALSE;
            auto target = hook(download_url(download), suggested ? suggested : "");
            if (target.refuse) {
                state->refused = true;
                webkit_download_cancel(download);
                return TRUE;
            }
            if (target.path.empty())
                return FALSE;
            // File URIs need an absolute path.
            char* absolute = g_canonicalize_filename(target.path.c_str(), nullptr);
            state->path = absolute;
            g_free(absolute);
            if (!is_created_for_download(*state->path)) {
                // Reported as a failed download, with the file it was meant for.
                webkit_download_cancel(download);
                return TRUE;
            }
            webkit_download_set_allow_overwrite(download, TRUE);
            char* uri = g_filename_to_uri(state->path->c_str(), nullptr, nullptr);
            webkit_download_set_destination(download, uri);
            g_free(uri);
            return TRUE;
        });
    connect<void(WebKitDownload*, GError*)>(
        download, "failed", [state](WebKitDownload* download, GError* error) {
            state->failed = true;
            // A download cancelled here (refused, or its file unfit) is not the engine's failure.
            if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                 WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                report("the download " + download_url(download) + " failed: " + error->message);
        });
    connect<void(WebKitDownload*)>(
        download, "finished", [hooks = m_hooks, state](WebKitDownload* download) {
            auto& hook = hooks->hooks.on_download_finished;
            if (!hook || state->refused)
                return;
            auto path = destination_path(download);
            const bool short_of_length = !state->failed && workaround::ended_short(download);
            if (short_of_length)
                report("the download " + download_url(download) +
                       " failed: the server ended it short of the length it declared");
            hook(download_url(download), path ? path : state->path,
                 !state->failed && !short_of_length);
        });
}

void web_view::add_init_script(std::string_view source) {
    std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m_view.get()),
                                           script);
    webkit_user_script_unref(script);
}

void web_view::navigate(const std::string& uri) {
    ++m_navigations;
    webkit_web_view_load_uri(m_view.get(), uri.c_str());
}

void web_view::set_zoom(double level) {
    webkit_web_view_set_zoom_level(m_view.get(), level);
}

double web_view::zoom() const {
    return webkit_web_view_get_zoom_level(m_view.get());
}

void web_view::evaluate_script(std::string_view script,
                               std::move_only_function<void(result<std::string>)> done) {
    using callback = std::move_only_function<void(result<std::string>)>;
    auto* pending = done ? new callback(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        m_view.get(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            std::unique_ptr<callback> done(static_cast<callback*>(data));
            GError* error = nullptr;
            auto value = gobject_ptr<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error));
            if (!done) {
                g_clear_error(&error);
                return;
            }
            if (!value) {
                std::string message = error ? error->message : "script failed";
                g_clear_error(&error);
                (*done)(fail(std::move(message)));
                return;
            }
            char* json = jsc_value_to_json(value.get(), 0);
            std::string text = json ? json : "undefined";
            g_free(json);
            (*done)(std::move(text));
        },
        pending);
}

void web_view::enable_devtools() {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_view.get()), TRUE);
}

bool web_view::toggle_devtools() {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_view.get());
    if (devtools_open()) {
        webkit_web_inspector_close(inspector);
        return false;
    }
    webkit_web_inspector_show(inspector);
    return true;
}

bool web_view::devtools_open() const {
    // The inspector's own view exists from the moment it is shown until it is closed.
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(m_view.get())) !=
           nullptr;
}

} // namespace desk::gtk
