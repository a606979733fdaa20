/*
 * Exercises FilesAvailability, a table of what each peer holds of each file, addressed by peer
 * index and file serial. Records enter through UpdatePeerFile or Deserialize and come out through
 * FindRecord, the whole-file queries and the two piece counts, which weigh a peer's record against
 * an OwnCopy describing this device. Several tests start from the same two-peer table and compare
 * whole tables with operator==, so a change to that helper shifts the byte offsets used by the
 * damaged-body cases. ExpectSoftAssert guards surround the calls that are expected to raise a soft
 * assert, and must be alive while those calls run.
 */
#include "sync/folder_status/files_availability.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync/folder_status/availability_info.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/byte_vector.h"
#include "tests/support/soft_assert.h"

namespace {

// Two peers: the first holds part of a 40-piece file (its bitfield kept) and
// all of a 3-piece one (no bitfield); the second does not want a file.
FilesAvailability TwoPeers() {
    FilesAvailability availability;
    ByteVector bits(8, 0);
    // Bits count from the low end of each byte: 0x0f is pieces 0 to 3, and 0x80 in byte 4 is piece
    // 4 * 8 + 7 = 39. That makes five, matching the have of 5 passed below.
    bits[0] = 0x0f;
    bits[4] = 0x80;
    availability.UpdatePeerFile(0, 2, 5, &bits, 77, 40, nullptr);
    availability.UpdatePeerFile(0, 3, 3, &bits, 0, 3, nullptr);
    // A have of -1 is stored as a record of its own, distinct from no record and from 0.
    availability.UpdatePeerFile(1, 0, -1, nullptr, 0, 10, nullptr);
    return availability;
}

ByteVector FilesAvailabilityBytes(const std::vector<uint8_t>& bytes) {
    return ByteVector(bytes.data(), bytes.size());
}

}  // namespace

TEST(FilesAvailabilityTest, RecordsKeepABitfieldOnlyForAPartialCopy) {
    const FilesAvailability availability = TwoPeers();
    ASSERT_EQ(availability.GetPeerCount(), 2u);
    const FilesAvailability::FileAvailability* partial = availability.FindRecord(0, 2);
    ASSERT_NE(partial, nullptr);
    // The stored count is the one the caller passed, with the bitfield kept beside it rather than
    // in place of it.
    EXPECT_EQ(partial->have, 5);
    EXPECT_EQ(partial->bitfield_hash, 77u);
    // 40 pieces: two 32-bit words.
    EXPECT_EQ(partial->bitfield.size(), 8u);
    ASSERT_NE(availability.FindRecord(0, 3), nullptr);
    EXPECT_TRUE(availability.FindRecord(0, 3)->bitfield.empty());
    EXPECT_EQ(availability.FindRecord(1, 0)->have, -1);
    EXPECT_EQ(availability.FindRecord(2, 0), nullptr);
    EXPECT_EQ(availability.FindRecord(0, -1), nullptr);
    EXPECT_EQ(availability.FindRecord(-1, 0), nullptr);

    FilesAvailability untouched;
    {
        // An index of -1 is expected to raise a soft assert, while -2 is passed after the guard
        // has gone. Either way the update is dropped before a peer is made, so the count stays 0.
        ExpectSoftAssert minus_one("files_availability.cc");
        untouched.UpdatePeerFile(-1, 0, 1, nullptr, 0, 1, nullptr);
        untouched.UpdatePeerFile(0, -1, 1, nullptr, 0, 1, nullptr);
    }
    untouched.UpdatePeerFile(-2, 0, 1, nullptr, 0, 1, nullptr);
    EXPECT_EQ(untouched.GetPeerCount(), 0u);
}

