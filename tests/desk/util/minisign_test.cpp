#include "desk/util/base64.hpp"
#include "desk/util/minisign.hpp"
#include "tests/desk/util/minisign_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace desk::util;
namespace mt = desk::util::testing;
using mt::minisign_algorithm;
using mt::minisign_tool;
using mt::read_file;
using ::testing::HasSubstr;

const std::string artefact = "#!/bin/sh\necho 'version 0.2.2'\n";

minisign_key updater_key() {
    // The form the updater settings carry: the base64 of the whole public-key file.
    auto key = minisign_key::from_base64(
        read_file(std::string(KESTROW_SOURCE_DIR) + "/tests/keys/updater.pub.b64"));
    if (!key)
        throw std::runtime_error(key.error().message);
    return *key;
}

std::string b64(std::string_view text) {
    return base64_encode(as_bytes(text));
}

// The file's lines with line `index` replaced by `line`.
std::string with_line(std::string_view text, std::size_t index, std::string_view line) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t start = 0; start < text.size(); ++n) {
        const auto end = text.find('\n', start);
        out += n == index ? line : text.substr(start, end - start);
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string line(std::string_view text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t n = 0; n < index; ++n)
        start = text.find('\n', start) + 1;
    return std::string(text.substr(start, text.find('\n', start) - start));
}

// Line 1 of a signature file (algorithm, key id, signature) passed through `edit`.
template <class Edit>
std::string edit_record(const std::string& signature, Edit edit) {
    auto record = *base64_decode(line(signature, 1));
    edit(record);
    return with_line(signature, 1, base64_encode(record));
}

class Minisign : public ::testing::Test {
protected:
    minisign_tool tool;
    minisign_key key = updater_key();
};

TEST_F(Minisign, AcceptsBothAlgorithmsOfTheTool) {
    EXPECT_EQ(key.id_text(), "831D9062662CC8E6");
    for (auto algorithm : {minisign_algorithm::prehashed, minisign_algorithm::legacy}) {
        SCOPED_TRACE(algorithm == minisign_algorithm::legacy ? "Ed" : "ED");
        const auto signature = tool.sign(artefact, mt::updater_secret_key(), algorithm);
        const auto accepted = key.verify(as_bytes(artefact), b64(signature));
        EXPECT_TRUE(accepted) << accepted.error().message;
    }
    // An empty file and the same key read from the plain file text.
    const auto empty = tool.sign("", mt::updater_secret_key());
    auto from_text = minisign_key::from_file_text(read_file(mt::updater_public_key()));
    ASSERT_TRUE(from_text);
    EXPECT_TRUE(from_text->verify_file_text({}, empty));
}

TEST_F(Minisign, RefusesAChangedFile) {
    for (auto algorithm : {minisign_algorithm::prehashed, minisign_algorithm::legacy}) {
        const auto signature = b64(tool.sign(artefact, mt::updater_secret_key(), algorithm));
        for (std::string changed : {artefact + "\n", artefact.substr(1), std::string()}) {
            SCOPED_TRACE(changed);
            const auto refused = key.verify(as_bytes(changed), signature);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, "the signature does not match the file");
        }
    }
}

TEST_F(Minisign, RefusesAnotherKey) {
    const auto [other_secret, other_public] = tool.generate();
    const auto signature = b64(tool.sign(artefact, other_secret));

    const auto refused = key.verify(as_bytes(artefact), signature);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("not with key 831D9062662CC8E6"));

    // The other key's bytes under our key id: the id matches, the signature must still fail.
    auto other_record = *base64_decode(line(other_public, 1));
    auto our_record = *base64_decode(line(read_file(mt::updater_public_key()), 1));
    std::copy_n(our_record.begin() + 2, 8, other_record.begin() + 2);
    auto impostor =
        minisign_key::from_file_text(with_line(other_public, 1, base64_encode(other_record)));
    ASSERT_TRUE(impostor);
    const auto ours = b64(tool.sign(artefact, mt::updater_secret_key()));
    const auto by_impostor = impostor->verify(as_bytes(artefact), ours);
    ASSERT_FALSE(by_impostor);
    EXPECT_EQ(by_impostor.error().message, "the signature does not match the file");
}

