#include "sync/fs/refused_remote_entries.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ByteVector RefusedBytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

PeerID Peer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

TEST(RefusedRemoteEntriesTest, AnEntryIsNewOnceAndItsNodeIsKnownUntilItChanges) {
    RefusedRemoteEntries refused;
    EXPECT_TRUE(refused.Remember("/a/..", RefusedBytes("d1"), ByteVector()));
    EXPECT_FALSE(refused.Remember("/a/..", RefusedBytes("d1"), ByteVector())) << "logged once";
    EXPECT_TRUE(refused.IsRefused("/a/..", RefusedBytes("d1")));
    EXPECT_FALSE(refused.IsRefused("/a/..", RefusedBytes("d2")));
    // The node hash is learnt when the walk meets the node; it stays while
    // none is given.
    EXPECT_FALSE(refused.IsRefusedNode("/a/..", RefusedBytes("h1"), Peer(1)));
    EXPECT_FALSE(refused.Remember("/a/..", RefusedBytes("d1"), RefusedBytes("h1")));
    EXPECT_FALSE(refused.Remember("/a/..", RefusedBytes("d1"), ByteVector()));
    EXPECT_TRUE(refused.IsRefusedNode("/a/..", RefusedBytes("h1"), Peer(1)));
    EXPECT_FALSE(refused.IsRefusedNode("/a/..", RefusedBytes("h2"), Peer(1)))
        << "the peer's entry changed";
    EXPECT_FALSE(refused.IsRefusedNode("/a/..", ByteVector(), Peer(1)));
    // Another version of the entry is new again.
    EXPECT_TRUE(refused.Remember("/a/..", RefusedBytes("d2"), RefusedBytes("h2")));
    EXPECT_TRUE(refused.IsRefusedNode("/a/..", RefusedBytes("h2"), Peer(2)));
    EXPECT_FALSE(refused.HasPath("/nothing"));
}

TEST(RefusedRemoteEntriesTest, ARefusalForOnePeerLeavesTheSameNodeOfAnotherAlone) {
    RefusedRemoteEntries refused;
    // A bad signature: the node hash does not cover it.
    EXPECT_TRUE(refused.Remember("/f", RefusedBytes("d"), RefusedBytes("h"), Peer(1)));
    EXPECT_TRUE(refused.IsRefusedNode("/f", RefusedBytes("h"), Peer(1)));
    EXPECT_FALSE(refused.IsRefusedNode("/f", RefusedBytes("h"), Peer(2)));
}

TEST(RefusedRemoteEntriesTest, PastTheLimitTheOldestAreForgotten) {
    RefusedRemoteEntries refused;
    for (size_t i = 0; i < RefusedRemoteEntries::kLimit + 10; ++i)
        refused.Remember("/p" + std::to_string(i), RefusedBytes("d"), ByteVector());
    EXPECT_EQ(refused.size(), RefusedRemoteEntries::kLimit);
    EXPECT_FALSE(refused.HasPath("/p0"));
    EXPECT_TRUE(refused.HasPath("/p10"));
    EXPECT_TRUE(refused.HasPath("/p" + std::to_string(RefusedRemoteEntries::kLimit + 9)));
}

TEST(RefusedRemoteEntriesTest, PathsAreShownShortInLogLines) {
    EXPECT_EQ(RefusedRemoteEntries::PathKey({"a", "b"}), "/a/b");
    EXPECT_EQ(RefusedRemoteEntries::Shown("/a/b"), "/a/b");
    const std::string shown = RefusedRemoteEntries::Shown("/" + std::string(70000, 'x'));
    EXPECT_EQ(shown,
              "/" + std::string(RefusedRemoteEntries::kShownBytes - 1, 'x') + "... (70001 bytes)");
}

}  // namespace