// The sizes give the layout: 8 bytes of peer count, 8 of record count per peer, then 8 per record
// (have and bitfield length, 4 each) followed by the bitfield itself. Serial 0 makes 0 + 128
// records, so one record takes 8 + 4 = 12 bytes and the other 127 take 8 each.
TEST(FilesAvailabilityTest, TheBodyIsLittleEndianCountsAndRecords) {
    FilesAvailability availability;
    const ByteVector bits = FilesAvailabilityBytes({0xa5, 0, 0, 0});
    availability.UpdatePeerFile(0, 0, 2, &bits, 0, 8, nullptr);
    ByteVector body;
    availability.Serialize(&body);
    // One peer, 128 records (the serial and the spare ones), the first with
    // have 2 and a 4-byte bitfield, the others empty.
    ASSERT_EQ(body.size(), 8u + 8u + 12u + 127u * 8u);
    EXPECT_TRUE(ByteVector(body.data(), 28) ==
                FilesAvailabilityBytes({1, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0,    0, 0, 0,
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
    // Touching peer 5 first gives the target six peers, so the load has to shrink the table and
    // not just overwrite its front.
    read.UpdatePeerFile(5, 5, 1, nullptr, 0, 1, nullptr);
    ASSERT_TRUE(read.Deserialize(body.data(), body.size()));
    // A stored record has no room for the bitfield hash, so the 77 given to record 2 is not in the
    // body; equality holds without it.
    EXPECT_TRUE(read == written);
    EXPECT_EQ(read.GetPeerCount(), 2u) << "surplus peers go";
    EXPECT_EQ(read.FindRecord(0, 2)->bitfield, written.FindRecord(0, 2)->bitfield);

    // Nothing stored reads back as nothing.
    FilesAvailability empty;
    body = ByteVector();
    empty.Serialize(&body);
    EXPECT_EQ(body.size(), 8u);
    // The target still holds two peers from the load above, so an empty body must clear them.
    ASSERT_TRUE(read.Deserialize(body.data(), body.size()));
    EXPECT_EQ(read.GetPeerCount(), 0u);
}

// Counts that run past the end are refused before anything is allocated or
// read, and the records stay as they were.
TEST(FilesAvailabilityTest, ADamagedBodyIsRefusedAndChangesNothing) {
    // Offsets into this body: the peer count is at 0 and peer 0's record count at 8. Records 0 and
    // 1 are empty and fill 16 to 31. Record 2 has its have at 32, its bitfield length at 36 and
    // its 8 bitfield bytes from 40. The cases below patch or cut at these places, so they depend
    // on the serials used in TwoPeers.
    ByteVector sound;
    TwoPeers().Serialize(&sound);
    // Each call patches a fresh copy, low byte first as the stored form has it, so one case cannot
    // leak into the next.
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
        // A new table per case lets the comparison after the refusal show that nothing was half
        // loaded, even where the damage lies behind records that read well.
        FilesAvailability availability = TwoPeers();
        EXPECT_FALSE(availability.Deserialize(c.body.data(), c.body.size()));
        EXPECT_TRUE(availability == TwoPeers());
    }
}

// Later peers are addressed by index, so removal empties the slot instead of closing the gap: peer
// 1 is still found at 1. Index 7 is past the end and changes nothing.
TEST(FilesAvailabilityTest, ARemovedPeerKeepsItsPlaceWithoutRecords) {
    FilesAvailability availability = TwoPeers();
    availability.RemovePeer(0);
    availability.RemovePeer(7);
    EXPECT_EQ(availability.GetPeerCount(), 2u);
    EXPECT_EQ(availability.FindRecord(0, 2), nullptr);
    EXPECT_NE(availability.FindRecord(1, 0), nullptr);
}

namespace {

// Bit i set for every piece i in the list, in whole 32-bit words.
ByteVector Pieces(uint32_t total, std::initializer_list<uint32_t> held) {
    // Rounds up to whole words: 4 pieces take 4 bytes, 33 would take 8. A held piece must lie
    // inside that rounded size, as the write below is not checked.
    ByteVector bits(((total + 31) / 32) * 4, 0);
    for (uint32_t i : held) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
    return bits;
}

// The bitmap is handed over by pointer, so the caller keeps the ByteVector until its queries are
// done. Null means that only the count of own pieces is known.
FilesAvailability::OwnCopy Own(int32_t serial, uint32_t total, uint32_t have,
                               const ByteVector* bitmap) {
    FilesAvailability::OwnCopy own;
    own.serial = serial;
    own.total = total;
    own.have = have;
    own.bitmap = bitmap;
    return own;
}

}  // namespace

// With both bitfields the counts are exact: theirs {1, 2} against mine {0, 2} gives piece 1 to
// download and piece 0 to upload. Without them the difference of the counts is used, as in 3 - 1 =
// 2. Equal counts say nothing by themselves; if the hashes show different sets, one piece each way
// is reported, and if a hash cannot be compared, zero.
TEST(FilesAvailabilityTest, PiecesToDownloadAndUploadFollowTheRecords) {
    const HashProvider hashes;
    const ByteVector mine = Pieces(4, {0, 2});
    const ByteVector theirs = Pieces(4, {1, 2});
    const ByteVector other = Pieces(4, {1, 3});
    const uint32_t mine_hash = AvailabilityBitfieldHash(&hashes, mine.data(), mine.size());
    const uint32_t other_hash = AvailabilityBitfieldHash(&hashes, other.data(), other.size());
    ASSERT_NE(mine_hash, other_hash);
    const struct {
        const char* label;
        int32_t have;             // the peer's count; INT32_MIN: no record
        const ByteVector* field;  // the peer's bitfield
        uint32_t hash;            // the peer's bitfield hash
        const HashProvider* provider;
        uint32_t own_have;
        const ByteVector* own_bitmap;
        uint32_t download;
        uint32_t upload;
    } cases[] = {
        {"no record", INT32_MIN, nullptr, 0, nullptr, 2, &mine, 0, 2},
        {"peer complete", 4, nullptr, 0, nullptr, 2, &mine, 2, 0},
        {"peer does not want it", -1, nullptr, 0, nullptr, 2, &mine, 0, 0},
        {"bitfields: one piece each way", 2, &theirs, 0, nullptr, 2, &mine, 1, 1},
        {"peer has more, no bitfield", 3, nullptr, 0, nullptr, 1, nullptr, 2, 0},
        {"peer has less, no bitfield", 1, nullptr, 0, nullptr, 3, nullptr, 0, 2},
        {"equal counts, hashes match", 2, nullptr, mine_hash, &hashes, 2, &mine, 0, 0},
        {"equal counts, hashes differ", 2, nullptr, other_hash, &hashes, 2, &mine, 1, 1},
        {"equal counts, peer hash unknown", 2, nullptr, 0, &hashes, 2, &mine, 0, 0},
        {"equal counts, no provider", 2, nullptr, other_hash, nullptr, 2, &mine, 0, 0},
        {"equal counts, own bitmap unknown", 2, nullptr, other_hash, &hashes, 2, nullptr, 0, 0},
        {"nothing on either side", 0, nullptr, 0, nullptr, 0, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FilesAvailability availability;
        // Writing to peer 1 also creates peer 0 before it, so the "no record" case asks about an
        // existing peer without records. Such a peer counts as holding nothing, hence the upload
        // of 2, unlike one with have -1.
        availability.UpdatePeerFile(1, 0, 0, nullptr, 0, 4, nullptr);
        if (c.have != INT32_MIN) {
            availability.UpdatePeerFile(0, 7, c.have, c.field, c.hash, 4, c.provider);
        }
        const FilesAvailability::OwnCopy own = Own(7, 4, c.own_have, c.own_bitmap);
        EXPECT_EQ(availability.GetPiecesToDownload(0, own, false), c.download);
        EXPECT_EQ(availability.GetPiecesToUpload(0, own), c.upload);
    }
}

// The last argument restricts the count to peers whose seeds flag is set, which it is by default.
// The peer has 3 of 5 pieces and this device 1, so 2 remain until the flag is cleared; a query
// without the restriction ignores the flag.
TEST(FilesAvailabilityTest, OnlySeedingSkipsPeersThatDoNotServePartialCopies) {
    FilesAvailability availability;
    availability.UpdatePeerFile(0, 1, 3, nullptr, 0, 5, nullptr);
    const FilesAvailability::OwnCopy own = Own(1, 5, 1, nullptr);
    EXPECT_EQ(availability.GetPiecesToDownload(0, own, true), 2u);
    availability.GetRecord(0, 1)->seeds = false;
    EXPECT_EQ(availability.GetPiecesToDownload(0, own, true), 0u);
    EXPECT_EQ(availability.GetPiecesToDownload(0, own, false), 2u);
}

TEST(FilesAvailabilityTest, UpdatesGrowTheRecordsAndKeepWholeWords) {
    FilesAvailability availability;
    availability.UpdatePeerFile(0, 10, 0, nullptr, 0, 1, nullptr);
    ASSERT_EQ(availability.GetPeerCount(), 1u);
    // The list grows to the serial plus 128: 10 + 128 = 138.
    EXPECT_EQ(availability.GetPeers()[0].records.size(), 138u);

    // 33 pieces take two words; the caller's shorter bitfield is padded.
    const HashProvider hashes;
    ByteVector five(5, 0xFF);
    // Writing to peer 2 when only peer 0 exists fills in peer 1 too, hence a count of 3. The
    // provider is kept per peer, not per record.
    availability.UpdatePeerFile(2, 3, 5, &five, 9, 33, &hashes);
    EXPECT_EQ(availability.GetPeerCount(), 3u);
    EXPECT_EQ(availability.FindRecord(2, 3)->bitfield.size(), 8u);
    EXPECT_EQ(availability.FindRecord(2, 3)->bitfield[4], 0xFF);
    EXPECT_EQ(availability.FindRecord(2, 3)->bitfield[5], 0);
    EXPECT_EQ(availability.FindPeer(2)->hash_provider, &hashes);
    // Complete or empty: no copy.
    availability.UpdatePeerFile(2, 3, 33, &five, 0, 33, &hashes);
    EXPECT_TRUE(availability.FindRecord(2, 3)->bitfield.empty());
}

// A bitfield stored when the file had fewer pieces is counted only as far as
// it goes: the pieces beyond it are pieces the peer does not have.
TEST(FilesAvailabilityTest, AShortStoredBitfieldIsNeverReadPastItsEnd) {
    FilesAvailability availability;
    const ByteVector theirs = Pieces(32, {0, 1, 31});
    availability.UpdatePeerFile(0, 0, 3, &theirs, 0, 32, nullptr);
    ASSERT_EQ(availability.FindRecord(0, 0)->bitfield.size(), 4u);
    // The file grew to 200 pieces; this device holds pieces 0 and 100 to 150.
    ByteVector mine(28, 0);
    mine[0] = 0x01;
    for (uint32_t i = 100; i <= 150; ++i)
        mine[i / 8] = static_cast<uint8_t>(mine[i / 8] | (1u << (i % 8)));
    // Own have is piece 0 plus the 51 pieces from 100 to 150. The peer's pieces 1 and 31 are
    // missing here, giving 2 to download; of the 52 own pieces the peer has only piece 0, leaving
    // 51 to upload.
    const FilesAvailability::OwnCopy own = Own(0, 200, 52, &mine);
    EXPECT_EQ(availability.GetPiecesToDownload(0, own, false), 2u);
    EXPECT_EQ(availability.GetPiecesToUpload(0, own), 51u);
}

TEST(FilesAvailabilityTest, WholeFileQueriesAndResets) {
    const HashProvider hashes;
    FilesAvailability availability;
    const ByteVector bits = Pieces(8, {1});
    availability.UpdatePeerFile(0, 4, 1, &bits, 5, 8, &hashes);
    availability.UpdatePeerFile(1, 4, 8, nullptr, 0, 8, &hashes);
    EXPECT_TRUE(availability.AnyPeerHasFile(4, 8));
    // Peer 0 has 1 of 8 pieces, which is not the whole file; peer 3 does not exist and answers
    // false as well.
    EXPECT_FALSE(availability.PeerHasFile(0, 4, 8));
    EXPECT_TRUE(availability.PeerHasFile(1, 4, 8));
    EXPECT_FALSE(availability.PeerHasFile(3, 4, 8));
    EXPECT_FALSE(availability.AnyPeerHasFile(-2, 8));
    {
        ExpectSoftAssert minus_one("files_availability.cc");
        EXPECT_FALSE(availability.AnyPeerHasFile(-1, 8));
        EXPECT_EQ(availability.GetPiecesToDownload(-1, Own(4, 8, 0, nullptr), false), 0u);
    }

    availability.GetRecord(0, 4)->seeds = false;
    // The reset reaches the serial's record in both peers: peer 1 held 8 of 8, and afterwards no
    // peer has the file. It also drops the peer's hash provider, although that is kept per peer.
    availability.ResetFile(4);
    const FilesAvailability::FileAvailability* reset = availability.FindRecord(0, 4);
    EXPECT_EQ(reset->have, 0);
    EXPECT_EQ(reset->bitfield_hash, 0u);
    EXPECT_TRUE(reset->bitfield.empty());
    EXPECT_FALSE(reset->seeds) << "the serving choice is the peer's, not the version's";
    EXPECT_EQ(availability.FindPeer(0)->hash_provider, nullptr);
    EXPECT_FALSE(availability.AnyPeerHasFile(4, 8));
}
