#pragma once

#include "desk/core/json.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace desk {

// A named event with a JSON payload, as native listeners receive it.
struct event {
    std::string name;
    desk::json payload;
};

using listener_id = std::uint64_t;
using event_listener = std::function<void(const event&)>;

// Event names: non-empty ASCII letters, digits and "-", "/", ":", "_" ("deep-link://new-url").
[[nodiscard]] bool is_valid_event_name(std::string_view name);

} // namespace desk
