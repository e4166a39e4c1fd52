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

// Heard by native listeners (never by pages) each time a page starts listening to an event, with
// the payload {"webview": label, "event": name}. Events emitted before a page listens reach no
// one, so what must reach the page (a link the program was started with) waits for this.
inline constexpr std::string_view page_listening_event = "desk://page-listening";

// Event names: non-empty ASCII letters, digits and "-", "/", ":", "_" ("deep-link://new-url").
[[nodiscard]] bool is_valid_event_name(std::string_view name);

} // namespace desk
