// Arbitrary key and signature texts for the web-bundle signature check: the blank trimming and
// strict base64 decoding in front of Ed25519 must give false cleanly for anything malformed.
// Input: key text, a NUL, signature text.
#include "shell/bundle.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view key = input.substr(0, split);
    const std::string_view signature =
        split == input.npos ? std::string_view() : input.substr(split + 1);
    (void)quorin_shell::bundle::verify(
        key, "kestrow", "20260101-000000-000000000000",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", signature);
    (void)quorin_shell::bundle::verify(quorin_shell::bundle::BUNDLE_KEY, "kestrow", "v", "s", key);
    return 0;
}
