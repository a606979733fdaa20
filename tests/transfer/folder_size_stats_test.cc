/*
 * Checks how FolderSizeStats turns file entries into pairs of a byte size and a file count.
 * Entries built by hand go in through AddEntry, and UpdateHavePieces then moves the counters as
 * pieces come and go. A table pins down which counters each kind of entry reaches, and a last test
 * sends the counters through Save, the bencode parser and Load. Each test, and each table row,
 * starts from its own fresh stats, so no totals carry over.
 */
#include "sync/transfer/folder_size_stats.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

using Pair = FolderSizeStats::SizeInfo;

// The entry starts out created and selected for download, so a test only changes the state or flag
// it is about.
SyncFileEntry MakeEntry(int32_t type, int64_t size, uint32_t pieces, uint32_t have) {
    SyncFileEntry entry;
    entry.SetType(type);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSize(size);
    entry.SetTotalPieces(pieces);
    entry.SetHaveCount(have, 0);
    entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
    return entry;
}

void ExpectPair(const Pair& pair, uint64_t size, uint32_t files, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pair.GetSize(), size);
    EXPECT_EQ(pair.GetFiles(), files);
}

TEST(FolderSizeStatsTest, APartialFileGrowsOnDiskPieceByPieceUntilComplete) {
    // 1000 bytes in 4 pieces make 250 a piece. The size on disk follows the pieces held, while its
    // file count stays 0 until all four are there.
    FolderSizeStats stats;
    SyncFileEntry entry = MakeEntry(kEntryFile, 1000, 4, 1);
    EXPECT_TRUE(stats.AddEntry(entry, false, false));
    ExpectPair(stats.GetCurrentSizeOnDisk(), 250, 0, "a quarter, no file yet");
    ExpectPair(stats.GetSelectedSizeOnPeer(), 1000, 1, "selected");
    ExpectPair(stats.GetPayloadSizeOnDisk(), 0, 0, "payload");

    entry.SetHaveCount(3, 0);
    // The entry already holds the new count, so the caller passes the one before it. Going from 1
    // to 3 pieces moves the size from 250 to 750.
    EXPECT_TRUE(stats.UpdateHavePieces(entry, 1));
    ExpectPair(stats.GetCurrentSizeOnDisk(), 750, 0, "three quarters");

    entry.SetHaveCount(4, 0);
    EXPECT_TRUE(stats.UpdateHavePieces(entry, 3));
    ExpectPair(stats.GetCurrentSizeOnDisk(), 1000, 1, "complete on disk");
    ExpectPair(stats.GetPayloadSizeOnDisk(), 1000, 1, "complete payload");
    ExpectPair(stats.GetSelectedSizeOnPeer(), 1000, 1, "selected unchanged");

    // It loses a piece: no longer complete.
    entry.SetHaveCount(3, 0);
    // Payload takes in complete files only, so dropping from 4 pieces to 3 removes all 1000 bytes
    // there but just 250 from the size on disk.
    EXPECT_TRUE(stats.UpdateHavePieces(entry, 4));
    ExpectPair(stats.GetCurrentSizeOnDisk(), 750, 0, "back to three quarters");
    ExpectPair(stats.GetPayloadSizeOnDisk(), 0, 0, "payload gone");

    EXPECT_FALSE(stats.UpdateHavePieces(entry, FolderSizeStats::kUnknownCount));
}

