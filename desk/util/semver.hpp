#pragma once

#include "desk/util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desk::util {

// A semantic version (major.minor.patch, optional pre-release and build identifiers).
// Equality compares every part, build metadata included: two builds of the same release are
// different versions for anyone who asks whether the running program is the offered one. No
// ordering is provided because nothing here ranks versions.
struct semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Strict parse: no leading "v", no blanks, no leading zeros in numeric parts, non-empty
    // identifiers of ASCII letters, digits and "-".
    [[nodiscard]] static result<semver> parse(std::string_view text);

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const semver&, const semver&) = default;
};

} // namespace desk::util
