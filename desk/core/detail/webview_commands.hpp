#pragma once

#include "desk/core/plugin.hpp"

#include <string_view>

// The framework's "webview" command group: what a page may ask about the web views.
//
// Wire format. Calls are "plugin:webview|<command>" with a JSON object of arguments.
// - `label` (string; absent or null: the caller's own web view) names the web view of
//   webview_position, webview_size and internal_toggle_devtools. A label that names no open web
//   view is answered "no web view labelled `<label>`".
// - get_all_webviews: [{"label": string, "window_label": string}], one per open web view.
// - webview_position: {"x": integer, "y": integer}, the web view's top left corner in its
//   window's client area (below the menu bar); webview_size: {"width": integer, "height":
//   integer}; both in physical pixels, at the window's scale factor.
// - internal_toggle_devtools: opens the developer tools of the web view when they are closed and
//   closes them when they are open; null. Where the application has no developer tools (release
//   builds, unless its configuration turns them on) it answers
//   "the developer tools are not enabled in this application".
namespace desk::detail {

class app_state;

class webview_plugin final : public plugin {
public:
    explicit webview_plugin(app_state& owner)
        : m_owner(owner) {}
    [[nodiscard]] std::string_view name() const override { return "webview"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    app_state& m_owner;
};

} // namespace desk::detail
