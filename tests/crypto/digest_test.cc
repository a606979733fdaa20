/*
 * Checks SHA-1, SHA-256, Keccak-256 and HMAC-SHA-256 through the common BaseHash calls: feed with
 * Update or UpdateVector, then take the result with Final. A table of factories runs the same
 * splitting test over the four kinds, while fixed values and OpenSSL's one-shot functions pin the
 * actual digests. What happens after Final depends on the kind: Sha3 yields further output on a
 * second call, whereas the other three repeat their digest.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>

#include "crypto/test_bytes.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/hmac256.h"
#include "sync/util/digest/sha1.h"
#include "sync/util/digest/sha2.h"
#include "sync/util/digest/sha3.h"

using namespace crypto_test;

namespace {

Bytes Counting(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

// The key is fixed at construction, so a new object is made for each MAC.
std::string HmacHex(const Bytes& key, const Bytes& message) {
    HMAC256 mac(Vec(key));
    mac.Update(message.data(), message.size());
    return Hex(mac.Final());
}

using Factory = std::unique_ptr<BaseHash> (*)();

// Factory is a plain function pointer without arguments that returns the base type, so make_unique
// needs this wrapper to convert its result.
std::unique_ptr<BaseHash> MakeSha3() {
    return std::make_unique<Sha3>();
}
// Supplies a fixed key, which lets the keyed hash share the argument-free Factory type.
std::unique_ptr<BaseHash> MakeHmac() {
    return std::make_unique<HMAC256>(Vec(FromText("key")));
}

struct Member {
    const char* name;
    Factory make;
    int32_t size;
};

const Member kMembers[] = {{"Sha1", CreateSha1, 20},
                           {"Sha2", CreateSha2, 32},
                           {"Sha3", MakeSha3, 32},
                           {"HMAC256", MakeHmac, 32}};

}  // namespace

TEST(Digest, StartUpSelfTestInput) {
    // The bytes 00 01 ... 1f, checked against OpenSSL's one-shot digests.
    const Bytes input = Counting(32);
    uint8_t sha1[20], sha256[32];
    SHA1(input.data(), input.size(), sha1);
    SHA256(input.data(), input.size(), sha256);
    // OpenSSL's results are themselves held against fixed values first, then serve as the
    // reference for the library's objects.
    EXPECT_EQ(ToHex(sha1, 20), "ae5bd8efea5322c4d9986d06680a781392f9a642");
    EXPECT_EQ(ToHex(sha256, 32),
              "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");

    auto s1 = CreateSha1();
    auto s2 = CreateSha2();
    ASSERT_TRUE(s2->IsAvailable());
    // Update returns the object it was called on, which permits feeding and finishing in one
    // expression.
    EXPECT_EQ(Hex(s1->Update(input.data(), input.size()).Final()), ToHex(sha1, 20));
    EXPECT_EQ(Hex(s2->Update(input.data(), input.size()).Final()), ToHex(sha256, 32));
}

TEST(Digest, PiecesEqualOneFeedAndSizesHold) {
    const Bytes message = Pattern(1000, 4);
    for (const Member& m : kMembers) {
        auto whole = m.make();
        EXPECT_TRUE(whole->IsAvailable()) << m.name;
        EXPECT_EQ(whole->GetDigestSize(), m.size) << m.name;
        const ByteVector expected = whole->Update(message.data(), message.size()).Final();
        EXPECT_EQ(static_cast<int32_t>(expected.size()), m.size) << m.name;

        auto pieces = m.make();
        // The pieces add up to 1 + 0 + 0 + 135 + 500 + 364 = 1000 bytes. The empty vector and the
        // null pointer with length zero must change nothing. After 136 bytes exactly one
        // Keccak-256 block is full, so the next feed begins on its block boundary.
        pieces->Update(message.data(), 1)
            .UpdateVector(ByteVector())
            .Update(nullptr, 0)
            .UpdateVector(ByteVector(message.data() + 1, 135))
            .Update(message.data() + 136, 500)
            .UpdateVector(ByteVector(message.data() + 636, 364));
        EXPECT_EQ(Hex(pieces->Final()), Hex(expected)) << m.name;
    }
}

TEST(Digest, EmptyInput) {
    // Final without any Update must give the digest of the empty message.
    EXPECT_EQ(Hex(CreateSha1()->Final()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(CreateSha2()->Final()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha3 sha3;
    const std::string keccak = Hex(sha3.Final());
    // This is original Keccak-256, whose padding differs from that of the standardized SHA3-256,
    // so the two digests differ even for empty input.
    EXPECT_EQ(keccak, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Digest, Sha3IsKeccak256AndAligned) {
    Sha3 local;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&local) % 32, 0u);
    auto heap = std::make_unique<Sha3>();
    // Heap objects are checked separately, because a plain allocation may guarantee less than
    // 32-byte alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.get()) % 32, 0u);
    const Bytes abc = FromText("abc");
    EXPECT_EQ(Hex(heap->Update(abc.data(), abc.size()).Final()),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // Input after Final is refused; the next Final continues the stream.
    Sha3 a, b;
    a.Update(abc.data(), 3);
    b.Update(abc.data(), 3);
    const ByteVector first = a.Final();
    a.Update(abc.data(), 3);
    const ByteVector second = a.Final();
    EXPECT_EQ(Hex(first), Hex(b.Final()));
    EXPECT_NE(Hex(second), Hex(first));
    EXPECT_EQ(Hex(second), Hex(b.Final()));
}

TEST(Digest, FinalTwiceGivesTheSameDigest) {
    // OpenSSL contexts cannot finish twice; the object must not fail or change.
    const Bytes message = FromText("twice");
    // Sha3 is left out because its second Final continues the output instead of repeating it.
    for (Factory make : {CreateSha1, CreateSha2, MakeHmac}) {
        auto h = make();
        h->Update(message.data(), message.size());
        const ByteVector first = h->Final();
        // This late input must have no effect: a digest of "twicetwice" would fail the comparison
        // below.
        h->Update(message.data(), message.size());
        EXPECT_EQ(Hex(h->Final()), Hex(first));
        EXPECT_EQ(static_cast<int32_t>(first.size()), h->GetDigestSize());
    }
}

TEST(Digest, ContextsPassedOnBetweenDigestsCarryNothingOver) {
    const Bytes abc = FromText("abc");
    const std::string sha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string sha2Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // An abandoned digest, one of another algorithm and two alive at once.
    {
        // Destroyed after taking input but without Final, so its half-fed state must not reach the
        // SHA-1 object created next.
        auto abandoned = CreateSha1();
        abandoned->Update(abc.data(), abc.size());
    }
    auto sha1 = CreateSha1();
    EXPECT_EQ(Hex(sha1->Update(abc.data(), abc.size()).Final()), sha1Abc);
    sha1.reset();
    // Two digests of different algorithms live side by side after a finished one was released;
    // sharing one context would corrupt at least one result.
    auto sha2 = CreateSha2();
    auto alsoSha1 = CreateSha1();
    EXPECT_EQ(Hex(sha2->Update(abc.data(), abc.size()).Final()), sha2Abc);
    EXPECT_EQ(Hex(alsoSha1->Update(abc.data(), abc.size()).Final()), sha1Abc);
    sha2.reset();
    alsoSha1.reset();
    // An empty digest is sensitive to leftovers: any byte kept from the released objects would
    // change it.
    EXPECT_EQ(Hex(CreateSha1()->Final()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(CreateSha2()->Update(abc.data(), abc.size()).Final()), sha2Abc);
}

TEST(Hmac256, Rfc4231Vectors) {
    struct Case {
        Bytes key, data;
        const char* mac;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), FromText("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {FromText("Jefe"), FromText("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than the 64-byte block are hashed first.
        {Bytes(131, 0xaa), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         FromText("This is a test using a larger than block-size key and a larger than "
                  "block-size data. The key needs to be hashed before being used by the HMAC "
                  "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) EXPECT_EQ(HmacHex(c.key, c.data), c.mac);
}

TEST(Hmac256, EmptyKeyIsTheRfc2104EmptyKey) {
    // An empty key is padded to a zero block like any short key, so it equals
    // an explicit key of zero bytes of any length up to the block size.
    const Bytes message = FromText("message");
    const std::string empty = HmacHex({}, message);
    // Guards the comparisons that follow: if Final returned nothing, the empty strings would
    // compare equal. 64 hex digits are 32 bytes.
    ASSERT_EQ(empty.size(), 64u);
    EXPECT_EQ(empty, HmacHex(Bytes(1, 0), message));
    // 64 zero bytes is the longest key for which this equality holds; a longer one would be hashed
    // first and give another MAC.
    EXPECT_EQ(empty, HmacHex(Bytes(64, 0), message));
    EXPECT_EQ(HmacHex({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}
