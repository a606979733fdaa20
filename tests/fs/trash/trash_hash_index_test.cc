// The trash's index by content hash: oldest free copy first, reserved copies
// skipped, keys in unsigned byte order, emptied keys erased.
#include "sync/fs/trash/trash_hash_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The index holds pointers to records owned by the test and reads the reserved flag through them;
// id only serves to tell the records apart.
struct TrashRecord {
    int id = 0;
    bool reserved = false;
};

ByteVector Key(std::initializer_list<uint8_t> bytes) {
    return ByteVector(bytes.begin(), bytes.end());
}

TEST(TrashHashIndexTest, TheOldestFreeRecordIsFoundAndReservedOnesAreSkipped) {
    TrashHashIndex<TrashRecord> index;
    TrashRecord first{1}, second{2}, other{3};
    index.Add(Key({1, 2}), &first);
    index.Add(Key({1, 2}), &second);
    index.Add(Key({9}), &other);
    EXPECT_EQ(index.FindFree(Key({1, 2})), &first);
    // The flag is changed on the record alone, without telling the index, so each lookup has to
    // read it afresh.
    first.reserved = true;
    EXPECT_EQ(index.FindFree(Key({1, 2})), &second);
    second.reserved = true;
    EXPECT_EQ(index.FindFree(Key({1, 2})), nullptr);
    EXPECT_FALSE(index.HasFree(Key({1, 2})));
    // A key that is merely a prefix of a stored one does not match.
    EXPECT_FALSE(index.HasFree(Key({1})));
    first.reserved = false;
    EXPECT_TRUE(index.HasFree(Key({1, 2})));
}

TEST(TrashHashIndexTest, RemovingTheLastRecordErasesTheKey) {
    TrashHashIndex<TrashRecord> index;
    TrashRecord a{1}, b{2};
    index.Add(Key({5}), &a);
    index.Add(Key({5}), &b);
    EXPECT_FALSE(index.Remove(Key({6}), &a));
    EXPECT_FALSE(index.Remove(Key({5}), nullptr));
    EXPECT_TRUE(index.Remove(Key({5}), &a));
    // The map's size counts keys, not records: the second record still holds this one.
    EXPECT_EQ(index.GetMap().size(), 1u);
    EXPECT_TRUE(index.Remove(Key({5}), &b));
    EXPECT_TRUE(index.Empty());
}

TEST(TrashHashIndexTest, KeysRunInUnsignedByteOrderAndRemoveIfVisitsThemSo) {
    TrashHashIndex<TrashRecord> index;
    TrashRecord high{1}, low{2}, prefix{3}, longer{4};
    index.Add(Key({0xF0}), &high);
    index.Add(Key({0x10}), &low);
    index.Add(Key({0x10, 0x00}), &longer);
    index.Add(Key({0x0F}), &prefix);
    std::vector<int> order;
    index.RemoveIf([&](TrashRecord* record) {
        order.push_back(record->id);
        return record->id != 4;
    });
    // Signed bytes would put 0xF0 first, as -16. Unsigned order gives 0F, 10, 10 00, F0, a key
    // coming before its own extensions, hence ids 3, 2, 4, 1. Returning true removes a record, so
    // only id 4 remains.
    EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 1}));
    ASSERT_EQ(index.GetMap().size(), 1u);
    EXPECT_EQ(index.GetMap().begin()->first, Key({0x10, 0x00}));
}

}  // namespace
