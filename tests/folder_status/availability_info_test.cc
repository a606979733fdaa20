/*
 * Pins the byte format of availability records: each item is written in one version, compared byte
 * for byte and read back. Writer and Reader use the same prefix 1, 2, 3, which enters the hash but
 * not the data, so both sides get the same GetHash when their data is equal. Version 1 packs 2-bit
 * codes and numbers that need not start on a byte, while items of versions 2 to 4 start with a
 * whole byte. Reading moves a cursor, so fields must be read back in the order and widths they
 * were written in.
 */
#include "sync/folder_status/availability_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/keys/hash_provider.h"
#include "sync/util/byte_vector.h"
#include "tests/support/soft_assert.h"

namespace {

ByteVector Bytes(std::initializer_list<uint8_t> bytes) {
    return ByteVector(std::vector<uint8_t>(bytes).data(), bytes.size());
}

// The node holds only a pointer to the bitmap, so the caller's bitmap must outlive each use of the
// node.
AvailabilityNode Node(bool wanted, uint32_t have, uint32_t total,
                      const ByteVector* bitmap = nullptr) {
    AvailabilityNode node;
    node.wanted = wanted;
    node.have = have;
    node.total = total;
    node.bitmap = bitmap;
    return node;
}

std::unique_ptr<AvailabilityInfo> Writer(int version, bool seed_partial = true) {
    // Static, because the record gets a raw pointer to the provider and lives on after this helper
    // returns.
    static const HashProvider hashes;
    return AvailabilityInfo::CreateWriter(version, Bytes({1, 2, 3}), &hashes, seed_partial);
}

std::unique_ptr<AvailabilityInfo> Reader(int version, const ByteVector& data) {
    static const HashProvider hashes;
    return AvailabilityInfo::CreateReader(version, Bytes({1, 2, 3}), data, &hashes);
}

}  // namespace

// Traced: 1 fills bits 0-1 and 0xABCD shifted by two gives 0x2AF34, so the first bytes are 0x35
// and 0xAF and 0x2 carries over. The next 2 lands in bits 18-19 and the low digit 8 of 0x12345678
// in bits 20-23, which makes 0x8A.
TEST(AvailabilityInfoTest, BitsGoLeastSignificantFirstAcrossBytes) {
    auto record = Writer(1);
    record->WriteBits2(1);
    record->WriteBits16(0xABCD);
    record->WriteBits2(2);
    record->WriteBits32(0x12345678);
    EXPECT_EQ(record->GetWriteBits(), 52u);
    // A 16-bit value two bits in spans three bytes.
    EXPECT_EQ(record->GetData(), Bytes({0x35, 0xAF, 0x8A, 0x67, 0x45, 0x23, 0x01}));

    auto reader = Reader(1, record->GetData());
    EXPECT_EQ(reader->ReadBits2(), 1u);
    EXPECT_EQ(reader->ReadBits16(), 0xABCDu);
    EXPECT_EQ(reader->ReadBits2(), 2u);
    EXPECT_EQ(reader->ReadBits32(), 0x12345678u);
    EXPECT_EQ(reader->GetReadBits(), 52u);
    // Seven bytes hold 56 bits and 52 were written, so the reader sees 4 padding bits as still
    // left.
    EXPECT_EQ(reader->GetBitsLeft(), 4u);
}

TEST(AvailabilityInfoTest, MisalignedOrOverlongAccessIsAssertedAndGoesOn) {
    auto record = Writer(2);
    record->WriteBits2(3);
    {
        ExpectSoftAssert misaligned("availability_info.cc");
        record->WriteByte(0xFF);
    }
    // The byte is written even after the assert: 2 bits plus 8 make 10.
    EXPECT_EQ(record->GetWriteBits(), 10u);
    auto reader = Reader(2, Bytes({0x7F}));
    EXPECT_EQ(reader->ReadByte(), 0x7F);
    {
        ExpectSoftAssert past_end("availability_info.cc");
        EXPECT_EQ(reader->ReadByte(), 0) << "past the end reads zeros";
    }
}