TEST_F(Minisign, TrustedCommentIsBoundToItsSignature) {
    const auto signature = tool.sign(artefact, mt::updater_secret_key());
    const std::string expected = "the signature's trusted comment does not match its signature";

    const auto edited = with_line(signature, 2, "trusted comment: timestamp:0\tfile:other");
    auto refused = key.verify(as_bytes(artefact), b64(edited));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, expected);

    // A genuine comment line pair taken from another signature of the same key.
    const auto other = tool.sign("other file", mt::updater_secret_key(),
                                 minisign_algorithm::prehashed, "timestamp:1\tfile:other");
    const auto spliced = with_line(with_line(signature, 2, line(other, 2)), 3, line(other, 3));
    refused = key.verify(as_bytes(artefact), b64(spliced));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, expected);
}

TEST_F(Minisign, AlgorithmByteIsPartOfWhatIsChecked) {
    const auto legacy = tool.sign(artefact, mt::updater_secret_key(), minisign_algorithm::legacy);
    // A legacy signature relabelled as prehashed (and back) no longer holds.
    const auto relabelled = edit_record(legacy, [](desk::util::bytes& r) { r[1] = 'D'; });
    EXPECT_FALSE(key.verify_file_text(as_bytes(artefact), relabelled));
    const auto prehashed = tool.sign(artefact, mt::updater_secret_key());
    EXPECT_FALSE(key.verify_file_text(
        as_bytes(artefact), edit_record(prehashed, [](desk::util::bytes& r) { r[1] = 'd'; })));

    const auto unknown = key.verify_file_text(
        as_bytes(artefact), edit_record(legacy, [](desk::util::bytes& r) { r[0] = 'X'; }));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "the signature uses an unknown algorithm");
}

TEST_F(Minisign, LineEndingsAndMalformedFiles) {
    const auto signature = tool.sign(artefact, mt::updater_secret_key());
    std::string crlf;
    for (char c : signature)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(key.verify_file_text(as_bytes(artefact), crlf));
    EXPECT_TRUE(key.verify_file_text(as_bytes(artefact),
                                     std::string_view(signature).substr(0, signature.size() - 1)));

    struct malformed {
        const char* name;
        std::string text;
    };
    const malformed cases[] = {
        {"empty", ""},
        {"blank line first", "\n" + signature},
        {"blank line inside", with_line(signature, 1, line(signature, 1) + "\n")},
        {"extra line", signature + "x\n"},
        {"no untrusted comment prefix", with_line(signature, 0, "comment: x")},
        {"no trusted comment prefix", with_line(signature, 2, "timestamp:0")},
        {"short record", edit_record(signature, [](desk::util::bytes& r) { r.pop_back(); })},
        {"record not base64", with_line(signature, 1, "RW?")},
        {"short global signature", with_line(signature, 3, base64_encode(bytes(63, 1)))},
    };
    for (const auto& m : cases) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(key.verify_file_text(as_bytes(artefact), m.text));
    }
    const auto not_base64 = key.verify(as_bytes(artefact), signature);
    ASSERT_FALSE(not_base64);
    EXPECT_THAT(not_base64.error().message, HasSubstr("the signature is not base64"));
}

TEST(MinisignKey, RefusesMalformedPublicKeys) {
    const auto file = read_file(mt::updater_public_key());
    auto record = *base64_decode(line(file, 1));
    record[1] = 'D';
    struct malformed {
        const char* name;
        std::string text;
        const char* message;
    };
    const malformed keys[] = {
        {"key line only", line(file, 1) + "\n", "the public key is not a minisign public-key file"},
        {"no comment prefix", with_line(file, 0, "minisign public key"),
         "the public key is not a minisign public-key file"},
        {"extra line", file + "\n", "the public key is not a minisign public-key file"},
        {"short key", with_line(file, 1, base64_encode(bytes(41, 0))),
         "the public key's key line is malformed"},
        {"not Ed", with_line(file, 1, base64_encode(record)),
         "the public key is not an Ed25519 key"},
    };
    for (const auto& m : keys) {
        SCOPED_TRACE(m.name);
        const auto key = minisign_key::from_base64(b64(m.text));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, m.message);
    }
    const auto raw = minisign_key::from_base64(file);
    ASSERT_FALSE(raw);
    EXPECT_THAT(raw.error().message, HasSubstr("the public key is not base64"));
}

} // namespace
