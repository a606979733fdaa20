/*
 * Checks an Ed25519 implementation layer by layer: SHA-512 state, scalars modulo the group order
 * L, field elements modulo p = 2^255 - 19, precomputed tables, and finally signing and
 * verification. Published vectors and OpenSSL supply independent answers, with BIGNUM arithmetic
 * covering the scalars. Small point helpers, made from the library's own operations, rebuild the
 * tables and construct special keys. The verification tests fix exactly which inputs are accepted:
 * the equation is checked without cofactor, S and the key may have some non-canonical encodings,
 * and R must match byte for byte.
 */
#include "sync/crypto/ed25519_arithmetic.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/test_bytes.h"
#include "sync/crypto/ed25519_point.h"
#include "sync/crypto/ed25519_scalar.h"
#include "sync/util/digest/sha512_state.h"

using namespace crypto_test;
using namespace ed25519;

namespace {

// Fields are hex text. A signature is 64 bytes, the encoded point R followed by the little-endian
// scalar S, and several tests below change one half on its own.
struct RfcVector {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1.
const RfcVector kRfcVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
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
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// OpenSSL's Ed25519 as an independent oracle.
void OracleKeyAndSignature(const Bytes& seed, const Bytes& message, Bytes* public_key,
                           Bytes* signature) {
    // The raw private key in OpenSSL's sense is the 32-byte seed, the same input that the library
    // takes. Results go out through pointers because the ASSERT macros require a function
    // returning void.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    ASSERT_NE(key, nullptr);
    public_key->resize(32);
    size_t length = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, public_key->data(), &length), 1);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named, since Ed25519 does its own hashing, and the message is signed in a
    // single call rather than in pieces.
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    signature->resize(64);
    length = 64;
    ASSERT_EQ(EVP_DigestSign(ctx, signature->data(), &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

// The public key is a separate input and goes into the hash as given; it is not recomputed from
// the seed. The cofactor test depends on this to sign under a shifted key.
Bytes Sign(const Bytes& message, const Bytes& seed, const Bytes& public_key) {
    Bytes signature(64);
    ed25519_sign_message(message.data(), message.size(), seed.data(), public_key.data(),
                         signature.data());
    return signature;
}

// The library reports a valid signature as 0, which is turned into true here.
bool Verifies(const Bytes& message, const Bytes& public_key, const Bytes& signature) {
    return ed25519_verify_message(message.data(), message.size(), public_key.data(),
                                  signature.data()) == 0;
}

Bytes PublicKeyOf(const Bytes& seed) {
    Bytes publicKey(32);
    ed25519_public_key_from_seed(seed.data(), publicKey.data());
    return publicKey;
}

// Little-endian byte strings and OpenSSL big numbers.
BIGNUM* ToBn(const uint8_t* bytes, int n) {
    return BN_lebin2bn(bytes, n, nullptr);
}

// Pads with zeros to 32 bytes; a number that needs more makes the conversion fail and the
// expectation report it.
Bytes FromBn(const BIGNUM* bn) {
    Bytes out(32);
    EXPECT_EQ(BN_bn2lebinpad(bn, out.data(), 32), 32);
    return out;
}

// L, the prime order of the base point, is 2^252 plus a much smaller term. BN_dec2bn allocates the
// number because the pointer starts out null, and the caller frees it.
BIGNUM* GroupOrder() {
    BIGNUM* l = nullptr;
    BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
    return l;
}

Bytes EncodeExtended(const ExtendedPoint& p) {
    Bytes out(32);
    EncodePoint(out.data(), ToProjective(p));
    return out;
}

// The second operand is converted to the form the addition takes, and the result is brought back
// to extended coordinates so that additions can be repeated.
ExtendedPoint Add(const ExtendedPoint& a, const ExtendedPoint& b) {
    return ToExtended(AddProjectiveNiels(a, ToProjectiveNiels(b)));
}

// The negative of (x, y) is (-x, y). T stands for XY/Z, so it has to change sign together with X.
ExtendedPoint Negate(const ExtendedPoint& p) {
    return {FeNeg(p.X), p.Y, p.Z, FeNeg(p.T)};
}

ExtendedPoint BasePoint() {
    // The encoding of B is y = 4/5 with x even; decoding yields -B.
    Bytes encoded = FromHex("5866666666666666666666666666666666666666666666666666666666666666");
    ExtendedPoint negB;
    EXPECT_TRUE(DecodeNegatedPoint(&negB, encoded.data()));
    // Decoding returns the negated point, so a second negation is needed to obtain B itself.
    return Negate(negB);
}

// The affine Niels form of a point, as the tables store it (third element
// 2xy, times d when with_d).
void AffineNiels(const ExtendedPoint& p, bool with_d, uint8_t out[96]) {
    // One inversion yields the affine x = X/Z and y = Y/Z. The output is three 32-byte encodings
    // in the order y - x, y + x, 2xy, which the table tests compare directly.
    const FieldElement zi = FeInvert(p.Z);
    const FieldElement x = FeMul(p.X, zi), y = FeMul(p.Y, zi);
    FieldElement xy2 = FeMul(FeAdd(x, x), y);
    if (with_d) xy2 = FeMul(xy2, kFeD);
    FeToBytes(out, FeSub(y, x));
    FeToBytes(out + 32, FeAdd(y, x));
    FeToBytes(out + 64, xy2);
}

}  // namespace

TEST(Sha512State, MatchesOpenSslAcrossPaddingEdges) {
    // SHA-512 has 128-byte blocks and appends a 0x80 byte and a 16-byte length. 111 bytes just fit
    // (111 + 17 = 128), while 112 need a second block; 239 and 240 repeat that edge one block
    // later.
    for (size_t n : {0u, 1u, 111u, 112u, 113u, 127u, 128u, 129u, 239u, 240u, 256u, 1000u}) {
        const Bytes message = Pattern(n, static_cast<uint32_t>(n));
        uint8_t expected[64];
        SHA512(message.data(), message.size(), expected);
        // A piece of n + 1 passes the message in one call, 1 goes byte by byte, 128 feeds full
        // blocks, and 100 makes block boundaries fall inside a piece.
        for (size_t piece : {n + 1, size_t{1}, size_t{100}, size_t{128}}) {
            Sha512State state;
            sha512_begin(&state);
            for (size_t at = 0; at < n; at += piece)
                sha512_absorb(&state, message.data() + at, std::min(piece, n - at));
            uint8_t got[64];
            sha512_finish(&state, got);
            EXPECT_EQ(ToHex(got, 64), ToHex(expected, 64)) << n << " bytes in " << piece;
        }
    }
}

TEST(Ed25519Arithmetic, RfcVectors) {
    for (const RfcVector& v : kRfcVectors) {
        const Bytes seed = FromHex(v.seed), message = FromHex(v.message);
        const Bytes publicKey = PublicKeyOf(seed);
        EXPECT_EQ(ToHex(publicKey), v.publicKey) << v.name;
        const Bytes signature = Sign(message, seed, publicKey);
        EXPECT_EQ(ToHex(signature), v.signature) << v.name;
        // Verifies the published signature instead of the computed one, so a signing error cannot
        // influence this check.
        EXPECT_TRUE(Verifies(message, publicKey, FromHex(v.signature))) << v.name;
    }
}

TEST(Ed25519Arithmetic, AgreesWithOpenSslAtDigestBlockEdges) {
    // k's digest input is 64 bytes + message, r's is 32 + message: lengths that
    // move either across a SHA-512 block boundary, and some plain ones.
    const size_t lengths[] = {0,  1,  47,  48,  55,  63,  64,  79,  80,  87,
                              95, 96, 127, 128, 129, 176, 191, 208, 223, 1023};
    uint32_t seedNo = 1;
    for (size_t n : lengths) {
        // The two increments happen in order, so the first round uses 1 for the seed and 2 for the
        // message, and later rounds never reuse a number.
        const Bytes seed = Pattern(32, seedNo++), message = Pattern(n, seedNo++);
        Bytes expectedKey, expectedSignature;
        OracleKeyAndSignature(seed, message, &expectedKey, &expectedSignature);
        const Bytes publicKey = PublicKeyOf(seed);
        EXPECT_EQ(ToHex(publicKey), ToHex(expectedKey)) << n;
        EXPECT_EQ(ToHex(Sign(message, seed, publicKey)), ToHex(expectedSignature)) << n;
        EXPECT_TRUE(Verifies(message, publicKey, expectedSignature)) << n;
    }
}

TEST(Ed25519Arithmetic, TamperingIsRejected) {
    const Bytes seed = Pattern(32, 40), message = Pattern(70, 41);
    const Bytes publicKey = PublicKeyOf(seed);
    const Bytes signature = Sign(message, seed, publicKey);
    // The unchanged signature must pass first, or the rejections below would prove nothing.
    ASSERT_TRUE(Verifies(message, publicKey, signature));
    for (size_t i : {size_t{0}, size_t{35}, size_t{69}}) {
        Bytes changed = message;
        changed[i] ^= 0x01;
        EXPECT_FALSE(Verifies(changed, publicKey, signature)) << "message byte " << i;
    }
    // Positions 0, 17 and 31 lie in R; 32, 50 and 62 lie in S. Byte 63 is avoided because its top
    // bits are subject to a separate range check.
    for (size_t i : {size_t{0}, size_t{17}, size_t{31}, size_t{32}, size_t{50}, size_t{62}}) {
        Bytes changed = signature;
        changed[i] ^= 0x04;
        EXPECT_FALSE(Verifies(message, publicKey, changed)) << "signature byte " << i;
    }
    EXPECT_FALSE(Verifies(message, PublicKeyOf(Pattern(32, 42)), signature));
}

TEST(Ed25519Arithmetic, LenientScalarRange) {
    const Bytes seed = Pattern(32, 50);
    const Bytes publicKey = PublicKeyOf(seed);
    // S + L is taken modulo L while it stays below 2^253 (about half of all S).
    BIGNUM* l = GroupOrder();
    Bytes message, signature, plusL;
    // Signs different messages until one has an S for which S + L still fits; plusL stays empty
    // until then, which also ends the loop.
    for (uint32_t i = 0; plusL.empty() && i < 64; ++i) {
        message = Pattern(16, 300 + i);
        signature = Sign(message, seed, publicKey);
        BIGNUM* s = ToBn(signature.data() + 32, 32);
        BN_add(s, s, l);
        // At most 253 bits means that the top three bits of the 32-byte encoding are clear, so the
        // range check lets the value through.
        if (BN_num_bits(s) <= 253) {
            const Bytes sBytes = FromBn(s);
            plusL = signature;
            std::copy(sBytes.begin(), sBytes.end(), plusL.begin() + 32);
        }
        BN_free(s);
    }
    BN_free(l);
    ASSERT_FALSE(plusL.empty());
    // Adding L does not change [S]B because [L]B is the neutral point, so the equation still holds
    // for this second encoding of S.
    EXPECT_TRUE(Verifies(message, publicKey, plusL));

    // Any of the top three bits of S set is rejected whatever the rest.
    for (uint8_t bit : {0x20, 0x40, 0x80}) {
        Bytes high = signature;
        high[63] |= bit;
        EXPECT_FALSE(Verifies(message, publicKey, high)) << int(bit);
    }
}

TEST(Ed25519Arithmetic, LenientKeyEncodings) {
    // With the neutral point as the key, [S]B = R for every message: R = [S]B.
    const Bytes s = FromHex("0500000000000000000000000000000000000000000000000000000000000000");
    const Bytes r = EncodeExtended(BaseMultiply(s.data()));
    Bytes signature = r;
    signature.insert(signature.end(), s.begin(), s.end());

    const Bytes neutral =
        FromHex("0100000000000000000000000000000000000000000000000000000000000000");
    Bytes neutralSignBit = neutral;
    // The neutral point has x = 0, so a set sign bit asks for a negative zero. This decoder
    // accepts it as the same point.
    neutralSignBit[31] |= 0x80;
    // y = p + 1 is a non-canonical encoding of y = 1.
    const Bytes neutralPlusP =
        FromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const Bytes message = FromText("any message");
    EXPECT_TRUE(Verifies(message, neutral, signature));
    EXPECT_TRUE(Verifies(message, neutralSignBit, signature));
    EXPECT_TRUE(Verifies(message, neutralPlusP, signature));

    ExtendedPoint a, b;
    ASSERT_TRUE(DecodeNegatedPoint(&a, neutralPlusP.data()));
    ASSERT_TRUE(DecodeNegatedPoint(&b, neutral.data()));
    // Comparing re-encoded points shows that both key encodings decode to the same point, beyond
    // the fact that both verify. Negation does no harm here, as the neutral point is its own
    // negative.
    EXPECT_EQ(ToHex(EncodeExtended(a)), ToHex(EncodeExtended(b)));

    // y = 2 has no square root for x: no point, nothing verifies.
    const Bytes noPoint =
        FromHex("0200000000000000000000000000000000000000000000000000000000000000");
    ExtendedPoint none;
    EXPECT_FALSE(DecodeNegatedPoint(&none, noPoint.data()));
    // The signature was accepted under the neutral key, so this refusal is due to the key failing
    // to decode.
    EXPECT_FALSE(Verifies(message, noPoint, signature));
}

TEST(Ed25519Arithmetic, NonCanonicalRNeverMatches) {
    // Neutral key and S = 0: the valid R is the neutral point's encoding.
    const Bytes neutral =
        FromHex("0100000000000000000000000000000000000000000000000000000000000000");
    Bytes signature(64, 0);
    signature[0] = 0x01;
    const Bytes message = FromText("R");
    EXPECT_TRUE(Verifies(message, neutral, signature));
    const Bytes rPlusP =
        FromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // p + 1 stands for the same y as 1, and the point decoder accepts that form for keys.
    // Rejection here shows that R is compared as bytes with the canonical encoding of the computed
    // point.
    std::copy(rPlusP.begin(), rPlusP.end(), signature.begin());
    EXPECT_FALSE(Verifies(message, neutral, signature));
}

TEST(Ed25519Arithmetic, ChecksTheEquationWithoutCofactor) {
    // A torsion point T of order 8: [L]P for a point P whose torsion part has
    // order 8 (about half of all points).
    BIGNUM* l = GroupOrder();
    const Bytes lBytes = FromBn(l);
    BN_free(l);
    const Bytes zero(32, 0);
    const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
    ExtendedPoint t;
    bool found = false;
    for (uint32_t attempt = 0; attempt < 64 && !found; ++attempt) {
        ExtendedPoint p;
        const Bytes candidate = Pattern(32, 60 + attempt);
        // Many byte strings encode no point, so such candidates are skipped and use up an attempt.
        if (!DecodeNegatedPoint(&p, candidate.data())) continue;
        // Computes [L]P + [0]B. Multiplying by L removes the prime-order part of P, and since L is
        // odd, a torsion part of order 8 keeps its order.
        const ProjectivePoint tp = DoubleScalarMultiplyVartime(lBytes.data(), p, zero.data());
        // Turns projective (X : Y : Z) into extended coordinates without an inversion: scaling by
        // Z gives XZ, YZ and Z^2, and T = (XZ)(YZ)/Z^2 = XY.
        t = {FeMul(tp.X, tp.Z), FeMul(tp.Y, tp.Z), FeSq(tp.Z), FeMul(tp.X, tp.Y)};
        ExtendedPoint t4 = t;
        // Two doublings give [4]T. Torsion orders divide 8, so if [4]T is not neutral, the order
        // is exactly 8.
        for (int i = 0; i < 2; ++i) t4 = ToExtended(Double(ToProjective(t4)));
        found = ToHex(EncodeExtended(t4)) != neutral;
    }
    ASSERT_TRUE(found) << "no point of order 8 among the candidates";

    // A' = A + T; sign with A's secret over the bytes of A'.
    const Bytes seed = Pattern(32, 61);
    const Bytes publicKey = PublicKeyOf(seed);
    ExtendedPoint negA;
    ASSERT_TRUE(DecodeNegatedPoint(&negA, publicKey.data()));
    // The decoded value is -A, hence the negation before T is added.
    const Bytes shiftedKey = EncodeExtended(Add(Negate(negA), t));

    int multiples = 0, others = 0;
    // About one k in eight is a multiple of 8, so messages are tried until both outcomes have been
    // seen, up to 64.
    for (uint32_t i = 0; i < 64 && (multiples == 0 || others == 0); ++i) {
        const Bytes message = Pattern(20, 100 + i);
        const Bytes signature = Sign(message, seed, shiftedKey);
        uint8_t digest[64];
        Sha512State state;
        // Recomputes the verifier's k, the SHA-512 hash of R, the key bytes and the message,
        // reduced modulo L. The feeding order and the use of the shifted key must match what
        // signing did.
        sha512_begin(&state);
        sha512_absorb(&state, signature.data(), 32);
        sha512_absorb(&state, shiftedKey.data(), 32);
        sha512_absorb(&state, message.data(), message.size());
        sha512_finish(&state, digest);
        uint8_t k[32];
        ScalarToBytes(k, ScalarFromBytes64(digest));
        // The lowest three bits are in byte 0 of the little-endian form: 0x18 & 7 is 0, a multiple
        // of 8, while 0x1b & 7 is 3.
        const bool multipleOf8 = (k[0] & 7) == 0;
        (multipleOf8 ? multiples : others)++;
        // The secret belongs to A, so [S]B - [k]A' comes out as R - [k]T. That equals R only if 8
        // divides k; a check multiplied by the cofactor would accept every one of these
        // signatures.
        EXPECT_EQ(Verifies(message, shiftedKey, signature), multipleOf8) << i;
    }
    // Both kinds must have occurred, or the comparison in the loop would have tested only one
    // side.
    EXPECT_GT(multiples, 0);
    EXPECT_GT(others, 0);
}

TEST(Ed25519Scalar, ReductionsMatchBigNumbers) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* l = GroupOrder();
    std::vector<Bytes> inputs;
    for (uint32_t i = 0; i < 40; ++i) inputs.push_back(Pattern(64, 200 + i));
    // The edge inputs are the largest 512-bit value, zero, and L itself, which must reduce to 0
    // rather than stay L.
    inputs.push_back(Bytes(64, 0xFF));
    inputs.push_back(Bytes(64, 0x00));
    Bytes lWide = FromBn(l);
    lWide.resize(64, 0);
    inputs.push_back(lWide);
    for (const Bytes& in : inputs) {
        BIGNUM* x = ToBn(in.data(), 64);
        // The remainder is taken in place and lies between 0 and L - 1, the range the library's
        // encoding must also produce.
        BN_nnmod(x, x, l, ctx);
        uint8_t got[32];
        ScalarToBytes(got, ScalarFromBytes64(in.data()));
        EXPECT_EQ(ToHex(got, 32), ToHex(FromBn(x)));
        // Reads only the first 32 bytes of the same input. For the 0xFF case that is 2^256 - 1,
        // several times L, so the short form has to reduce too.
        BIGNUM* y = ToBn(in.data(), 32);
        BN_nnmod(y, y, l, ctx);
        ScalarToBytes(got, ScalarFromBytes32(in.data()));
        EXPECT_EQ(ToHex(got, 32), ToHex(FromBn(y)));
        BN_free(x);
        BN_free(y);
    }
    for (size_t i = 0; i + 1 < inputs.size(); ++i) {
        const Scalar a = ScalarFromBytes64(inputs[i].data());
        const Scalar b = ScalarFromBytes64(inputs[i + 1].data());
        uint8_t ab[32], bb[32];
        // The operands are exported after reduction, so the big-number side multiplies and adds
        // the same values that the library holds.
        ScalarToBytes(ab, a);
        ScalarToBytes(bb, b);
        BIGNUM *x = ToBn(ab, 32), *y = ToBn(bb, 32), *want = BN_new();
        uint8_t got[32];
        BN_mod_mul(want, x, y, l, ctx);
        ScalarToBytes(got, ScalarMul(a, b));
        EXPECT_EQ(ToHex(got, 32), ToHex(FromBn(want)));
        BN_mod_add(want, x, y, l, ctx);
        ScalarToBytes(got, ScalarAdd(a, b));
        EXPECT_EQ(ToHex(got, 32), ToHex(FromBn(want)));
        BN_free(x);
        BN_free(y);
        BN_free(want);
    }
    BN_free(l);
    BN_CTX_free(ctx);
}

TEST(Ed25519Field, EncodingIsCanonical) {
    // p + 5 and 2^255 - 1 (= p + 18) read modulo p.
    const Bytes pPlus5 =
        FromHex("f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    uint8_t out[32];
    FeToBytes(out, FeFromBytes(pPlus5.data()));
    EXPECT_EQ(ToHex(out, 32), "0500000000000000000000000000000000000000000000000000000000000000");
    const Bytes top = Bytes(31, 0xFF);
    Bytes all = top;
    all.push_back(0xFF);  // bit 255 set: ignored
    // With the top bit ignored, the value read is 2^255 - 1 = p + 18, so the canonical output is
    // 18, or 0x12.
    FeToBytes(out, FeFromBytes(all.data()));
    EXPECT_EQ(ToHex(out, 32), "1200000000000000000000000000000000000000000000000000000000000000");
    // x * (1/x) = 1 for a few values, through the inversion chain.
    for (uint32_t i = 1; i < 6; ++i) {
        const Bytes v = Pattern(32, i);
        const FieldElement x = FeFromBytes(v.data());
        // The product is 1 only for values that are nonzero modulo p, as zero has no inverse.
        FeToBytes(out, FeMul(x, FeInvert(x)));
        EXPECT_EQ(ToHex(out, 32),
                  "0100000000000000000000000000000000000000000000000000000000000000");
    }
}

TEST(Ed25519Tables, CombRowsHoldMultiplesOfPowersOf256) {
    // Entry k - 1 of a row holds k * 256^row * B; row 2, entry 2 is therefore 3 * 65536 * B.
    const uint8_t(*comb)[8][96] = BaseCombTable();
    ExtendedPoint rowBase = BasePoint();
    for (int row = 0; row < 32; ++row) {
        ExtendedPoint point = rowBase;
        for (int k = 1; k <= 8; ++k) {
            uint8_t expected[96];
            // Row 0 stores plain 2xy as its third element, while the other rows store it
            // multiplied by d. Code that reads the table must keep to this difference.
            AffineNiels(point, row != 0, expected);
            ASSERT_EQ(ToHex(comb[row][k - 1], 96), ToHex(expected, 96))
                << "row " << row << " entry " << k;
            // At k = 1 this adds a point to itself, so the addition formula must also handle equal
            // operands.
            point = Add(point, rowBase);
        }
        // Eight doublings multiply the row's base by 2^8 = 256, which gives the base of the next
        // row.
        for (int i = 0; i < 8; ++i) rowBase = ToExtended(Double(ToProjective(rowBase)));
    }
}

TEST(Ed25519Tables, OddMultiplesOfTheBase) {
    const NielsPoint* odd = BaseOddMultiplesTable();
    const ExtendedPoint b = BasePoint();
    // Stepping by 2B visits the odd multiples in turn: entry 0 is B, entry 1 is 3B, and entry 31
    // is 63B.
    const ExtendedPoint twoB = ToExtended(Double(ToProjective(b)));
    ExtendedPoint point = b;
    for (int j = 0; j < 32; ++j) {
        uint8_t expected[96], got[96];
        AffineNiels(point, true, expected);
        // These entries hold field elements instead of bytes, so they are encoded first, in the
        // order AffineNiels uses. In this table the third element includes d throughout.
        FeToBytes(got, odd[j].yMinusX);
        FeToBytes(got + 32, odd[j].yPlusX);
        FeToBytes(got + 64, odd[j].xy2d);
        ASSERT_EQ(ToHex(got, 96), ToHex(expected, 96)) << (2 * j + 1) << "B";
        point = Add(point, twoB);
    }
}

TEST(Ed25519Arithmetic, ConstantTimeCompare) {
    const Bytes a = Pattern(32, 1);
    Bytes b = a;
    EXPECT_EQ(equal32_constant_time(a.data(), b.data()), 1);
    // The first and last bytes are changed one at a time, in their highest bit, so a loop that
    // stops short or a result that loses the top bit would be caught. Equality is reported as 1,
    // unlike verification, where 0 means success.
    for (size_t i : {size_t{0}, size_t{31}}) {
        b = a;
        b[i] ^= 0x80;
        EXPECT_EQ(equal32_constant_time(a.data(), b.data()), 0) << i;
    }
}
