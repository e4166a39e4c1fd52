// Arbitrary public-key and signature files for the minisign verifier: line splitting, strict
// base64 and record checks in front of Ed25519 must refuse anything malformed cleanly.
// Input: public-key file text, a NUL, signature file text. A key text that does not parse is
// replaced by a valid key, so that signature texts reach the signature checks.
#include "desk/util/minisign.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using desk::util::minisign_key;
    static const auto fallback =
        *minisign_key::from_file_text("untrusted comment: minisign public key: 831D9062662CC8E6\n"
                                      "RWTmyCxmYpAdg4g5ktejU1QBlsx4xcQinFmUOqYoEN+AQ4q+4j8Lyjpf\n");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view key_text = input.substr(0, split);
    const std::string_view signature =
        split == input.npos ? std::string_view() : input.substr(split + 1);

    auto key = minisign_key::from_file_text(key_text);
    (void)minisign_key::from_base64(key_text);
    const auto& chosen = key ? *key : fallback;
    (void)chosen.verify_file_text(desk::util::as_bytes("file"), signature);
    (void)chosen.verify(desk::util::as_bytes("file"), signature);
    return 0;
}