TEST(FolderSizeStatsTest, EntriesCountWhereTheirKindAndStateSay) {
    SyncFileEntry folder = MakeEntry(kEntryFolder, 0, 0, 0);
    SyncFileEntry deleted = MakeEntry(kEntryFile, 500, 1, 1);
    deleted.SetState(SyncFileEntry::kStateDeleted);
    SyncFileEntry ignored = MakeEntry(kEntryFile, 700, 1, 1);
    ignored.SetFlag(SyncFileEntry::kIgnored, true);
    SyncFileEntry complete = MakeEntry(kEntryFile, 300, 1, 1);
    SyncFileEntry empty = MakeEntry(kEntryEmptyFile, 0, 0, 0);
    // With no pieces at all, a have count of 0 says nothing about presence, so the flag marks the
    // file as there.
    empty.SetFlag(SyncFileEntry::kExistsOnDisk, true);
    SyncFileEntry remote = MakeEntry(kEntryFile, 900, 3, 0);
    remote.SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);

    // The six numbers are byte sizes. The two "complete" rows differ only in held_by_peer, which
    // takes unsynced from 300 to 0.
    const struct {
        const char* name;
        const SyncFileEntry* entry;
        bool skip_selection;
        bool held_by_peer;
        bool counted;
        uint64_t total, selected, on_disk, payload, unsynced, ever;
    } cases[] = {
        {"folder", &folder, false, false, false, 0, 0, 0, 0, 0, 0},
        {"deleted file", &deleted, false, false, false, 0, 0, 0, 0, 0, 0},
        {"ignored file", &ignored, false, false, false, 0, 0, 0, 0, 0, 0},
        {"complete, here only", &complete, false, false, true, 300, 300, 300, 300, 300, 0},
        {"complete, a peer has it", &complete, false, true, true, 300, 300, 300, 300, 0, 0},
        {"empty complete file", &empty, false, false, true, 0, 0, 0, 0, 0, 0},
        {"from a peer", &remote, true, true, true, 900, 0, 0, 0, 0, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderSizeStats stats;
        EXPECT_EQ(stats.AddEntry(*c.entry, c.skip_selection, c.held_by_peer), c.counted);
        // This holds even where AddEntry returns false: the deleted file adds 500 bytes to the
        // tree and 0 to the total.
        EXPECT_EQ(stats.GetTreeSize().GetFiles(), 1u) << "every entry counts in the tree";
        EXPECT_EQ(stats.GetTreeSize().GetSize(), static_cast<uint64_t>(c.entry->GetSize()));
        EXPECT_EQ(stats.GetTotalFolderSize().GetSize(), c.total);
        EXPECT_EQ(stats.GetSelectedSizeOnPeer().GetSize(), c.selected);
        EXPECT_EQ(stats.GetCurrentSizeOnDisk().GetSize(), c.on_disk);
        EXPECT_EQ(stats.GetPayloadSizeOnDisk().GetSize(), c.payload);
        EXPECT_EQ(stats.GetUnsyncedSizeOnPeer().GetSize(), c.unsynced);
        EXPECT_EQ(stats.GetEverSyncedSizeOnPeer().GetSize(), c.ever);
    }
    // The empty file counts as a file where it counts at all.
    FolderSizeStats stats;
    stats.AddEntry(empty, false, false);
    EXPECT_EQ(stats.GetPayloadSizeOnDisk().GetFiles(), 1u);
    EXPECT_EQ(stats.GetUnsyncedSizeOnPeer().GetFiles(), 0u);
}

TEST(FolderSizeStatsTest, SavedCountersLoadBackAndMissingOnesAreZero) {
    FolderSizeStats stats;
    // One piece of four gives 250 bytes, and the complete file below adds 300, hence 550 on disk
    // but 1300 in the tree.
    stats.AddEntry(MakeEntry(kEntryFile, 1000, 4, 1), false, false);
    stats.AddEntry(MakeEntry(kEntryFile, 300, 1, 1), false, true);
    SyncSerializer out;
    // Save writes bare keys and values, so the caller has to open and close the dictionary around
    // it.
    out.AppendToken(SyncSerializer::DictBegin);
    stats.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    BencEntity parsed;
    const uint8_t* begin = out.Data();
    ASSERT_NE(BencEntity::Parse(begin, &parsed, begin + out.Length()), nullptr);
    ASSERT_TRUE(parsed.IsDict());
    // A size and a file count for each of the seven pairs read in these tests make 14 keys.
    EXPECT_EQ(parsed.AsDict()->GetCount(), 14u);
    FolderSizeStats back;
    back.Load(*parsed.AsDict());
    EXPECT_EQ(back.GetCurrentSizeOnDisk().GetSize(), 550u);
    EXPECT_EQ(back.GetPayloadSizeOnDisk().GetFiles(), 1u);
    EXPECT_EQ(back.GetTreeSize().GetSize(), 1300u);

    FolderSizeStats empty;
    empty.Load(BencodedDict());
    EXPECT_EQ(empty.GetTreeSize().GetFiles(), 0u);
    EXPECT_EQ(empty.GetEverSyncedSizeOnPeer().GetSize(), 0u);
}

}  // namespace
