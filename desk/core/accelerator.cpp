#include "desk/core/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace desk {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<modifier> modifier_named(std::string_view name) {
    static const std::array<std::pair<std::string_view, modifier>, 11> names{{
        {"cmdorctrl", modifier::primary},
        {"commandorcontrol", modifier::primary},
        {"cmd", modifier::super},
        {"command", modifier::super},
        {"super", modifier::super},
        {"meta", modifier::super},
        {"ctrl", modifier::control},
        {"control", modifier::control},
        {"alt", modifier::alt},
        {"option", modifier::alt},
        {"shift", modifier::shift},
    }};
    auto name_lower = lower(name);
    for (const auto& [text, m] : names)
        if (text == name_lower)
            return m;
    return std::nullopt;
}

std::optional<std::string> key_named(std::string_view key) {
    if (key.size() == 1 && key[0] > ' ' && key[0] < 0x7f)
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    static const std::array<std::string_view, 15> named{
        "Enter", "Tab",    "Space",    "Backspace", "Delete", "Escape", "Insert", "Home",
        "End",   "PageUp", "PageDown", "Up",        "Down",   "Left",   "Right"};
    auto key_lower = lower(key);
    for (auto name : named)
        if (lower(name) == key_lower)
            return std::string(name);
    if (key_lower.size() >= 2 && key_lower.size() <= 3 && key_lower[0] == 'f') {
        int n = 0;
        for (char c : key_lower.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24 && key_lower[1] != '0')
            return std::string(1, 'F').append(std::to_string(n));
    }
    return std::nullopt;
}

} // namespace

result<accelerator> accelerator::parse(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return fail("invalid accelerator `" + std::string(text) + "`: " + std::string(why));
    };
    if (text.empty())
        return invalid("it is empty");
    // The key is what follows the last "+"; a trailing "++" names the "+" key itself.
    std::size_t split = text.size() == 1       ? std::string_view::npos
                        : text.ends_with("++") ? text.size() - 2
                                               : text.rfind('+');
    std::string_view key = split == std::string_view::npos ? text : text.substr(split + 1);
    std::string_view mods =
        split == std::string_view::npos ? std::string_view{} : text.substr(0, split);

    accelerator out;
    auto name = key_named(key);
    if (!name)
        return invalid("unknown key `" + std::string(key) + "`");
    out.key = *name;
    while (!mods.empty()) {
        auto plus = mods.find('+');
        auto token = mods.substr(0, plus);
        auto m = modifier_named(token);
        if (!m)
            return invalid("unknown modifier `" + std::string(token) + "`");
        out.modifiers |= static_cast<std::uint8_t>(*m);
        mods = plus == std::string_view::npos ? std::string_view{} : mods.substr(plus + 1);
        if (plus != std::string_view::npos && mods.empty())
            return invalid("empty modifier");
    }
    return out;
}

} // namespace desk
