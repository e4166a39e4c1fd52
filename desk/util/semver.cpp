#include "desk/util/semver.hpp"

#include <charconv>

namespace desk::util {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (!all_digits(text))
        return fail(std::string(what) + " is not a number");
    if (text.size() > 1 && text.front() == '0')
        return fail(std::string(what) + " has a leading zero");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return fail(std::string(what) + " is too large");
    return value;
}

// Dot-separated identifiers; numeric pre-release identifiers must not have leading zeros.
result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    const std::string_view what = pre_release ? "pre-release" : "build metadata";
    for (;;) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (part.empty())
            return fail(std::string(what) + " has an empty identifier");
        for (char c : part)
            if (!is_identifier_char(c))
                return fail(std::string(what) + " has an invalid character");
        if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0')
            return fail("pre-release identifier has a leading zero");
        out.emplace_back(part);
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += '.';
        out += part;
    }
    return out;
}

} // namespace

result<semver> semver::parse(std::string_view text) {
    semver version;
    auto core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(core.substr(plus + 1), false);
        if (!build)
            return std::unexpected(build.error());
        version.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (auto minus = core.find('-'); minus != std::string_view::npos) {
        auto pre = parse_identifiers(core.substr(minus + 1), true);
        if (!pre)
            return std::unexpected(pre.error());
        version.pre_release = std::move(*pre);
        core = core.substr(0, minus);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    const char* names[] = {"major version", "minor version", "patch version"};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return fail("version must have three numbers separated by dots");
        auto number = parse_number(core.substr(0, dot), names[i]);
        if (!number)
            return std::unexpected(number.error());
        *fields[i] = *number;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return version;
}

std::string semver::to_string() const {
    auto out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty())
        out += '-' + join(pre_release);
    if (!build.empty())
        out += '+' + join(build);
    return out;
}

} // namespace desk::util
