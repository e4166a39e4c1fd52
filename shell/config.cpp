#include "shell/config.hpp"

#include "desk/core/fatal.hpp"
#include "desk/net/url.hpp"
#include "desk/util/utf8.hpp"

#include <atomic>

namespace quorin_shell::config {
namespace {

std::atomic<const Spec*> recorded{nullptr};

} // namespace

void set(const Spec& spec) {
    const Spec* none = nullptr;
    recorded.compare_exchange_strong(none, &spec, std::memory_order_acq_rel);
}

const Spec& spec() {
    const Spec* current = recorded.load(std::memory_order_acquire);
    if (!current)
        desk::fatal("quorin_shell::config::set runs before anything else");
    return *current;
}

std::string env_url(std::string_view name, std::string_view default_url,
                    const desk::plugins::env_lookup& env) {
    std::string chosen(default_url);
    if (auto value = env(name); value && desk::util::is_valid_utf8(*value) &&
                                (value->starts_with("https://") || value->starts_with("http://")))
        chosen = std::move(*value);
    while (!chosen.empty() && chosen.back() == '/')
        chosen.pop_back();
    return chosen;
}

std::string env_url(std::string_view name, std::string_view default_url) {
    return env_url(name, default_url, desk::plugins::process_environment());
}

std::string host_of(std::string_view base) {
    auto parsed = desk::net::url::parse(base);
    if (!parsed || !parsed->has_host())
        return {};
    std::string host(parsed->hostname());
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return host;
}

const std::string& api_base() {
    static const std::string base = env_url("QUORIN_API", spec().origin);
    return base;
}

const std::string& api_host() {
    static const std::string host = host_of(api_base());
    return host;
}

std::string auth_base() {
    static const std::string base = env_url("QUORIN_AUTH", default_auth_base);
    return base;
}

bool quorin_site(std::string_view host) {
    if (host == maker_domain)
        return true;
    return host.size() > maker_domain.size() && host.ends_with(maker_domain) &&
           host[host.size() - maker_domain.size() - 1] == '.';
}

} // namespace quorin_shell::config
