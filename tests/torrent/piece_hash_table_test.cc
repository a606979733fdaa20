// The table of piece hashes: expected hashes and rolling checksums with
// their indexes, and the hashes computed before the metadata is known.
#include "sync/torrent/piece_hash_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ByteVector Hash(char fill) {
    const std::string bytes(20, fill);
    return ByteVector(bytes.data(), bytes.size());
}

TEST(PieceHashTableTest, PiecesAreFoundByHashAndByNonZeroChecksum) {
    PieceHashTable table;
    table.Reset(4);
    const ByteVector a = Hash('a');
    const ByteVector b = Hash('b');
    table.Set(0, a.data(), a.size(), 7);
    table.Set(1, b.data(), b.size(), 0);
    table.Set(2, a.data(), a.size(), 7);
    EXPECT_EQ(table.FindByHash(a), std::vector<uint64_t>({0, 2}));
    EXPECT_EQ(table.FindByHash(b), std::vector<uint64_t>({1}));
    EXPECT_EQ(table.FindByChecksum(7), std::vector<uint64_t>({0, 2}));
    // A piece without a checksum is not indexed by it.
    EXPECT_TRUE(table.FindByChecksum(0).empty());
    EXPECT_EQ(table.GetChecksum(1), 0u);
    EXPECT_EQ(table.GetHash(2), a);
    // A piece past the table is ignored.
    table.Set(9, b.data(), b.size(), 3);
    EXPECT_TRUE(table.FindByChecksum(3).empty());
}

TEST(PieceHashTableTest, AComputedHashIsKeptPerPieceUntilCleared) {
    PieceHashTable table;
    table.Reset(3);
    EXPECT_TRUE(table.GetComputedHash(1).empty());
    table.SetComputedHash(1, Hash('c'));
    table.SetComputedHash(5, Hash('d'));
    EXPECT_EQ(table.GetComputedHash(1), Hash('c'));
    EXPECT_TRUE(table.GetComputedHash(0).empty());
    EXPECT_TRUE(table.GetComputedHash(5).empty());
    table.SetComputedHash(1, ByteVector());
    EXPECT_TRUE(table.GetComputedHash(1).empty());
    table.SetComputedHash(2, Hash('e'));
    table.Reset(3);
    EXPECT_TRUE(table.GetComputedHash(2).empty());
}

}  // namespace
