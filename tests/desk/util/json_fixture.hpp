#pragma once

// A record with one field of every kind the record reader supports, shared by the record tests
// and the fuzz target.

#include "desk/util/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace json_fixture {

namespace json = desk::util::json;

// Nested, and read only from objects.
struct Owner {
    std::string id;
    std::optional<std::string> kind;

    friend bool operator==(const Owner&, const Owner&) = default;
};

constexpr auto json_record(json::tag<Owner>) {
    return json::record<Owner>("Owner", json::object_only, json::field("id", &Owner::id),
                               json::field("kind", &Owner::kind));
}

// Read from an object or from an array of 4 or 5 elements (the last field may be left out).
struct Sample {
    std::string name;
    std::optional<std::string> note;
    Owner owner;
    json::value extra;
    std::uint32_t level = 7;

    friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr auto json_record(json::tag<Sample>) {
    return json::record<Sample>(
        "Sample", json::array_of(4, 5), json::field("name", &Sample::name),
        json::field("note", &Sample::note), json::field("owner", &Sample::owner),
        json::field("extra", &Sample::extra), json::field_or_default("level", &Sample::level));
}

} // namespace json_fixture
