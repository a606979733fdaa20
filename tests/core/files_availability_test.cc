/*
 * Checks the per-peer, per-file records of FilesAvailability and the byte form that Serialize
 * writes and Deserialize reads. Every test but the byte layout one uses TwoPeers, whose shape also
 * fixes the offsets that the damaged bodies are patched or cut at.
 */
#include "sync/core/files_availability.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"

namespace {

// Two peers: the first holds part of a 40-piece file (its bitfield kept) and
// all of a 3-piece one (no bitfield); the second does not want a file.
FilesAvailability TwoPeers() {
    FilesAvailability availability;
    // The set bits agree with the have count of 5: four in 0x0f and one in 0x80. Eight bytes are
    // needed for 40 pieces because the field is kept in whole 32-bit words.
    std::vector<uint8_t> bits(8, 0);
    bits[0] = 0x0f;
    bits[4] = 0x80;
    availability.UpdatePeerFile(0, 2, 5, bits.data(), 77, 40);
    availability.UpdatePeerFile(0, 3, 3, bits.data(), 0, 3);
    availability.UpdatePeerFile(1, 0, -1, nullptr, 0, 10);
    return availability;
}

ByteVector Bytes(const std::vector<uint8_t>& bytes) {
    return ByteVector(bytes.data(), bytes.size());
}

}  // namespace

TEST(FilesAvailabilityTest, RecordsKeepABitfieldOnlyForAPartialCopy) {
    const FilesAvailability availability = TwoPeers();
    ASSERT_EQ(availability.GetPeerCount(), 2u);
    const FilesAvailability::FileAvailability* partial = availability.FindRecord(0, 2);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->have, 5);
    EXPECT_EQ(partial->bitfield_hash, 77u);
    // 40 pieces: two 32-bit words.
    EXPECT_EQ(partial->bitfield.size(), 8u);
    ASSERT_NE(availability.FindRecord(0, 3), nullptr);
    EXPECT_TRUE(availability.FindRecord(0, 3)->bitfield.empty());
    // A have of -1 is stored as a record, unlike the null pointer returned for an index that has
    // no record.
    EXPECT_EQ(availability.FindRecord(1, 0)->have, -1);
    EXPECT_EQ(availability.FindRecord(2, 0), nullptr);
    EXPECT_EQ(availability.FindRecord(0, -1), nullptr);
    EXPECT_EQ(availability.FindRecord(-1, 0), nullptr);

    FilesAvailability untouched;
    // A negative peer or file index is ignored and must not even create a peer.
    untouched.UpdatePeerFile(-1, 0, 1, nullptr, 0, 1);
    untouched.UpdatePeerFile(0, -1, 1, nullptr, 0, 1);
    EXPECT_EQ(untouched.GetPeerCount(), 0u);
}

TEST(FilesAvailabilityTest, TheBodyIsLittleEndianCountsAndRecords) {
    FilesAvailability availability;
    const uint8_t bits[4] = {0xa5, 0, 0, 0};
    availability.UpdatePeerFile(0, 0, 2, bits, 0, 8);
    ByteVector body;
    availability.Serialize(&body);
    // One peer, 128 records (the serial and the spare ones), the first with
    // have 2 and a 4-byte bitfield, the others empty.
    ASSERT_EQ(body.size(), 8u + 8u + 12u + 127u * 8u);
    // These 28 bytes are the 8-byte peer count 1, the 8-byte record count 128 and one record: have
    // 2, bitfield length 4 and the four bitfield bytes. Eight pieces still take one whole 32-bit
    // word.
    EXPECT_TRUE(ByteVector(body.data(), 28) ==
                Bytes({1, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0,    0, 0, 0,
                       0, 0, 2, 0, 0, 0, 4, 0, 0,   0, 0xa5, 0, 0, 0}));

    FilesAvailability read;
    ASSERT_TRUE(read.Deserialize(body.data(), body.size()));
    EXPECT_TRUE(read == availability);
}

TEST(FilesAvailabilityTest, ARoundTripKeepsEveryPeerAndRecord) {
    const FilesAvailability written = TwoPeers();
    ByteVector body;
    written.Serialize(&body);
    FilesAvailability read;
    // The target starts with a peer 5 that the body lacks, so the checks below fail if Deserialize
    // merges into the old contents instead of replacing them.
    read.UpdatePeerFile(5, 5, 1, nullptr, 0, 1);
    ASSERT_TRUE(read.Deserialize(body.data(), body.size()));
    EXPECT_TRUE(read == written);
    EXPECT_EQ(read.GetPeerCount(), 2u) << "surplus peers go";
    EXPECT_EQ(read.FindRecord(0, 2)->bitfield, written.FindRecord(0, 2)->bitfield);

    // Nothing stored reads back as nothing.
    FilesAvailability empty;
    body = ByteVector();
    empty.Serialize(&body);
    EXPECT_EQ(body.size(), 8u);
    ASSERT_TRUE(read.Deserialize(body.data(), body.size()));
    EXPECT_EQ(read.GetPeerCount(), 0u);
}

// Counts that run past the end are refused before anything is allocated or
// read, and the records stay as they were.
TEST(FilesAvailabilityTest, ADamagedBodyIsRefusedAndChangesNothing) {
    ByteVector sound;
    TwoPeers().Serialize(&sound);
    auto with_u64 = [&](size_t at, uint64_t value) {
        ByteVector body = sound;
        for (size_t i = 0; i < 8; ++i) body[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return body;
    };
    auto with_u32 = [&](size_t at, uint32_t value) {
        ByteVector body = sound;
        for (size_t i = 0; i < 4; ++i) body[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return body;
    };
    // The offsets follow the layout: 8 bytes of peer count, 8 of peer 0's record count and two
    // empty 8-byte records put record 2 at 32. Its length field is at 36 and its bitfield starts
    // at 40, so the cut at 43 leaves three of its eight bytes.
    const struct {
        const char* label;
        ByteVector body;
    } cases[] = {
        {"empty", ByteVector()},
        {"short peer count", ByteVector(sound.data(), 7)},
        {"huge peer count", with_u64(0, ~0ull)},
        {"peer count one past", with_u64(0, 3)},
        {"huge record count", with_u64(8, uint64_t{1} << 60)},
        {"bitfield length past the end", with_u32(8 + 8 + 2 * 8 + 4, 0x7fffffff)},
        {"cut inside a bitfield", ByteVector(sound.data(), 8 + 8 + 2 * 8 + 8 + 3)},
        {"cut before the last record", ByteVector(sound.data(), sound.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FilesAvailability availability = TwoPeers();
        EXPECT_FALSE(availability.Deserialize(c.body.data(), c.body.size()));
        EXPECT_TRUE(availability == TwoPeers());
    }
}

TEST(FilesAvailabilityTest, ARemovedPeerKeepsItsPlaceWithoutRecords) {
    FilesAvailability availability = TwoPeers();
    availability.RemovePeer(0);
    // There is no peer 7, so this call changes nothing. The count stays 2 because peer 1 must
    // still be found at index 1 once peer 0 is emptied.
    availability.RemovePeer(7);
    EXPECT_EQ(availability.GetPeerCount(), 2u);
    EXPECT_EQ(availability.FindRecord(0, 2), nullptr);
    EXPECT_NE(availability.FindRecord(1, 0), nullptr);
}
