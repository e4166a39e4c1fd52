/*
 * Builds the application's updater builder from three sources: the package version as the running
 * version, the updater plug-in's program file and transport option, and a temporary mark from the
 * configuration identifier. It then reads "endpoints" and "pubkey" from the configuration's
 * "updater" plug-in entry, if that entry exists. Each malformed member fails the whole call with a
 * text that names it. The endpoints are only parsed as URLs here; the https rule is left to the
 * builder.
 */
#include "desk/plugins/updater_plugin.hpp"

namespace desk::plugins {

namespace json = util::json;

result<updater_builder> updater_builder_for(const app& a) {
    const auto& plugin = a.plugin<updater_plugin>();
    const auto& context = a.context();
    updater_settings settings{.endpoints = {},
                              .pubkey = {},
                              .current_version = context.package.version,
                              .program = plugin.program(),
                              .mark = temporary_mark(context.config.identifier),
                              .allow_insecure_transport =
                                  plugin.settings().allow_insecure_transport};

    // Without an "updater" entry the builder gets no endpoints, so build() later reports the
    // missing endpoint.
    const auto found = context.config.plugins.find("updater");
    if (found == context.config.plugins.end())
        return updater_builder(std::move(settings));
    const json::value& config = found->second;
    if (!config.is_object())
        return fail("updater settings: " + json::detail::invalid_type(config, "an object").message);
    if (const auto* endpoints = json::member(config, "endpoints")) {
        if (!endpoints->is_array())
            return fail("updater settings: \"endpoints\": " +
                        json::detail::invalid_type(*endpoints, "an array").message);
        // Every element must be a string that parses as a URL; the first bad one fails the call,
        // so no partial list is ever returned.
        for (const auto& endpoint : *endpoints) {
            auto text = json::read_string(endpoint);
            if (!text)
                return fail("updater settings: \"endpoints\": " + text.error().message);
            auto address = net::url::parse(*text);
            if (!address)
                return fail("updater settings: endpoint `" + json::detail::escaped(*text) +
                            "`: " + address.error().message);
            settings.endpoints.push_back(std::move(*address));
        }
    }
    // A present "pubkey" must be a JSON string; whether it is a minisign key is checked by
    // build().
    if (const auto* pubkey = json::member(config, "pubkey")) {
        auto text = json::read_string(*pubkey);
        if (!text)
            return fail("updater settings: \"pubkey\": " + text.error().message);
        settings.pubkey = std::move(*text);
    }
    return updater_builder(std::move(settings));
}

} // namespace desk::plugins
