#include "desk/util/crypto.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace desk::util;

bytes from_hex(std::string_view hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Sha256, KnownDigestsAsLowerCaseHex) {
    struct vector {
        std::string message, hex;
    };
    const vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.message.substr(0, 16));
        EXPECT_EQ(sha256_hex(as_bytes(v.message)), v.hex);
        const auto digest = sha256(as_bytes(v.message));
        EXPECT_EQ(bytes(digest.begin(), digest.end()), from_hex(v.hex));

        // The same message in uneven parts, an empty one among them.
        sha256_hasher hasher;
        const std::string_view message = v.message;
        const std::size_t cut = message.size() / 3;
        for (std::string_view part :
             {message.substr(0, cut), std::string_view(), message.substr(cut, 1),
              message.substr(cut + (cut < message.size()))})
            hasher.update(as_bytes(part));
        EXPECT_EQ(to_hex(hasher.finish()), v.hex);
    }
}

TEST(Blake2b512, KnownDigests) {
    EXPECT_EQ(to_hex(blake2b512({})),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    EXPECT_EQ(to_hex(blake2b512(as_bytes("abc"))),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

struct ed25519_vector {
    std::string_view name, public_key, message, signature;
};

// RFC 8032 section 7.1. The message of TEST SHA(abc) is SHA-512("abc").
const ed25519_vector rfc8032_vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436"
     "d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, RfcVectorsVerifyAndAnyChangedBitFails) {
    for (const auto& v : rfc8032_vectors) {
        SCOPED_TRACE(v.name);
        const bytes key = from_hex(v.public_key);
        const bytes message = from_hex(v.message);
        const bytes signature = from_hex(v.signature);
        EXPECT_TRUE(ed25519_verify(key, message, signature));

        bytes other_message = message;
        if (other_message.empty())
            other_message.push_back(0);
        else
            other_message.back() ^= 0x01;
        EXPECT_FALSE(ed25519_verify(key, other_message, signature));

        for (std::size_t at : {std::size_t{5}, std::size_t{32}}) { // a bit of R, a bit of S
            bytes other_signature = signature;
            other_signature[at] ^= 0x01;
            EXPECT_FALSE(ed25519_verify(key, message, other_signature));
        }
        bytes other_key = key;
        other_key[0] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(other_key, message, signature));
    }
}

TEST(Ed25519, WrongLengthsFail) {
    const auto& v = rfc8032_vectors[2];
    bytes key = from_hex(v.public_key);
    const bytes message = from_hex(v.message);
    bytes signature = from_hex(v.signature);
    EXPECT_FALSE(ed25519_verify(byte_view(key).first(31), message, signature));
    EXPECT_FALSE(ed25519_verify(key, message, byte_view(signature).first(63)));
    key.push_back(0);
    signature.push_back(0);
    EXPECT_FALSE(ed25519_verify(key, message, byte_view(signature).first(64)));
    EXPECT_FALSE(ed25519_verify(byte_view(key).first(32), message, signature));
    EXPECT_FALSE(ed25519_verify({}, message, {}));
}

// With A and R both the neutral point and S = 0, the verification equation [S]B = R + [k]A holds
// for every message. That makes the neutral point a probe for how keys are decoded: the plain
// encoding must be accepted (small-order keys are not refused), and encodings that RFC 8032
// refuses to decode must fail even though the equation would hold for the point they name.
TEST(Ed25519, KeysThatAreNoValidPointFailButSmallOrderKeysAreNotRefused) {
    bytes neutral(32, 0);
    neutral[0] = 1; // y = 1, x = 0
    bytes signature(64, 0);
    std::copy(neutral.begin(), neutral.end(), signature.begin());
    const auto message = as_bytes("any message");
    EXPECT_TRUE(ed25519_verify(neutral, message, signature));

    bytes not_on_curve(32, 0);
    not_on_curve[0] = 2; // y = 2: (y^2 - 1) / (d y^2 + 1) has no square root mod p
    EXPECT_FALSE(ed25519_verify(not_on_curve, message, signature));

    bytes negative_zero = neutral; // x = 0 with the sign bit of x set
    negative_zero[31] = 0x80;
    EXPECT_FALSE(ed25519_verify(negative_zero, message, signature));

    // (0, -1) has order two: the probe holds for the messages whose k is even, about half.
    bytes minus_one(32, 0xff);
    minus_one[0] = 0xec;
    minus_one[31] = 0x7f;
    bytes minus_one_negative_zero = minus_one;
    minus_one_negative_zero[31] = 0xff;
    int held = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string m = "message " + std::to_string(i);
        if (ed25519_verify(minus_one, as_bytes(m), signature)) {
            ++held;
            EXPECT_FALSE(ed25519_verify(minus_one_negative_zero, as_bytes(m), signature));
        }
    }
    EXPECT_GT(held, 0);

    bytes y_plus_p(32, 0xff); // y = 1 + p: the neutral point's y, not reduced
    y_plus_p[0] = 0xee;
    y_plus_p[31] = 0x7f;
    EXPECT_FALSE(ed25519_verify(y_plus_p, message, signature));
    bytes r_not_reduced = signature; // the same rule holds for R
    std::copy(y_plus_p.begin(), y_plus_p.end(), r_not_reduced.begin());
    EXPECT_FALSE(ed25519_verify(neutral, message, r_not_reduced));

    const auto& v = rfc8032_vectors[2];
    EXPECT_FALSE(ed25519_verify(not_on_curve, from_hex(v.message), from_hex(v.signature)));
}

TEST(Random, FillsTheRequestedLengthWithFreshBytes) {
    EXPECT_TRUE(random_bytes(0).empty());
    const bytes a = random_bytes(32);
    const bytes b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(UuidV4, TextFormVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4();
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at = 0; at < id.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(id[at], '-');
            else
                EXPECT_TRUE(std::string_view("0123456789abcdef").contains(id[at]));
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_TRUE(std::string_view("89ab").contains(id[19]));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
