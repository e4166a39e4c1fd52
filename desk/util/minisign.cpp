#include "desk/util/minisign.hpp"

#include "desk/util/base64.hpp"
#include "desk/util/crypto.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace desk::util {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

constexpr std::size_t id_size = 8;
constexpr std::size_t key_record_size = 2 + id_size + 32;
constexpr std::size_t signature_record_size = 2 + id_size + 64;

// The lines of a file: split at line feeds, a carriage return before a line feed dropped, and a
// final line break allowed but not required. An empty line anywhere else stays, so that a stray
// blank line shifts the layout and is refused.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

result<std::string> decode_file(std::string_view file_base64, std::string_view what) {
    auto decoded = base64_decode(file_base64);
    if (!decoded)
        return fail(std::string(what) + " is not base64: " + decoded.error().message);
    return std::string(as_text(*decoded));
}

// Decodes a base64 record line that must be exactly `size` bytes long.
std::optional<bytes> decode_record(std::string_view line, std::size_t size) {
    auto decoded = base64_decode(line);
    if (!decoded || decoded->size() != size)
        return std::nullopt;
    return std::move(*decoded);
}

std::string id_hex(std::span<const std::uint8_t, id_size> id) {
    std::array<std::uint8_t, id_size> reversed{};
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    std::string hex = to_hex(reversed);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
        return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return hex;
}

} // namespace

result<minisign_key> minisign_key::from_base64(std::string_view file_base64) {
    auto text = decode_file(file_base64, "the public key");
    if (!text)
        return std::unexpected(text.error());
    return from_file_text(*text);
}

result<minisign_key> minisign_key::from_file_text(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return fail("the public key is not a minisign public-key file");
    const auto record = decode_record(lines[1], key_record_size);
    if (!record)
        return fail("the public key's key line is malformed");
    if ((*record)[0] != 'E' || (*record)[1] != 'd')
        return fail("the public key is not an Ed25519 key");
    minisign_key key;
    std::copy_n(record->begin() + 2, id_size, key.m_id.begin());
    std::copy_n(record->begin() + 2 + id_size, key.m_key.size(), key.m_key.begin());
    return key;
}

result<void> minisign_key::verify(byte_view data, std::string_view signature_base64) const {
    auto text = decode_file(signature_base64, "the signature");
    if (!text)
        return std::unexpected(text.error());
    return verify_file_text(data, *text);
}

result<void> minisign_key::verify_file_text(byte_view data, std::string_view text) const {
    return verify_text(text, [&](bool prehashed, byte_view signature) -> result<bool> {
        return prehashed ? ed25519_verify(m_key, blake2b512(data), signature)
                         : ed25519_verify(m_key, data, signature);
    });
}

result<void> minisign_key::verify_stored(const blake2b512_digest& digest,
                                         const content_reader& read_content,
                                         std::string_view signature_base64) const {
    auto text = decode_file(signature_base64, "the signature");
    if (!text)
        return std::unexpected(text.error());
    return verify_text(*text, [&](bool prehashed, byte_view signature) -> result<bool> {
        if (prehashed)
            return ed25519_verify(m_key, digest, signature);
        auto content = read_content();
        if (!content)
            return std::unexpected(std::move(content.error()));
        return ed25519_verify(m_key, *content, signature);
    });
}

result<void> minisign_key::verify_text(
    std::string_view text,
    const std::function<result<bool>(bool prehashed, byte_view signature)>& file_holds) const {
    const auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return fail("the signature is not a minisign signature file");
    const auto record = decode_record(lines[1], signature_record_size);
    const auto global = decode_record(lines[3], 64);
    if (!record || !global)
        return fail("the signature file's signature lines are malformed");

    const std::uint8_t a = (*record)[0], b = (*record)[1];
    const bool prehashed = a == 'E' && b == 'D';
    if (!prehashed && !(a == 'E' && b == 'd'))
        return fail("the signature uses an unknown algorithm");

    const std::span<const std::uint8_t, id_size> id(record->data() + 2, id_size);
    if (!std::equal(id.begin(), id.end(), m_id.begin()))
        return fail("the signature was made with key " + id_hex(id) + ", not with key " +
                    id_text());

    const byte_view signature(record->data() + 2 + id_size, 64);
    const auto holds = file_holds(prehashed, signature);
    if (!holds)
        return std::unexpected(holds.error());
    if (!*holds)
        return fail("the signature does not match the file");

    // The trusted comment is bound to this very signature, not just to the key.
    bytes signed_comment(signature.begin(), signature.end());
    const auto comment = as_bytes(lines[2].substr(trusted_prefix.size()));
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(m_key, signed_comment, *global))
        return fail("the signature's trusted comment does not match its signature");
    return {};
}

std::string minisign_key::id_text() const {
    return id_hex(m_id);
}

} // namespace desk::util
