/*
 * Refuses URLs with no leading scheme before handing them to the app to open, and passes
 * reveal-in-folder requests straight to the app.
 */
#include "desk/plugins/opener_plugin.hpp"

#include "desk/core/app.hpp"
#include "desk/plugins/deep_link.hpp"

namespace desk::plugins {

result<void> opener_plugin::open_url(const app& a, std::string_view url) const {
    auto colon = url.find(':');
    // Only the text before the first colon is tested, so a bare path with no colon is refused.
    if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon)))
        return fail("cannot open \"" + std::string(url) + "\": it is not an absolute URL");
    return a.open_url(std::string(url));
}

result<void> opener_plugin::reveal_item_in_dir(const app& a,
                                               const std::filesystem::path& path) const {
    return a.reveal_path(path);
}

} // namespace desk::plugins
