/*
 * Builds availability records from one file tree and reads them against a second tree with the
 * same paths, as two peers would. The sender holds some pieces and the receiver none, so what the
 * receiver learns has to come from the record. The tests follow it from BuildAvailabilityInfo
 * through a reader into FilesAvailability, into the flags of the receiver's entries and into the
 * optional outputs of ReadPeerAvailability. Since reading changes the receiver's tree, tests that
 * loop either rebuild the tree or undo the change.
 */
#include "sync/fs/availability_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"

namespace {

using entrytest::KeyOf;

// One folder and five files that between them take every item form: a
// complete copy, a partial one with a bitmap, nothing held, a file not
// selected for download and one whose file hash is still pending.
class AvailabilityRecordsTest : public testing::Test {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        sender_ = MakeTree(true);
        receiver_ = MakeTree(false);
    }

    // Both trees get the same paths, sizes and piece counts; `holds` only decides whether pieces
    // are present. The returned entry pointers are used after further inserts, so entries must
    // stay where they are while the tree grows.
    std::unique_ptr<SyncFileEntryTree> MakeTree(bool holds) {
        auto tree = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/');
        tree->CreateRoot("/root");
        tree->Insert(SyncFileEntry(*key_, PathVector("d", '/'), "/root", kEntryFolder));
        SyncFileEntry* complete = AddFile(*tree, "d/complete", 4);
        SyncFileEntry* partial = AddFile(*tree, "d/partial", 40);
        AddFile(*tree, "d/empty", 5);
        AddFile(*tree, "unselected", 4)->SetSelectedForDownload(false);
        AddFile(*tree, "pending", 1)->SetFlag(SyncFileEntry::kWaitingFullIndexFromRemote, true);
        if (holds) {
            EXPECT_TRUE(complete->SetHavePieces(4, nullptr));
            EXPECT_TRUE(partial->SetHavePieces(2, &bitmap_));
        }
        return tree;
    }
    SyncFileEntry* AddFile(SyncFileEntryTree& tree, const std::string& path, uint32_t pieces) {
        SyncFileEntry* entry =
            tree.Insert(SyncFileEntry(*key_, PathVector(path, '/'), "/root", kEntryFile));
        // At 1000 bytes a piece, the one-piece file "pending" is 1000 bytes long, the size a later
        // test passes along with its file hash.
        entry->SetSize(1000 * static_cast<int64_t>(pieces));
        entry->SetTotalPieces(pieces);
        return entry;
    }
    // Looks the serial up in the receiver's tree, because what is read from a peer is stored under
    // the reader's own serials.
    int32_t Serial(const std::string& path) {
        return receiver_->Find(path)->GetEntry()->GetSerial();
    }
    // Takes the record apart into prefix and data and makes a reader from them, as the receiving
    // side would. `version` must be one that BuildAvailabilityInfo knows, 1 to 4 here: for 5 it
    // returns null, and the result is dereferenced unchecked.
    std::unique_ptr<AvailabilityInfo> Received(int version,
                                               const std::shared_ptr<TransferSettings>& settings) {
        std::unique_ptr<AvailabilityInfo> built =
            BuildAvailabilityInfo(version, *sender_, settings);
        return AvailabilityInfo::CreateReader(version, built->GetPrefix(), built->GetData(),
                                              &hashes_);
    }

    // Both trees keep a pointer to this, so it is declared before them and destroyed after them.
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    // Pieces 3 and 17 of 40.
    const ByteVector bitmap_ = [] {
        ByteVector bits(8, 0);
        // Bit 3 of byte 0 is piece 3, and bit 1 of byte 2 is piece 2 * 8 + 1 = 17. That makes the
        // two pieces MakeTree reports as held.
        bits[0] = 0x08;
        bits[2] = 0x02;
        return bits;
    }();
    std::unique_ptr<SyncFileEntryTree> sender_;
    std::unique_ptr<SyncFileEntryTree> receiver_;
};

}  // namespace

