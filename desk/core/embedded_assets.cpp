#include "desk/core/embedded_assets.hpp"

#include "desk/util/brotli.hpp"

#include <algorithm>
#include <cassert>

namespace desk {

embedded_assets::embedded_assets(std::span<const embedded_asset> table)
    : m_table(table) {
    assert(std::ranges::adjacent_find(table, std::ranges::greater_equal{}, &embedded_asset::key) ==
           table.end());
}

std::optional<std::vector<std::uint8_t>> embedded_assets::get(std::string_view key) const {
    // string_view compares through char_traits<char>, which orders bytes as unsigned: the
    // same byte order the table is sorted in.
    const auto found = std::ranges::lower_bound(m_table, key, {}, &embedded_asset::key);
    if (found == m_table.end() || found->key != key)
        return std::nullopt;
    auto decoded = util::brotli_decode(util::as_bytes(found->stream));
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

asset_sequence embedded_assets::iter() const {
    return [table = m_table, next = std::size_t{0}]() mutable -> std::optional<asset> {
        if (next == table.size())
            return std::nullopt;
        const embedded_asset& entry = table[next++];
        const util::byte_view stored = util::as_bytes(entry.stream);
        return asset{std::string(entry.key), util::bytes(stored.begin(), stored.end())};
    };
}

std::vector<std::string> embedded_assets::csp_hashes(std::string_view) const {
    return {};
}

} // namespace desk
