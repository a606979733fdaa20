#include "sync/transfer/folder_size_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

TEST(FolderSizeStatsTest, StoredFormKeepsPairOrderAndReadsBack) {
    FolderSizeStats stats;
    stats.GetTreeSize().Add(1000, 3);
    stats.GetTotalFolderSize().Add(900, 2);
    stats.GetEverSyncedSizeOnPeer().Add(7, 1);
    SyncSerializer out;
    out.AppendRaw("d", 1);
    stats.Save(out);
    out.AppendRaw("e", 1);
    std::string text;
    out.CopyTo(&text);
    // Pair by pair, "_size" before "_files", not in the keys' byte order.
    EXPECT_EQ(text.rfind("d13:treeSize_sizei1000e14:treeSize_filesi3e20:totalFolderSize_size", 0),
              0u)
        << text;

    BencodedDict dict(ByteVector(text.begin(), text.end()));
    ASSERT_TRUE(dict.IsDict());
    FolderSizeStats again;
    again.Load(dict);
    EXPECT_EQ(again.GetTreeSize().GetSize(), 1000u);
    EXPECT_EQ(again.GetTreeSize().GetFiles(), 3u);
    EXPECT_EQ(again.GetTotalFolderSize().GetSize(), 900u);
    EXPECT_EQ(again.GetEverSyncedSizeOnPeer().GetFiles(), 1u);
    EXPECT_EQ(again.GetPayloadSizeOnDisk().GetSize(), 0u);
}

TEST(FolderSizeStatsTest, MissingKeysAreZeroAndRecordsAddFieldByField) {
    FolderSizeStats loaded;
    loaded.GetTreeSize().Add(5, 5);
    BencodedDict empty(ByteVector{'d', 'e'});
    loaded.Load(empty);
    EXPECT_EQ(loaded.GetTreeSize().GetSize(), 0u);
    EXPECT_EQ(loaded.GetTreeSize().GetFiles(), 0u);

    FolderSizeStats a;
    FolderSizeStats b;
    a.GetTreeSize().Add(10, 1);
    a.GetCurrentSizeOnDisk().Add(4, 0);
    b.GetTreeSize().Add(20, 2);
    a += b;
    EXPECT_EQ(a.GetTreeSize().GetSize(), 30u);
    EXPECT_EQ(a.GetTreeSize().GetFiles(), 3u);
    EXPECT_EQ(a.GetCurrentSizeOnDisk().GetSize(), 4u);
}

}  // namespace
