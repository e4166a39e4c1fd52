#pragma once

#include "desk/gtk/gobject_ptr.hpp"
#include "desk/gtk/signal.hpp"
#include "desk/util/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace desk::gtk {

enum class navigation_verdict { allow, ignore };

// A navigation about to start: the address it goes to, and whether the user's input (a click, a
// key press) caused it as WebKit judges.
struct navigation_action {
    std::string uri;
    bool user_gesture = false;
};

enum class page_load { started, finished };

// Why the web process behind a view ended without the view asking for it.
enum class web_process_end { crashed, exceeded_memory_limit };

// Where a download goes: refused (it is cancelled and reports no end), or written into `path`,
// or, with an empty path, where WebKit would put it (the XDG download folder).
struct download_target {
    bool refuse = false;
    std::string path;
};

// WebKitGTK (2.50) writes a download into its destination's name followed by this suffix and
// renames that file to the destination once the download is whole. Whatever is at that name
// already is kept as "<name>~" and then written to, through a symbolic link too.
inline constexpr std::string_view webkit_download_suffix = ".wkdownload";

// Whether WebKit's WebDriver may drive the view. Only a program started for a WebDriver session
// creates views that it controls.
enum class automation { off, on };

// What a web view reports, each a plain callback; an empty one keeps WebKit's default. All run on
// the main thread.
struct web_view_hooks {
    // A navigation of the view is about to start, also each redirect of one. WebKitGTK 2.50
    // cannot say whether a navigation is the top frame's or a frame's (see
    // workaround::is_top_frame_navigation); both come here, and only the user gesture that
    // WebKit reports tells a click from what a frame's own scripts do.
    std::move_only_function<navigation_verdict(const navigation_action& action)> on_navigation;
    // The page asked for a new window (a link with a target, window.open). The window is always
    // refused; the hook only learns the address.
    std::move_only_function<void(const std::string& uri)> on_new_window;
    // started: when the top document's main resource starts loading, with the address
    // requested; finished: with the final address after redirects.
    std::move_only_function<void(page_load, const std::string& uri)> on_page_load;
    // A download from this view needs a destination: the download's URL and the file name the
    // server or the URL suggests. A path must name an empty file that the hook has created for
    // the download, which WebKit then writes, with nothing at its name followed by
    // webkit_download_suffix; anything else (a file with content or a symbolic link at the path,
    // nothing there, something at WebKit's name) fails the download, and what is there is left
    // untouched.
    std::move_only_function<download_target(const std::string& url,
                                            const std::string& suggested_name)>
        on_download_requested;
    // The download ended: its URL, the file it was (to be) written to when known, and whether
    // it succeeded (one that received less than its response declared did not). A refused
    // download does not come here; one whose destination was not fit comes here as failed. A
    // download that the engine fails, or that ended short, says so on standard error.
    std::move_only_function<void(const std::string& url, std::optional<std::string> path,
                                 bool success)>
        on_download_finished;
    // The web process that ran the view's page ended unasked: it crashed (a kill by the system's
    // out-of-memory killer included) or went over WebKit's memory limit. The page is gone and
    // the view shows nothing until it is sent to a page again. `uri` is the address the view
    // showed, with the page's own history changes; empty when it showed none.
    std::move_only_function<void(web_process_end reason, const std::string& uri)>
        on_web_process_ended;
};

// A WebKit web view with a user content manager of its own (which the page bridge needs) and its
// hooks. Main thread only.
class web_view {
public:
    web_view(WebKitWebContext* context, web_view_hooks hooks, automation driven = automation::off);
    ~web_view();
    web_view(const web_view&) = delete;
    web_view& operator=(const web_view&) = delete;

    [[nodiscard]] WebKitWebView* view() const { return m_view.get(); }
    [[nodiscard]] GtkWidget* widget() const { return GTK_WIDGET(m_view.get()); }

    // Runs source at the start of every document of the top frame, before the document's own
    // scripts, in the page's world; frames never see it. Applies from the next load on.
    void add_init_script(std::string_view source);

    // Loads uri in place of the current page. A load under way that fails after this call shows
    // no error page in its place and reports no finished load.
    void navigate(const std::string& uri);
    void set_zoom(double level);
    [[nodiscard]] double zoom() const;

    // Runs script in the page's world of the top frame; done (optional) gets the JSON text of
    // its value ("undefined" when it has none) or WebKit's error message.
    void evaluate_script(std::string_view script,
                         std::move_only_function<void(result<std::string>)> done = {});

    // Developer tools (WebKit's inspector). Main thread.
    // Lets the view open them (and offer "Inspect Element" in its context menu).
    void enable_devtools();
    // Opens them when they are closed and closes them when open: whether they are open now.
    bool toggle_devtools();
    [[nodiscard]] bool devtools_open() const;

private:
    struct shared_hooks;

    gboolean did_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void did_start_download(WebKitDownload* download);

    gobject_ptr<WebKitWebView> m_view;
    // Downloads can outlive the view; their signal closures hold this and find it emptied.
    std::shared_ptr<shared_hooks> m_hooks;
    signal_connection m_policy;
    signal_connection m_create;
    signal_connection m_main_resource;
    signal_connection m_load;
    signal_connection m_failed;
    signal_connection m_downloads;
    signal_connection m_terminated;
    // navigate() calls so far, and their number when the current load started.
    std::uint64_t m_navigations = 0;
    std::uint64_t m_navigations_at_load_start = 0;
    // The failed load was superseded: its end is not reported.
    bool m_superseded = false;
};

} // namespace desk::gtk
