#include "desk/plugins/deep_link_plugin.hpp"

#include "desk/core/app.hpp"
#include "desk/core/program.hpp"
#include "desk/plugins/scheme_handler.hpp"

#include <nlohmann/json.hpp>

namespace desk::plugins {

namespace {

result<deep_link> links_of(const context& ctx) {
    const auto& settings = ctx.config.plugins;
    auto found = settings.find("deep-link");
    return deep_link::from_settings(found == settings.end() ? nlohmann::json() : found->second);
}

} // namespace

deep_link_plugin::deep_link_plugin(options with)
    : m_options(std::move(with)) {}

result<launcher_entry> deep_link_plugin::launcher(const context& ctx, std::filesystem::path program,
                                                  std::vector<std::string> categories) {
    auto links = links_of(ctx);
    if (!links)
        return std::unexpected(links.error());
    return launcher_entry{.name = ctx.app_name(),
                          .comment = ctx.package.description,
                          .program = program.string(),
                          .icon = ctx.config.identifier,
                          .startup_wm_class = ctx.config.identifier,
                          .categories = std::move(categories),
                          .schemes = links->schemes()};
}

result<void> deep_link_plugin::initialize(app& a) {
    auto links = links_of(a.context());
    if (!links)
        return std::unexpected(links.error());
    m_startup = links->startup_links(a.launch().args);
    m_links = std::move(*links);
    if (m_options.registration == user_registration::on && !m_links->schemes().empty())
        register_for_user(a);
    return {};
}

void deep_link_plugin::register_for_user(const app& a) const {
    const auto& ctx = a.context();
    const auto& program = m_options.program.empty() ? desk::program_path() : m_options.program;
    auto registered = [&]() -> result<registration> {
        if (program.empty())
            return fail("cannot find this program's executable");
        auto entry = launcher(ctx, program, m_options.categories);
        if (!entry)
            return std::unexpected(entry.error());
        return register_scheme_handler(ctx.config.identifier, *entry, m_options.env);
    }();
    if (!registered)
        report("cannot register as the handler of " + m_links->schemes().front() +
               " links: " + registered.error().message);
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
