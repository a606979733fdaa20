/*
 * Round-trips a 20-byte identifier through hex and Base32 text, reads it out of bencoded values
 * and checks how a new one is generated. Expected texts and bytes come from the keyref helpers, so
 * the class is not compared with its own encoders. Input that cannot be read gives an unset
 * identifier, which IsSet reports.
 */
#include "sync/keys/peer_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "tests/keys/key_reference.h"
#include "tests/support/soft_assert.h"

namespace {

// A refusal fails the test here yet lets it run on: the function returns a value, so a fatal
// ASSERT would not compile in it.
PeerID Of(const ByteVector& bytes) {
    PeerID id;
    EXPECT_TRUE(PeerID::FromBytes(bytes.data(), bytes.size(), &id));
    return id;
}

TEST(PeerIDTest, HexAndBase32TextsRoundTrip) {
    const PeerID id = Of(keyref::Bytes(20, 0x21));
    const std::string hex = id.ToHex();
    ASSERT_EQ(hex.size(), 40u);
    std::string upper;
    // The reference encoder writes lower case while ToHex must write upper case; both spellings
    // are read back below.
    for (char c : keyref::LowerHex(id.ToByteVector())) upper += static_cast<char>(toupper(c));
    EXPECT_EQ(hex, upper);
    EXPECT_EQ(PeerID(hex), id);
    EXPECT_EQ(PeerID(keyref::LowerHex(id.ToByteVector())), id);

    const std::string base32 = id.ToBase32();
    EXPECT_EQ(base32, keyref::Base32(id.ToByteVector()));
    EXPECT_EQ(base32.size(), 32u);
    EXPECT_EQ(PeerID(base32), id);
    EXPECT_EQ(PeerID(base32.c_str()), id);
}

TEST(PeerIDTest, OtherTextsGiveTheirDecodedBytesOrNothing) {
    // A short Base32 text: its bytes lead, the rest stays zero.
    const ByteVector five = keyref::Bytes(5, 3);
    ByteVector expected = five;
    expected.resize(20, 0);
    EXPECT_EQ(PeerID(keyref::Base32(five)).ToByteVector(), expected);

    // 40 characters that are not hexadecimal: Base32 of 25 bytes, cut to 20.
    const ByteVector long_bytes = keyref::Bytes(25, 9);
    // 25 bytes are 200 bits, or 40 characters of 5 bits. The hex form is just as long, so length
    // alone cannot choose the decoding.
    const std::string text = keyref::Base32(long_bytes);
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(PeerID(text).ToByteVector(), keyref::Cut(long_bytes, 20));

    EXPECT_FALSE(PeerID("!!!").IsSet());
    EXPECT_FALSE(PeerID("").IsSet());
    EXPECT_FALSE(PeerID(static_cast<const char*>(nullptr)).IsSet());
}

TEST(PeerIDTest, BencodedValuesMustBeTwentyByteStrings) {
    const ByteVector twenty = keyref::Bytes(20, 1);
    BencodedDict dict;
    dict.SetByteVector("ok", twenty);
    dict.SetByteVector("short", keyref::Bytes(19, 1));
    dict.SetByteVector("long", keyref::Bytes(21, 1));
    dict.SetInt("number", 20);
    EXPECT_EQ(PeerID(dict.Find("ok")).ToByteVector(), twenty);
    // One byte either side of 20 is refused, not padded or cut as the text forms are, and the
    // integer 20 does not pass either.
    for (const char* key : {"short", "long", "number", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(PeerID(dict.Find(key)).IsSet());
    }
    EXPECT_FALSE(PeerID(static_cast<const BencEntity*>(nullptr)).IsSet());
}

TEST(PeerIDTest, VersionsAndShortTags) {
    const PeerID generated = PeerID::Generate();
    // The version matches the high four bits of the first byte: 0x20 gives 2, and 0x05 below gives
    // 0.
    EXPECT_EQ(generated.bytes[0], 0x20);
    EXPECT_EQ(generated.GetVersion(), 2);
    EXPECT_TRUE(generated.IsVersionedOrUnset());
    EXPECT_NE(PeerID::Generate(), generated);

    ByteVector old_bytes = keyref::Bytes(20, 1);
    old_bytes[0] = 0x05;
    old_bytes[18] = 0xAB;
    old_bytes[19] = 0xCD;
    const PeerID old = Of(old_bytes);
    EXPECT_EQ(old.GetVersion(), 0);
    EXPECT_FALSE(old.IsVersionedOrUnset());
    EXPECT_EQ(old.GetShortId(), 0xABCD);
    EXPECT_EQ(Strfmt_String("[%04X]", static_cast<unsigned>(old.GetShortId())), "[ABCD]");

    EXPECT_FALSE(PeerID().IsSet());
    EXPECT_TRUE(PeerID().IsVersionedOrUnset());
}

// An identifier is never made of whatever bytes a failing source left: the
// caller gets the unset identifier and a soft assertion says why.
TEST(PeerIDTest, GeneratingTakesTheSourcesBytesOrFails) {
    const PeerID drawn = PeerID::Generate([](void* buffer, size_t length) {
        memset(buffer, 0xAB, length);
        return true;
    });
    // The version byte replaces the source's whole first byte, low bits included: 0xAB becomes
    // 0x20 and the other 19 bytes stay.
    ByteVector expected(20, 0xAB);
    expected[0] = 0x20;
    EXPECT_EQ(drawn.ToByteVector(), expected);

    const PeerID::RandomFill failing[] = {
        [](void*, size_t) { return false; },
        // Part of the bytes came before the source failed.
        [](void* buffer, size_t length) {
            memset(buffer, 0x5A, length / 2);
            return false;
        },
    };
    for (PeerID::RandomFill fill : failing) {
        // Declared inside the loop so that each failing source has to raise its own assertion.
        ExpectSoftAssert refused("sync/keys/peer_id.cc");
        EXPECT_FALSE(PeerID::Generate(fill).IsSet());
    }
}

}  // namespace
