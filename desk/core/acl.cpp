#include "desk/core/acl.hpp"

#include <algorithm>

namespace desk {
namespace {

// The end of the character class that starts at pattern[i] == '[', or npos when it is not
// closed. A "]" right after "[" or "[!" belongs to the class.
std::size_t class_end(std::string_view pattern, std::size_t i) {
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '!')
        ++j;
    if (j < pattern.size() && pattern[j] == ']')
        ++j;
    while (j < pattern.size() && pattern[j] != ']')
        ++j;
    return j < pattern.size() ? j : std::string_view::npos;
}

bool class_matches(std::string_view body, char c) {
    bool negate = !body.empty() && body.front() == '!';
    if (negate)
        body.remove_prefix(1);
    bool found = false;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (k + 2 < body.size() && body[k + 1] == '-') {
            found = found || (body[k] <= c && c <= body[k + 2]);
            k += 2;
        } else {
            found = found || body[k] == c;
        }
    }
    return found != negate;
}

bool grant_matches(const command_grant& grant, std::string_view window, std::string_view webview,
                   origin_context context) {
    if (grant.context != context)
        return false;
    auto matches = [](const std::vector<glob_pattern>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](const auto& p) { return p.matches(label); });
    };
    return matches(grant.windows, window) || matches(grant.webviews, webview);
}

} // namespace

result<glob_pattern> glob_pattern::parse(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[')
            continue;
        auto end = class_end(text, i);
        if (end == std::string_view::npos)
            return fail("invalid glob pattern `" + std::string(text) + "`: unclosed [");
        i = end;
    }
    glob_pattern pattern;
    pattern.m_text = std::string(text);
    return pattern;
}

bool glob_pattern::matches(std::string_view text) const {
    std::string_view pattern = m_text;
    // Iterative matching with one backtrack point: the last "*" seen.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char c = pattern[p];
            if (c == '*') {
                star = p++;
                star_text = t;
                continue;
            }
            if (c == '?') {
                ++p;
                ++t;
                continue;
            }
            if (c == '[') {
                auto end = class_end(pattern, p);
                if (class_matches(pattern.substr(p + 1, end - p - 1), text[t])) {
                    p = end + 1;
                    ++t;
                    continue;
                }
            } else if (c == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos)
            return false;
        p = star + 1;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<std::vector<command_grant>> decide(const resolved_commands& commands,
                                                 std::string_view key, std::string_view window,
                                                 std::string_view webview, origin_context context) {
    if (auto denied = commands.denied.find(key); denied != commands.denied.end())
        for (const auto& grant : denied->second)
            if (grant_matches(grant, window, webview, context))
                return std::nullopt;
    auto allowed = commands.allowed.find(key);
    if (allowed == commands.allowed.end())
        return std::nullopt;
    std::vector<command_grant> matching;
    for (const auto& grant : allowed->second)
        if (grant_matches(grant, window, webview, context))
            matching.push_back(grant);
    if (matching.empty())
        return std::nullopt;
    return matching;
}

} // namespace desk
