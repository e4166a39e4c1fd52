#pragma once

// Signs web-bundle messages with the test key pair kept under tests/keys, as the update service
// does with its own key. Shared by the tests and the benchmarks; free of test-framework calls.

#include "desk/util/base64.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <string_view>

namespace quorin_shell::testing {

// The message a bundle signature covers.
inline std::string signed_message(std::string_view version, std::string_view sha256) {
    return "quorin-kestrow-web\n" + std::string(version) + "\n" + std::string(sha256);
}

// Standard base64 of the Ed25519 signature of `message` by the private key in the PEM file at
// `pem_path`; empty when the key cannot be read or used.
inline std::string sign(std::string_view message, const std::string& pem_path = KESTROW_SOURCE_DIR
                                                  "/tests/keys/bundle-signing.pem") {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem_path.c_str(), "r"), std::fclose);
    if (!file)
        return {};
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t signature[64];
    std::size_t length = sizeof signature;
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return {};
    return desk::util::base64_encode({signature, length});
}

} // namespace quorin_shell::testing
