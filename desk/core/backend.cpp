#include "desk/core/backend.hpp"

#include <cstdlib>

namespace desk::backend {

namespace {

bool is_separator(const menu_node& node) {
    return node.type == menu_node::kind::predefined &&
           node.predefined == predefined_item::separator;
}

} // namespace

menu_node shown_menu(menu_node root, const std::function<bool(predefined_item)>& has) {
    std::vector<menu_node> shown;
    for (menu_node& child : root.children) {
        if (is_separator(child)) {
            if (shown.empty() || is_separator(shown.back()))
                continue;
        } else if (child.type == menu_node::kind::predefined && !has(child.predefined)) {
            continue;
        } else if (child.type == menu_node::kind::submenu) {
            child = shown_menu(std::move(child), has);
        }
        shown.push_back(std::move(child));
    }
    if (!shown.empty() && is_separator(shown.back()))
        shown.pop_back();
    root.children = std::move(shown);
    return root;
}

std::filesystem::path default_downloads_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return "Downloads";
    return std::filesystem::path(home) / "Downloads";
}

} // namespace desk::backend
