/*
 * Checks packed peer versions against literal values: where features switch on, and which record
 * and protocol numbers follow. A table pairs predicates with the first version they accept, and
 * one loop probes both sides of that boundary, so a new predicate needs only a new row.
 */
#include "sync/util/net/peer_version.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/soft_assert.h"

namespace {

using Predicate = bool (*)(uint32_t);

struct Threshold {
    const char* name;
    Predicate predicate;
    uint32_t first;  // the first version that has the feature
};

const Threshold kThresholds[] = {
    {"compressed messages", PeerVersion::SupportsCompressedMessages, 0x0104001B},
    {"recursive suffix", PeerVersion::SupportsRecursiveSuffix, 0x02040001},
    {"2.5", PeerVersion::IsAtLeast_2_5, 0x02050000},
    {"login by path", PeerVersion::SupportsLoginByPath, 0x02050000},
    {"peer exchange", PeerVersion::SupportsPeerExchange, 0x02050000},
    {"invites 2.6", PeerVersion::SupportsInvitesV26, 0x02060000},
    {"tunnel 2.6", PeerVersion::SupportsTunnelV26, 0x02060000},
    {"transfer 2.6", PeerVersion::SupportsTransferV26, 0x02060000},
    {"direct torrent v2", PeerVersion::SupportsDirectTorrentV2, 0x02060000},
    {"files 2.6", PeerVersion::SupportsFilesV26, 0x02060000},
    {"2.7", PeerVersion::IsAtLeast_2_7, 0x02070000},
    {"paged nodes", PeerVersion::SupportsPagedNodes, 0x02070000},
    {"paged file requests", PeerVersion::SupportsPagedFileRequests, 0x02070000},
};

TEST(PeerVersionTest, EveryPredicateSwitchesOnAtItsThreshold) {
    for (const Threshold& t : kThresholds) {
        SCOPED_TRACE(t.name);
        EXPECT_FALSE(t.predicate(0));
        // For a row with build 0 the subtraction borrows from the minor number: 0x02050000 - 1 is
        // 0x0204FFFF, the highest build of 2.4, which must still be refused.
        EXPECT_FALSE(t.predicate(t.first - 1));
        EXPECT_TRUE(t.predicate(t.first));
        EXPECT_TRUE(t.predicate(t.first + 1));
        // Unsigned: a version with the top bit set is newer, not negative.
        EXPECT_TRUE(t.predicate(0xFF000000u));
    }
}

TEST(PeerVersionTest, PackingPutsTheBuildInTheLowSixteenBits) {
    EXPECT_EQ(PeerVersion::Make(2, 5, 0), 0x02050000u);
    // Major and minor take one byte each above the build: 1, 4 and 27 (0x1B) pack to 0x01, 0x04
    // and 0x001B.
    EXPECT_EQ(PeerVersion::Make(1, 4, 27), 0x0104001Bu);
    EXPECT_EQ(PeerVersion::GetLegacyVersion(), 0x01020000u);
    // One value, whoever asks.
    EXPECT_EQ(&PeerVersion::GetLegacyVersion(), &PeerVersion::GetLegacyVersion());
}

TEST(PeerVersionTest, AvailabilityRecordVersionFollowsTheTable) {
    // Steps are probed on both sides: 0x01040019 gives 1 and 0x0104001A gives 2, one build before
    // compressed messages start.
    const struct {
        uint32_t version;
        int expected;
    } cases[] = {
        {0, 1},          {0x01040019, 1}, {0x0104001A, 2}, {0x0104001B, 2}, {0x0204FFFF, 2},
        {0x02050000, 3}, {0x0205FFFF, 3}, {0x02060000, 4}, {0x03000000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(PeerVersion::GetAvailabilityInfoVersion(c.version), c.expected);
    }
}

TEST(PeerVersionTest, PacketKindGivesTheImpliedVersion) {
    EXPECT_EQ(PeerVersion::GetProtocolVersion(2), 0x02050000u);
    EXPECT_EQ(PeerVersion::GetProtocolVersion(1), 0x01020000u);
    // The expectation must exist before the call; kind 7 still returns a value, lower than that of
    // kind 1.
    ExpectSoftAssert expected("peer_version.h");
    EXPECT_EQ(PeerVersion::GetProtocolVersion(7), 0x01000000u);
}

}  // namespace