TEST_F(AvailabilityRecordsTest, EveryVersionReadAgainstASecondTreeFillsItsRecords) {
    const uint32_t partial_hash =
        AvailabilityBitfieldHash(&hashes_, bitmap_.data(), bitmap_.size());
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        FilesAvailability availability;
        std::unique_ptr<AvailabilityInfo> record = Received(version, nullptr);
        ASSERT_TRUE(ReadPeerAvailability(*record, *receiver_, 3, availability, nullptr));
        // Peers are counted up to the highest index used: storing for peer 3 makes four.
        ASSERT_EQ(availability.GetPeerCount(), 4u);

        EXPECT_EQ(availability.FindRecord(3, Serial("d/complete"))->have, 4);
        const FilesAvailability::FileAvailability* partial =
            availability.FindRecord(3, Serial("d/partial"));
        EXPECT_EQ(partial->have, 2);
        // Versions 1 and 2 leave the hash at 0; from version 3 on it must equal the hash of the
        // sender's bitmap.
        EXPECT_EQ(partial->bitfield_hash, version >= 3 ? partial_hash : 0u);
        EXPECT_TRUE(partial->bitfield.empty()) << "records carry no bitfield";
        EXPECT_EQ(availability.FindRecord(3, Serial("d/empty"))->have, 0);
        // The first version has no way to say "not wanted".
        EXPECT_EQ(availability.FindRecord(3, Serial("unselected"))->have, version == 1 ? 0 : -1);
        EXPECT_EQ(availability.FindRecord(3, Serial("pending"))->have, 0);

        SyncFileEntry* complete = receiver_->Find("d/complete")->GetEntry();
        EXPECT_TRUE(complete->HasFlag(SyncFileEntry::kHasRemoteCopy));
        EXPECT_TRUE(complete->HasFlag(SyncFileEntry::kEverHadRemoteCopy));
        EXPECT_FALSE(
            receiver_->Find("d/partial")->GetEntry()->HasFlag(SyncFileEntry::kHasRemoteCopy));

        // The receiver (holding nothing) can fetch the peer's pieces.
        const FilesAvailability::OwnCopy own =
            AvailabilityOwnCopy(*receiver_->Find("d/partial")->GetEntry());
        EXPECT_EQ(availability.GetPiecesToDownload(3, own, false), 2u);
        // The four versions share one receiver tree. Were the flags left set, the later rounds
        // would pass even if their record did not set them.
        complete->SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kEverHadRemoteCopy, false);
    }
}

TEST_F(AvailabilityRecordsTest, TheLatestVersionCarriesPendingHashesAndTheServingChoice) {
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    // Turned off so that the sender's partial copy, 2 of 40 pieces, is reported as not served.
    ASSERT_TRUE(settings->Set<bool>(TS_seed_partially_completed_files, false));
    std::unique_ptr<AvailabilityInfo> record = Received(4, settings);
    std::vector<AvailabilityItem> items;
    for (AvailabilityItem item = record->ReadItem(); item.valid; item = record->ReadItem())
        items.push_back(item);
    // d, d/complete, d/empty, d/partial, pending, unselected: pre-order by name.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_TRUE(items[1].complete);
    EXPECT_EQ(items[3].have, 2u);
    EXPECT_FALSE(items[3].seeds);
    EXPECT_TRUE(items[2].seeds) << "only partial copies are not served";
    EXPECT_TRUE(items[4].hash_pending);
    EXPECT_FALSE(items[1].hash_pending);
    EXPECT_TRUE(items[5].not_wanted);

    FilesAvailability availability;
    // The loop above read to the end, so the reader has to go back to the first item before the
    // record is applied to a tree.
    record->RestartReading();
    ASSERT_TRUE(ReadPeerAvailability(*record, *receiver_, 0, availability, nullptr));
    EXPECT_FALSE(availability.FindRecord(0, Serial("d/partial"))->seeds);
    // The peer holds two pieces that are missing here, yet none count as downloadable, because its
    // record says it does not serve the file.
    EXPECT_EQ(availability.GetPiecesToDownload(
                  0, AvailabilityOwnCopy(*receiver_->Find("d/partial")->GetEntry()), true),
              0u);
}

