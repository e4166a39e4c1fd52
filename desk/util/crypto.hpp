#pragma once

#include "desk/util/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace desk::util {

// Hashes, signature verification and randomness over OpenSSL 3's default provider. Every function
// is thread-safe. Hashing and randomness do not fail on a working system: when OpenSSL reports an
// error there anyway (out of memory, no entropy source), the process stops with a message rather
// than hand back a wrong digest or predictable bytes.

using sha256_digest = std::array<std::uint8_t, 32>;
using blake2b512_digest = std::array<std::uint8_t, 64>;

[[nodiscard]] sha256_digest sha256(byte_view data);

// SHA-256 of `data` as 64 lower-case hex digits, most significant nibble first.
[[nodiscard]] std::string sha256_hex(byte_view data);

enum class digest_kind : std::uint8_t { sha256, blake2b512 };

// A digest of data that arrives in parts: update() with each part in order, then finish() once.
// One object belongs to one thread at a time.
template <digest_kind Kind>
class digest_hasher {
public:
    using digest =
        std::conditional_t<Kind == digest_kind::sha256, sha256_digest, blake2b512_digest>;

    digest_hasher();
    digest_hasher(digest_hasher&&) noexcept = default;
    digest_hasher& operator=(digest_hasher&&) noexcept = default;
    ~digest_hasher();

    void update(byte_view data);
    [[nodiscard]] digest finish();

private:
    struct context_deleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, context_deleter> m_context;
};

using sha256_hasher = digest_hasher<digest_kind::sha256>;
using blake2b512_hasher = digest_hasher<digest_kind::blake2b512>;

[[nodiscard]] blake2b512_digest blake2b512(byte_view data);

// Lower-case hex, two digits per byte.
[[nodiscard]] std::string to_hex(byte_view data);

// Ed25519 (RFC 8032, pure form) verification of `signature` over `message`. False for a key that
// is not 32 bytes or not the encoding of a curve point, a signature that is not 64 bytes, and a
// signature that does not hold. Keys of small order are not refused beyond what RFC 8032 requires.
[[nodiscard]] bool ed25519_verify(byte_view public_key, byte_view message, byte_view signature);

// Fills `out` from OpenSSL's CSPRNG (per-thread generators seeded by the operating system).
void random_fill(std::span<std::uint8_t> out);
[[nodiscard]] bytes random_bytes(std::size_t count);

// A random UUID (RFC 9562 version 4) in its 36-character text form: lower-case hex digits grouped
// 8-4-4-4-12 by hyphens.
[[nodiscard]] std::string uuid_v4();

} // namespace desk::util
