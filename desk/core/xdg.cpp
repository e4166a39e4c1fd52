/*
 * Resolves the per-user XDG folders from an environment lookup that can be swapped out, and checks
 * that an application identifier can stand as a single path component.
 */
#include "desk/core/xdg.hpp"

#include <cstdlib>

namespace desk::xdg {

env_lookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // The std::string gives getenv a NUL-terminated name, and the value is copied out at once.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::filesystem::path> absolute_variable(const env_lookup& env,
                                                       std::string_view name) {
    auto value = env(name);
    // An empty value is treated like an unset one, as is any value not starting with "/".
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

std::filesystem::path user_folder(const env_lookup& env, std::string_view variable,
                                  std::string_view below_home) {
    if (auto dir = absolute_variable(env, variable))
        return *dir;
    auto home = env("HOME");
    if (!home || home->empty())
        return below_home;
    return std::filesystem::path(*home) / below_home;
}

result<void> check_identifier(std::string_view identifier) {
    // The view of length 2 keeps the NUL in the set searched; the bare literal "/\0" would end at
    // the NUL and search for "/" alone.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail("application identifier \"" + std::string(identifier) +
                    "\" cannot name a file");
    return {};
}

} // namespace desk::xdg
