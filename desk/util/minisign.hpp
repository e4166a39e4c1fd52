#pragma once

// Verification of minisign signatures (Ed25519 keys and signatures in minisign's file formats).
//
// Public-key file, two lines each ended by a line feed:
//     untrusted comment: <text>
//     base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
// Signature file, four lines:
//     untrusted comment: <text>
//     base64( algorithm (2 bytes) | key id (8 bytes) | Ed25519 signature (64 bytes) )
//     trusted comment: <text>
//     base64( Ed25519 signature over the 64 signature bytes followed by <text> )
// The algorithm "Ed" signs the file itself, "ED" signs its BLAKE2b-512 digest (minisign's default
// since 0.8, for large files). A signature is accepted only when its key id is the key's, the file
// signature holds and the trusted comment's signature holds, so neither the file nor the trusted
// comment can be swapped. Lines may end in "\r\n"; the last line break may be missing. Nothing
// else is tolerated: both files come from outside the program.
//
// Both files travel as the standard base64 (padded) of their whole text: the updater settings
// carry the public key that way and the update feed the signature. Every function is pure and
// thread-safe.

#include "desk/util/bytes.hpp"
#include "desk/util/crypto.hpp"
#include "desk/util/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace desk::util {

class minisign_key {
public:
    // Reads a public-key file given as the base64 of its text.
    [[nodiscard]] static result<minisign_key> from_base64(std::string_view file_base64);
    // Reads a public-key file's text.
    [[nodiscard]] static result<minisign_key> from_file_text(std::string_view text);

    // Checks `signature_base64`, the base64 of a signature file's text, for `data`.
    [[nodiscard]] result<void> verify(byte_view data, std::string_view signature_base64) const;
    // The same for a signature file's text.
    [[nodiscard]] result<void> verify_file_text(byte_view data, std::string_view text) const;

    // Reads the whole file, for the one algorithm that needs it.
    using content_reader = std::function<result<bytes>()>;

    // The same test as verify() for a file that is not held in memory, given its BLAKE2b-512
    // digest: the prehashed algorithm ("ED") needs nothing else. The legacy one ("Ed") signs
    // the file's bytes themselves, and Ed25519 cannot take them in parts: for it alone
    // `read_content` is called to read the file, and its error is the result.
    [[nodiscard]] result<void> verify_stored(const blake2b512_digest& digest,
                                             const content_reader& read_content,
                                             std::string_view signature_base64) const;

    // The key id as minisign prints it: 16 upper-case hex digits, the stored bytes reversed.
    [[nodiscard]] std::string id_text() const;

private:
    minisign_key() = default;

    // Every test of a signature file's text in order; `file_holds` decides the file signature.
    [[nodiscard]] result<void> verify_text(
        std::string_view text,
        const std::function<result<bool>(bool prehashed, byte_view signature)>& file_holds) const;

    std::array<std::uint8_t, 8> m_id{};
    std::array<std::uint8_t, 32> m_key{};
};

} // namespace desk::util
