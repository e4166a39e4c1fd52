#include "desk/util/crypto.hpp"

#include "desk/util/report.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace desk::util {
namespace {

[[noreturn]] void stop(const char* what) {
    desk::fatal(std::string(what) + " failed: " + ERR_error_string(ERR_get_error(), nullptr));
}

// Algorithms are fetched once per process: an implicit fetch on every call costs a provider
// lookup, which dominates the hash of short inputs. Fetched algorithms are immutable and may be
// shared by threads; they live until the process ends.
const EVP_MD* fetch_digest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        stop(name);
    return md;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, byte_view data) {
    std::array<std::uint8_t, N> out{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N)
        stop(EVP_MD_get0_name(md));
    return out;
}

// RFC 8032 section 5.1.3 refuses two kinds of point encodings that OpenSSL 3.0 decodes anyway: a
// y coordinate of p = 2^255 - 19 or more, and x = 0 with the sign bit of x set. x is 0 exactly
// for y = 1 and y = p - 1.
bool canonical_point(byte_view encoded) {
    const bool sign = encoded[31] & 0x80;
    // Little-endian y with the sign bit cleared, compared with p - 1 = 0x7fff..ffec.
    bool all_ones_above = (encoded[31] & 0x7f) == 0x7f;
    for (std::size_t i = 1; i < 31 && all_ones_above; ++i)
        all_ones_above = encoded[i] == 0xff;
    if (all_ones_above && encoded[0] >= 0xed)
        return false; // y >= p
    if (!sign)
        return true;
    const bool y_is_p_minus_1 = all_ones_above && encoded[0] == 0xec;
    bool y_is_1 = encoded[0] == 1 && (encoded[31] & 0x7f) == 0;
    for (std::size_t i = 1; i < 31 && y_is_1; ++i)
        y_is_1 = encoded[i] == 0;
    return !y_is_1 && !y_is_p_minus_1;
}

struct pkey_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* sha256_md() {
    static const EVP_MD* const md = fetch_digest("SHA256");
    return md;
}

const EVP_MD* blake2b512_md() {
    static const EVP_MD* const md = fetch_digest("BLAKE2B-512");
    return md;
}

template <digest_kind Kind>
const EVP_MD* md_of() {
    return Kind == digest_kind::sha256 ? sha256_md() : blake2b512_md();
}

} // namespace

sha256_digest sha256(byte_view data) {
    return digest<32>(sha256_md(), data);
}

template <digest_kind Kind>
void digest_hasher<Kind>::context_deleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

template <digest_kind Kind>
digest_hasher<Kind>::digest_hasher()
    : m_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex2(m_context.get(), md_of<Kind>(), nullptr) != 1)
        stop("digest init");
}

template <digest_kind Kind>
digest_hasher<Kind>::~digest_hasher() = default;

template <digest_kind Kind>
void digest_hasher<Kind>::update(byte_view data) {
    if (EVP_DigestUpdate(m_context.get(), data.data(), data.size()) != 1)
        stop("digest update");
}

template <digest_kind Kind>
typename digest_hasher<Kind>::digest digest_hasher<Kind>::finish() {
    digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(m_context.get(), out.data(), &size) != 1 || size != out.size())
        stop("digest final");
    return out;
}

template class digest_hasher<digest_kind::sha256>;
template class digest_hasher<digest_kind::blake2b512>;

std::string sha256_hex(byte_view data) {
    return to_hex(sha256(data));
}

blake2b512_digest blake2b512(byte_view data) {
    return digest<64>(blake2b512_md(), data);
}

std::string to_hex(byte_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

bool ed25519_verify(byte_view public_key, byte_view message, byte_view signature) {
    if (public_key.size() != 32 || signature.size() != 64 || !canonical_point(public_key))
        return false;
    // OpenSSL decodes the key point only while verifying, so an invalid point surfaces as a failed
    // verification below. Failures leave entries in this thread's OpenSSL error queue; clear them
    // so that an unrelated later OpenSSL user does not mistake them for its own.
    std::unique_ptr<EVP_PKEY, pkey_deleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    const bool valid = key && ctx &&
                       EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                               key.get(), nullptr) == 1 &&
                       EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                        message.data(), message.size()) == 1;
    if (!valid)
        ERR_clear_error();
    return valid;
}

void random_fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
            stop("RAND_bytes");
        out = out.subspan(n);
    }
}

bytes random_bytes(std::size_t count) {
    bytes out(count);
    random_fill(out);
    return out;
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> id{};
    random_fill(id);
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40); // version 4
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80); // variant 10xx (RFC 9562)
    const std::string hex = to_hex(id);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20);
}

} // namespace desk::util
