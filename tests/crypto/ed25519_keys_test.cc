#include <gtest/gtest.h>

#include "crypto/test_bytes.h"
#include "sync/crypto/ed25519.h"
#include "sync/crypto/ed25519_private_key.h"
#include "sync/crypto/ed25519_public_key.h"
#include "tests/support/soft_assert.h"

using namespace crypto_test;

namespace {

// RFC 8032 section 7.1, TEST 3.
const char kSeed[] = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";
const char kPublic[] = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const char kMessage[] = "af82";
const char kSignature[] =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
    "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a";

struct Pair {
    Bytes publicKey = Bytes(32);
    Bytes keyPair = Bytes(64);
};

Pair CreatePair(const Bytes& seed) {
    Pair p;
    EXPECT_TRUE(
        Ed25519CreateKeyPair(seed.data(), seed.size(), p.publicKey.data(), p.keyPair.data()));
    return p;
}

}  // namespace

TEST(Ed25519KeyPair, ShortSeedsAreZeroPadded) {
    const Bytes twenty = Pattern(20, 1);
    Bytes padded = twenty;
    padded.resize(32, 0);
    const Pair fromTwenty = CreatePair(twenty);
    const Pair fromPadded = CreatePair(padded);
    EXPECT_EQ(fromTwenty.keyPair, fromPadded.keyPair);
    EXPECT_EQ(Bytes(fromTwenty.keyPair.begin(), fromTwenty.keyPair.begin() + 32), padded);
    EXPECT_EQ(Bytes(fromTwenty.keyPair.begin() + 32, fromTwenty.keyPair.end()),
              fromTwenty.publicKey);

    Pair empty;
    ASSERT_TRUE(Ed25519CreateKeyPair(nullptr, 0, empty.publicKey.data(), empty.keyPair.data()));
    EXPECT_EQ(empty.keyPair, CreatePair(Bytes(32, 0)).keyPair);

    // Of a longer seed (a caller error) only the first 32 bytes count.
    const Bytes forty = Pattern(40, 9);
    Pair fromForty;
    {
        ExpectSoftAssert too_long("sync/crypto/ed25519.cc");
        fromForty = CreatePair(forty);
    }
    EXPECT_EQ(fromForty.keyPair, CreatePair(Bytes(forty.begin(), forty.begin() + 32)).keyPair);

    // A different 20-byte seed gives a different key: the bytes are used.
    EXPECT_NE(CreatePair(Pattern(20, 2)).publicKey, fromTwenty.publicKey);
}

TEST(Ed25519KeyPair, RfcVectorThroughTheFreeFunctions) {
    const Pair pair = CreatePair(FromHex(kSeed));
    EXPECT_EQ(ToHex(pair.publicKey), kPublic);
    const Bytes message = FromHex(kMessage);
    Bytes signature(64);
    ASSERT_TRUE(Ed25519Sign(message.data(), message.size(), pair.keyPair.data(), signature.data()));
    EXPECT_EQ(ToHex(signature), kSignature);
    EXPECT_TRUE(
        Ed25519Verify(message.data(), message.size(), signature.data(), pair.publicKey.data()));
    const Bytes other = FromText("other");
    EXPECT_FALSE(
        Ed25519Verify(other.data(), other.size(), signature.data(), pair.publicKey.data()));
}

TEST(Ed25519KeyPair, MismatchedHalvesAreNotSigned) {
    // Signing one seed under two public keys would reveal the secret scalar.
    Pair pair = CreatePair(Pattern(32, 3));
    const Pair other = CreatePair(Pattern(32, 4));
    std::copy(other.publicKey.begin(), other.publicKey.end(), pair.keyPair.begin() + 32);
    const Bytes message = FromText("hello");
    Bytes signature(64, 0xAB);
    ExpectSoftAssert mismatched("sync/crypto/ed25519.cc");
    EXPECT_FALSE(
        Ed25519Sign(message.data(), message.size(), pair.keyPair.data(), signature.data()));
    EXPECT_EQ(signature, Bytes(64, 0));
}

