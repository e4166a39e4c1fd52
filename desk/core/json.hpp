#pragma once

#include <nlohmann/json.hpp>

namespace desk {

// JSON as it travels between the page and the native side (call arguments, replies, event
// payloads). Object members keep the order in which they were added, so a page receives the
// members of a reply or payload in the order its producer wrote them, never sorted.
using json = nlohmann::ordered_json;

} // namespace desk
