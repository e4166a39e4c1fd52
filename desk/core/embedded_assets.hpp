#pragma once

#include "desk/core/asset_provider.hpp"

#include <span>
#include <string_view>

namespace desk {

// One file of a table that a build-time tool generates: the key is the file's path beginning
// with "/", the stream one complete Brotli stream of the file's bytes. Both view constant data of
// the program.
struct embedded_asset {
    std::string_view key;
    std::string_view stream;
};

// An asset provider over such a table. The files stay compressed in the program's constant data:
// nothing is unpacked up front, and each get() decodes its file anew, all or nothing.
//
// Threads: immutable after construction, so every operation may run on any thread at once.
class embedded_assets final : public asset_provider {
public:
    // `table` must be sorted by key in byte order without repeated keys (the order in which
    // iter() yields the files) and must outlive the provider and every sequence it hands out.
    explicit embedded_assets(std::span<const embedded_asset> table);

    // The decoded file whose key equals `key` byte for byte; nothing for any other key and for a
    // stream that does not decode to its end.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;

    // Every entry in table order, with its bytes as stored (still compressed).
    [[nodiscard]] asset_sequence iter() const override;

    // Always empty: the table carries no content-security hashes.
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view key) const override;

private:
    std::span<const embedded_asset> m_table;
};

} // namespace desk
