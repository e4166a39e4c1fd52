#include "apps/kestrow/permissions.hpp"

#include <ranges>
#include <string_view>

namespace quorin_kestrow {
namespace {

// One manifest: its commands, split into those its default set allows and the rest. Every
// command has the permission pair "allow-<command>" / "deny-<command>" ("_" written "-").
struct manifest_commands {
    std::string_view name;
    std::string_view granted; // names separated by one blank, in the default set's order
    std::string_view other;
};

constexpr manifest_commands manifests[] = {
    {"core:app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows "
     "version desk_version",
     "app_hide app_show default_window_icon exit fetch_data_store_identifiers remove_data_store "
     "set_app_theme set_dock_visibility"},
    {"core:event", "emit emit_to listen unlisten", ""},
    {"core:image", "from_bytes from_path new rgba size", ""},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     ""},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     ""},
    {"core:resources", "close", ""},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     ""},
    {"core:webview", "get_all_webviews internal_toggle_devtools webview_position webview_size",
     "clear_all_browsing_data create_webview create_webview_window print reparent "
     "set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide "
     "webview_show"},
    {"core:window",
     "activity_name available_monitors current_monitor cursor_position get_all_windows "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
     "is_minimizable is_minimized is_resizable is_visible monitor_from_point outer_position "
     "outer_size primary_monitor scale_factor scene_identifier theme title",
     "center close create destroy hide maximize minimize request_user_attention "
     "set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon "
     "set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
     "set_focusable set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events "
     "set_max_size set_maximizable set_min_size set_minimizable set_overlay_icon set_position "
     "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging toggle_maximize "
     "unmaximize unminimize"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active remove_listener request_permission show",
     ""},
};

// The core manifest holds no permission of its own: its default set gathers the others'.
constexpr std::string_view core_default_sets[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::vector<std::string> words(std::string_view list) {
    std::vector<std::string> out;
    for (auto word : std::views::split(list, ' '))
        if (!word.empty())
            out.emplace_back(word.begin(), word.end());
    return out;
}

std::string permission_suffix(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_')
            c = '-';
    return out;
}

desk::permission_set default_set(std::vector<std::string> permissions) {
    return {.identifier = "default", .description = "", .permissions = std::move(permissions)};
}

} // namespace

desk::permission_table permissions() {
    desk::permission_table table;
    table.manifests["core"].default_set =
        default_set({std::begin(core_default_sets), std::end(core_default_sets)});

    // The one grant of every allowed command. "main" is a valid pattern.
    const desk::command_grant main_window{.context = desk::origin_context::local,
                                          .windows = {*desk::glob_pattern::parse("main")},
                                          .webviews = {}};
    for (const auto& m : manifests) {
        auto& manifest = table.manifests[std::string(m.name)];
        const std::string group(m.name.starts_with("core:") ? m.name.substr(5) : m.name);
        for (auto list : {m.granted, m.other})
            for (const auto& command : words(list)) {
                manifest.permissions["allow-" + permission_suffix(command)].allow = {command};
                manifest.permissions["deny-" + permission_suffix(command)].deny = {command};
            }
        std::vector<std::string> defaults;
        for (const auto& command : words(m.granted)) {
            defaults.push_back("allow-" + permission_suffix(command));
            table.commands.allowed["plugin:" + group + "|" + command] = {main_window};
        }
        manifest.default_set = default_set(std::move(defaults));
    }
    return table;
}

} // namespace quorin_kestrow
