#include "desk/core/detail/webview_commands.hpp"

#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/window_commands.hpp"

namespace desk::detail {
namespace {

constexpr std::string_view devtools_disabled_text =
    "the developer tools are not enabled in this application";

result<desk::json> webview_query(app_state& owner, std::string_view command,
                                 const page_call& call) {
    auto core = labelled_window(owner, call, "web view");
    if (!core)
        return std::unexpected(core.error());
    if (command == "internal_toggle_devtools") {
        if (!owner.context.devtools_enabled())
            return fail(std::string(devtools_disabled_text));
        auto toggled = (*core)->webview->toggle_devtools();
        if (!toggled)
            return std::unexpected(toggled.error());
        return desk::json(nullptr);
    }
    auto bounds = (*core)->webview->bounds();
    if (!bounds)
        return std::unexpected(bounds.error());
    // The web view is drawn at its window's scale.
    auto facts = (*core)->window->facts();
    if (!facts)
        return std::unexpected(facts.error());
    if (command == "webview_position")
        return position_json(bounds->x, bounds->y, facts->scale_factor);
    return size_json(bounds->width, bounds->height, facts->scale_factor);
}

} // namespace

bool webview_plugin::handle(app&, std::string_view command, page_call& call) {
    if (command == "get_all_webviews") {
        desk::json views = desk::json::array();
        for (const auto& core : m_owner.all_windows()) {
            if (core->closed)
                continue;
            desk::json view = desk::json::object();
            view["label"] = core->label;
            view["window_label"] = core->label;
            views.push_back(std::move(view));
        }
        call.answer.resolve(std::move(views));
        return true;
    }
    if (command != "webview_position" && command != "webview_size" &&
        command != "internal_toggle_devtools")
        return false;
    answer_with(call, webview_query(m_owner, command, call));
    return true;
}

} // namespace desk::detail