// A signer checks a pair once; what it remembers must never let a pair
// through whose halves no longer belong together, nor change a signature.
TEST(Ed25519Signer, SignsAsTheFreeFunctionAndChecksEveryNewPair) {
    Ed25519Signer signer;
    const Pair pair = CreatePair(FromHex(kSeed));
    const Bytes message = FromHex(kMessage);
    for (int round = 0; round < 2; ++round) {
        Bytes signature(64);
        ASSERT_TRUE(
            signer.Sign(message.data(), message.size(), pair.keyPair.data(), signature.data()));
        EXPECT_EQ(ToHex(signature), kSignature);
    }

    // The same seed under another public key, after the sound pair was seen.
    Pair forged = pair;
    const Pair other = CreatePair(Pattern(32, 4));
    std::copy(other.publicKey.begin(), other.publicKey.end(), forged.keyPair.begin() + 32);
    Bytes refused(64, 0xAB);
    {
        ExpectSoftAssert mismatched("sync/crypto/ed25519.cc");
        EXPECT_FALSE(
            signer.Sign(message.data(), message.size(), forged.keyPair.data(), refused.data()));
    }
    EXPECT_EQ(refused, Bytes(64, 0));

    // Another sound pair, then the first again: each signs as its own key.
    const Bytes text = FromText("entry");
    for (const Pair* use : {&other, &pair, &other}) {
        Bytes expected(64), got(64);
        ASSERT_TRUE(Ed25519Sign(text.data(), text.size(), use->keyPair.data(), expected.data()));
        ASSERT_TRUE(signer.Sign(text.data(), text.size(), use->keyPair.data(), got.data()));
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(Ed25519Verify(text.data(), text.size(), got.data(), use->publicKey.data()));
    }
}

TEST(Ed25519PrivateKey, LoadsSignsAndStoresTheSeed) {
    ED25519PrivateKey key(Vec(FromHex(kSeed)));
    ASSERT_TRUE(key.IsValid());
    const Bytes message = FromHex(kMessage);
    EXPECT_EQ(Hex(key.Sign(message.data(), message.size())), kSignature);
    // Deterministic, and the same as the free function with the pair.
    EXPECT_EQ(Hex(key.Sign(message.data(), message.size())), kSignature);

    auto publicKey = key.GetPublicKey();
    ASSERT_TRUE(publicKey && publicKey->IsValid());
    EXPECT_EQ(Hex(publicKey->Serialize()), kPublic);
    EXPECT_TRUE(publicKey->Verify(message.data(), message.size(), FromHex(kSignature).data()));

    const SerializedEntity stored = key.Serialize();
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(Hex(stored), kSeed);
    ED25519PrivateKey reloaded(stored);
    EXPECT_EQ(Hex(reloaded.GetPublicKey()->Serialize()), kPublic);
}

TEST(Ed25519PrivateKey, GeneratedKeysAreDistinctAndWork) {
    ED25519PrivateKey a, b;
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(b.IsValid());
    EXPECT_NE(Hex(a.Serialize()), Hex(b.Serialize()));
    const Bytes message = Pattern(100, 5);
    const ByteVector signature = a.Sign(message.data(), message.size());
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(a.GetPublicKey()->Verify(message.data(), message.size(), signature.data()));
    EXPECT_FALSE(b.GetPublicKey()->Verify(message.data(), message.size(), signature.data()));
}

TEST(Ed25519PrivateKey, WrongLengthsGiveAnEmptyKey) {
    for (size_t n : {0u, 31u, 33u, 64u}) {
        ED25519PrivateKey key(Vec(Pattern(n, 6)));
        EXPECT_FALSE(key.IsValid()) << n;
        // Signing with an empty key and taking its public half are caller errors.
        ExpectSoftAssert keyless("sync/crypto/ed25519_private_key.cc");
        const SerializedEntity stored = key.Serialize();
        EXPECT_EQ(stored.status, -1) << n;
        EXPECT_TRUE(stored.empty()) << n;
        EXPECT_TRUE(key.Sign(nullptr, 0).empty()) << n;
        auto publicKey = key.GetPublicKey();
        ASSERT_TRUE(publicKey) << n;
        EXPECT_FALSE(publicKey->IsValid()) << n;
        EXPECT_EQ(keyless.count(), 2) << n;
    }
}

TEST(Ed25519PublicKey, LengthAndCurveChecks) {
    const Bytes message = FromHex(kMessage);
    const Bytes signature = FromHex(kSignature);
    for (size_t n : {0u, 31u, 33u}) {
        ED25519PublicKey key(Vec(Pattern(n, 7)));
        EXPECT_FALSE(key.IsValid()) << n;
        EXPECT_FALSE(key.Verify(message.data(), message.size(), signature.data())) << n;
        EXPECT_EQ(key.Serialize().status, -1) << n;
    }
    // y = 2 is no curve point: a valid-looking key that verifies nothing.
    ED25519PublicKey offCurve(
        Vec(FromHex("0200000000000000000000000000000000000000000000000000000000000000")));
    EXPECT_TRUE(offCurve.IsValid());
    EXPECT_FALSE(offCurve.Verify(message.data(), message.size(), signature.data()));
    EXPECT_EQ(offCurve.Serialize().status, 0);

    ED25519PublicKey good(Vec(FromHex(kPublic)));
    EXPECT_TRUE(good.Verify(message.data(), message.size(), signature.data()));
    EXPECT_FALSE(good.Verify(message.data(), message.size(), nullptr));
}