// A peer that waits for a file's hash to tell its own copy of the same size
// apart names the file; only a file this tree holds no hash of either is
// handed back to be hashed here.
TEST_F(AvailabilityRecordsTest, TheFilesAPeerAwaitsAHashOfAreNamedWhereNoneIsHeldHere) {
    const struct {
        bool hashed_here;
        size_t named;
    } rows[] = {{false, 1}, {true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hashed_here);
        // A fresh tree for each row, so that a hash set in one cannot carry over into another.
        receiver_ = MakeTree(false);
        SyncFileEntry* pending = receiver_->Find("pending")->GetEntry();
        if (row.hashed_here) pending->SetFileHash(*key_, ByteVector(20, 0x42), 1000, 1);
        std::unique_ptr<AvailabilityInfo> record = Received(4, nullptr);
        FilesAvailability availability;
        std::vector<SyncFileEntry*> awaited;
        ASSERT_TRUE(ReadPeerAvailability(*record, *receiver_, 0, availability, nullptr, &awaited));
        // Has to stop the test on a mismatch, since awaited[0] is read next.
        ASSERT_EQ(awaited.size(), row.named);
        if (row.named) {
            EXPECT_EQ(awaited[0], pending);
        }
    }
}

// A peer's record tells the folder there is something to fetch while a file
// selected for sync here still misses pieces, and only then.
TEST_F(AvailabilityRecordsTest, ARecordSaysAFileIsWantedOnlyWhileOneStillMissesPieces) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "every file held" : "nothing held");
        receiver_ = MakeTree(false);
        if (held) {
            for (SyncNode::_d_iterator it(receiver_->GetRoot()); !it.AtEnd(); ++it) {
                SyncFileEntry* entry = it->GetEntry();
                // Nodes without an entry and folders are passed over; files get all their pieces,
                // the unselected one included.
                if (entry && entry->GetType() == kEntryFile)
                    entry->SetHavePieces(entry->GetTotalPieces(), nullptr);
            }
        }
        std::unique_ptr<AvailabilityInfo> record = Received(4, nullptr);
        FilesAvailability availability;
        bool wanted = false;
        ASSERT_TRUE(
            ReadPeerAvailability(*record, *receiver_, 0, availability, nullptr, nullptr, &wanted));
        EXPECT_EQ(wanted, !held);
    }
}

TEST_F(AvailabilityRecordsTest, BuildingClearsTheMarksItReports) {
    SyncNode* node = sender_->Find("d/partial");
    node->SetHashDirty(true);
    // The record is dropped on purpose: building alone clears the marks, on the changed file and
    // on its parent folder. A caller that builds a record and does not use it has still used up
    // the marks.
    BuildAvailabilityInfo(2, *sender_, nullptr);
    EXPECT_FALSE(node->GetFlags() & SyncNode::kAvailabilityStale);
    EXPECT_FALSE(sender_->Find("d")->GetFlags() & SyncNode::kAvailabilityStale);
    // A version past the last known one gives null, not a record in some nearby format.
    EXPECT_EQ(BuildAvailabilityInfo(5, *sender_, nullptr), nullptr);
}

// A record cut short or holding an unknown code stores nothing at all, and
// names the node whose item was damaged.
TEST_F(AvailabilityRecordsTest, ADamagedRecordStoresNothing) {
    const std::unique_ptr<AvailabilityInfo> sound = BuildAvailabilityInfo(4, *sender_, nullptr);
    const ByteVector data = sound->GetData();
    ByteVector unknown = data;
    // Items follow in pre-order, and d, d/complete and d/empty take one byte each here, so byte 2
    // is the code of d/empty. The item of d/partial starts at byte 3, which is why a cut after 5
    // bytes falls inside it.
    unknown[2] = 0x40;
    const struct {
        const char* label;
        ByteVector data;
        const char* bad;
    } cases[] = {
        {"ends early", ByteVector(data.data(), data.size() - 1), "unselected"},
        {"cut inside a have", ByteVector(data.data(), 5), "d/partial"},
        {"no data", ByteVector(), "d"},
        {"unknown code", unknown, "d/empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reader = AvailabilityInfo::CreateReader(4, sound->GetPrefix(), c.data, &hashes_);
        FilesAvailability availability;
        SyncNode* bad = nullptr;
        EXPECT_FALSE(ReadPeerAvailability(*reader, *receiver_, 1, availability, &bad));
        // In three of the cases d/complete is read intact before the damage, and still neither a
        // peer record nor its remote-copy flag may appear. Nothing can therefore be applied until
        // the whole record has been read.
        EXPECT_EQ(availability.GetPeerCount(), 0u);
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad, receiver_->Find(c.bad));
        EXPECT_FALSE(
            receiver_->Find("d/complete")->GetEntry()->HasFlag(SyncFileEntry::kHasRemoteCopy));
    }
}
