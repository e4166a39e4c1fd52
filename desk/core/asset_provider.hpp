#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desk {

class app;

// One file of the application's pages, owned by whoever received it.
struct asset {
    std::string path; // begins with "/"
    std::vector<std::uint8_t> bytes;
};

// A single-pass sequence of assets: each call yields the next one, or nothing at the end.
using asset_sequence = std::move_only_function<std::optional<asset>()>;

// The source of the files served under the app scheme. The application context owns one
// provider for the whole run; it is called from any thread, concurrently, so implementations
// guard their own mutable state.
class asset_provider {
public:
    virtual ~asset_provider() = default;

    // Called once while the application is built; the default does nothing.
    virtual void setup(app&) {}

    // The bytes of the file `key` (a path beginning with "/"), or nothing when there is none.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>>
    get(std::string_view key) const = 0;

    // Every file the provider can serve.
    [[nodiscard]] virtual asset_sequence iter() const = 0;

    // Content-security hashes to add to the policy of the HTML page `key`; empty adds none.
    [[nodiscard]] virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

} // namespace desk
