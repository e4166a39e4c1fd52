#include "desk/plugins/deep_link_plugin.hpp"

#include "desk/core/app.hpp"

#include <nlohmann/json.hpp>

namespace desk::plugins {

result<void> deep_link_plugin::initialize(app& a) {
    const auto& settings = a.context().config.plugins;
    auto found = settings.find(name());
    auto links =
        deep_link::from_settings(found == settings.end() ? nlohmann::json() : found->second);
    if (!links)
        return std::unexpected(links.error());
    m_startup = links->startup_links(a.launch().args);
    m_links = std::move(*links);
    return {};
}

const std::vector<std::string>& deep_link_plugin::schemes() const {
    static const std::vector<std::string> none;
    return m_links ? m_links->schemes() : none;
}

std::optional<std::vector<std::string>> deep_link_plugin::get_current() const {
    if (m_startup.empty())
        return std::nullopt;
    return m_startup;
}

result<void> deep_link_plugin::deliver(const app& a, const std::vector<std::string>& urls) const {
    auto payload = desk::json::array();
    for (const auto& url : urls)
        if (m_links && m_links->handles(url))
            payload.push_back(url);
    if (payload.empty())
        return {};
    return a.emit(new_url_event, std::move(payload));
}

} // namespace desk::plugins