TEST(AvailabilityInfoTest, ItemsAreWrittenAsEachVersionSays) {
    const HashProvider hashes;
    const ByteVector bitmap = Bytes({0x05, 0, 0, 0});
    const uint32_t hash = AvailabilityBitfieldHash(&hashes, bitmap.data(), bitmap.size());
    // The hash goes into a record least significant byte first, like the 4-byte have count.
    const ByteVector hash_bytes =
        Bytes({static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8),
               static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 24)});
    AvailabilityNode pending = Node(true, 2, 4, &bitmap);
    pending.hash_pending = true;
    AvailabilityNode flagged = Node(true, 4, 4);
    flagged.modified_ignored = true;
    // In version 1 the low two bits are the code: 0 nothing, 3 complete, 1 and 2 a have count of
    // 16 or 32 bits. So 300 (0x12C) becomes 0x12C * 4 + 1 = 0x4B1, stored as B1 04 00. Version 4
    // uses one bit per state: 1 complete, 2 nothing, 4 partial, 8 unwanted. 0x40 marks ignored
    // changes, and the two bits of 0x30 together stand for a pending hash and partial data that is
    // not served.
    const struct {
        const char* label;
        int version;
        bool seed_partial;
        AvailabilityNode node;
        ByteVector bytes;
    } cases[] = {
        {"v1 complete", 1, true, Node(true, 3, 3), Bytes({0x03})},
        {"v1 nothing", 1, true, Node(true, 0, 5), Bytes({0x00})},
        {"v1 empty file", 1, true, Node(true, 0, 0), Bytes({0x03})},
        {"v1 unwanted has no state", 1, true, Node(false, 0, 5), Bytes({0x00})},
        {"v1 16-bit have", 1, true, Node(true, 300, 400), Bytes({0xB1, 0x04, 0x00})},
        {"v1 32-bit have", 1, true, Node(true, 70000, 80000),
         Bytes({0xC2, 0x45, 0x04, 0x00, 0x00})},
        {"v2 unwanted whatever it has", 2, true, Node(false, 4, 4), Bytes({0x03})},
        {"v2 complete", 2, true, Node(true, 4, 4), Bytes({0x00})},
        {"v2 nothing", 2, true, Node(true, 0, 4), Bytes({0x01})},
        {"v2 partial", 2, true, Node(true, 2, 4, &bitmap), Bytes({0x02, 2, 0, 0, 0})},
        {"v3 partial carries the bitmap hash", 3, true, Node(true, 2, 4, &bitmap),
         Bytes({0x02, 2, 0, 0, 0})},
        {"v4 complete and marked", 4, true, flagged, Bytes({0x41})},
        {"v4 nothing", 4, true, Node(true, 0, 4), Bytes({0x02})},
        {"v4 unwanted", 4, true, Node(false, 1, 4), Bytes({0x08})},
        {"v4 partial, pending, not served", 4, false, pending, Bytes({0x34, 2, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto record = Writer(c.version, c.seed_partial);
        record->WriteItem(c.node);
        ByteVector expected = c.bytes;
        // Only partial items carry the hash, and only from version 3 on; the version 2 row has the
        // same bitmap but no hash bytes.
        const bool with_hash =
            (c.version == 3 && c.bytes[0] == 0x02) || (c.version == 4 && (c.bytes[0] & 0x04));
        if (with_hash) expected.insert(expected.end(), hash_bytes.begin(), hash_bytes.end());
        EXPECT_EQ(record->GetData(), expected);

        auto reader = Reader(c.version, record->GetData());
        const AvailabilityItem item = reader->ReadItem();
        EXPECT_TRUE(item.valid);
        // Version 1 cannot express "unwanted", so there a full count alone means complete; later
        // versions report an unwanted file as not wanted even when it is whole, as in the 4 of 4
        // row.
        const bool complete = c.node.have == c.node.total && (c.node.wanted || c.version == 1);
        EXPECT_EQ(item.complete, complete);
        EXPECT_EQ(item.not_wanted, !c.node.wanted && c.version > 1);
        if (!complete && c.node.wanted) {
            EXPECT_EQ(item.have, c.node.have);
        }
        EXPECT_EQ(item.bitfield_hash, with_hash ? hash : 0u);
        EXPECT_EQ(item.hash_pending, c.version == 4 && c.node.hash_pending);
        EXPECT_EQ(item.modified_ignored, c.version == 4 && c.node.modified_ignored);
        EXPECT_EQ(item.seeds, c.seed_partial);
        // Version 1 pads its last byte with bits that read as code 0.
        if (c.version > 1) {
            EXPECT_FALSE(reader->ReadItem().valid) << "nothing follows";
        }
    }
}

TEST(AvailabilityInfoTest, DamagedRecordsReadAsInvalidItemsWithoutReadingPastTheEnd) {
    // Each row stops short or holds no known state. In the first version 1 row the code takes 2 of
    // 16 bits, leaving 14 for a 16-bit count; 0x70 in version 4 sets flags but none of the four
    // state bits.
    const struct {
        const char* label;
        int version;
        ByteVector data;
    } cases[] = {
        {"empty", 4, ByteVector()},
        {"v1 16-bit have cut", 1, Bytes({0x01, 0xFF})},
        {"v1 32-bit have cut", 1, Bytes({0x02, 0xFF, 0xFF, 0xFF})},
        {"v2 unknown code", 2, Bytes({0x04})},
        {"v2 have cut", 2, Bytes({0x02, 1, 0, 0})},
        {"v3 bitmap hash cut", 3, Bytes({0x02, 1, 0, 0, 0, 9, 9})},
        {"v4 no state bit", 4, Bytes({0x70})},
        {"v4 high bit alone", 4, Bytes({0x80})},
        {"v4 have cut", 4, Bytes({0x04, 1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reader = Reader(c.version, c.data);
        EXPECT_FALSE(reader->ReadItem().valid);
        // A failed read must not push the cursor beyond the data it was given.
        EXPECT_LE(reader->GetReadBits(), c.data.size() * 8);
    }
    // Versions outside 1 to 4 yield no object, so callers have to check the result for null.
    EXPECT_EQ(AvailabilityInfo::CreateReader(5, ByteVector(), ByteVector(), nullptr), nullptr);
    EXPECT_EQ(AvailabilityInfo::CreateWriter(0, ByteVector(), nullptr, true), nullptr);
}

TEST(AvailabilityInfoTest, TheHashCoversPrefixAndData) {
    const HashProvider hashes;
    auto record = Writer(2);
    record->WriteItem(Node(true, 1, 1));
    std::unique_ptr<BaseHash> digest = hashes.CreateHash1();
    digest->UpdateVector(Bytes({1, 2, 3}));
    // A complete item in version 2 is the single byte 0x00, so this is the whole data after the
    // prefix.
    digest->UpdateVector(Bytes({0x00}));
    EXPECT_EQ(record->GetHash(), digest->Final());
    EXPECT_EQ(Reader(2, Bytes({0x00}))->GetHash(), record->GetHash());
    EXPECT_NE(Reader(2, Bytes({0x01}))->GetHash(), record->GetHash());
}
