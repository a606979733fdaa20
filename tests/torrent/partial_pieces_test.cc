// The folder's records of partly downloaded pieces: a record replaces the
// entry's earlier one only when chunks were written, is found by the entry
// it was made for, and goes once its entry changes or, in the periodic
// sweep, once it is older than partial_piece_ttl.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/partial_pieces_storage.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/settings/global_settings.h"
#include "sync/util/util_helpers.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// Checks a partial-pieces store by moving a cached clock and changing file entries, then asking
// what can still be found. Entry() builds an entry and its reference side by side, and Owner(i)
// and Ref(i) give the keys for storing and finding by the same index, so an entry must be made
// before either is called. Ages are counted from now_, read once in SetUp. Log lines are checked
// too, since they tell which reason dropped a record.
class PartialPiecesStorageTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        now_ = GetSteadySeconds();
        SetCachedSteadySeconds(now_);
    }
    // Tests move the cached clock ahead, by ten days in one case, so a fresh reading replaces it
    // before the next test.
    void TearDown() override {
        SetCachedSteadySeconds(GetSteadySeconds());
        TorrentTest::TearDown();
    }
    // The returned reference and the pointers handed out by Owner() outlive later calls: the
    // vectors may reallocate, but each entry and reference has its own heap allocation.
    SyncFileEntry& Entry(const std::string& name) {
        entries_.push_back(MakeEntry(name, ByteVector(20, 0x61), 4, 4096));
        refs_.push_back(std::make_unique<SyncFileEntryRef>(entries_.back().get()));
        return *entries_.back();
    }
    const SyncFileEntryRef& Ref(size_t i) const { return *refs_[i]; }
    PartialPiecesStorage::Owner Owner(size_t i) const {
        PartialPiecesStorage::Owner owner;
        owner.folder_key = key_.get();
        // The fixture's own address stands in for the transfer; a test below looks for it in the
        // log.
        owner.transfer = this;
        owner.entry = refs_[i].get();
        return owner;
    }

    // The general settings of the folder's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    // Built from general_, which must therefore stay declared above it.
    PartialPiecesStorage storage_{general_};
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<std::unique_ptr<SyncFileEntryRef>> refs_;
    int64_t now_ = 0;
};

TEST_F(PartialPiecesStorageTest, AStoreWithoutPiecesLeavesTheEarlierRecord) {
    Entry("a.bin");
    Entry("b.bin");
    const std::vector<PartialPiece> first = {{2, 16384, {0, 3}}};
    storage_.Store(Owner(0), first);
    ASSERT_NE(storage_.Find(Ref(0)), nullptr);
    EXPECT_EQ(*storage_.Find(Ref(0)), first);
    EXPECT_EQ(storage_.Find(Ref(1)), nullptr);

    storage_.Store(Owner(0), {});
    EXPECT_EQ(*storage_.Find(Ref(0)), first);

    const std::vector<PartialPiece> second = {{1, 32768, {1}}, {3, 16384, {0}}};
    storage_.Store(Owner(0), second);
    EXPECT_EQ(*storage_.Find(Ref(0)), second);
    // Finding leaves the record in place.
    EXPECT_EQ(storage_.GetRecordCount(), 1u);
}

TEST_F(PartialPiecesStorageTest, ATransfersCheckDropsOnlyTheRecordOfAChangedEntry) {
    SyncFileEntry& changed = Entry("a.bin");
    Entry("b.bin");
    storage_.Store(Owner(0), {{0, 16384, {1}}});
    storage_.Store(Owner(1), {{0, 16384, {2}}});
    // However old, a record of an unchanged entry stays.
    SetCachedSteadySeconds(now_ + 10 * 86400);
    // Opened before both checks, so the count of 1 below also shows that the check for the
    // unchanged entry logged no drop.
    net_test::LogLines log;
    storage_.UnloadOutdated(Owner(1));
    EXPECT_EQ(storage_.GetRecordCount(), 2u);

    changed.SetTime(changed.GetTime() + 1);
    storage_.UnloadOutdated(Owner(0));
    EXPECT_EQ(storage_.Find(Ref(0)), nullptr);
    ASSERT_NE(storage_.Find(Ref(1)), nullptr);
    EXPECT_EQ(log.Count("unload outdated partial pieces info - entry lock failed"), 1);
    EXPECT_EQ(log.Count(Strfmt_String("TF[%O] [%p]: [%p] unload outdated", key_.get(),
                                      static_cast<const void*>(this),
                                      static_cast<const void*>(&changed))),
              1);
}

// A folder's records live for its own core's time: a minute there, a day in
// another core's record.
TEST_F(PartialPiecesStorageTest, TheSweepKeepsRecordsForTheTimeOfItsCore) {
    general_->partial_piece_ttl.store(86400);
    auto general = std::make_shared<GeneralSettings>();
    general->partial_piece_ttl.store(60);
    PartialPiecesStorage own(general);
    Entry("a.bin");
    own.Store(Owner(0), {{0, 16384, {0}}});
    storage_.Store(Owner(0), {{0, 16384, {0}}});
    // At 61 seconds the record is past the limit of 60 in one store and far below 86400 in the
    // other.
    SetCachedSteadySeconds(now_ + 61);
    own.UnloadOutdated();
    storage_.UnloadOutdated();
    EXPECT_EQ(own.Find(Ref(0)), nullptr);
    EXPECT_NE(storage_.Find(Ref(0)), nullptr);
}

TEST_F(PartialPiecesStorageTest, TheSweepDropsChangedEntriesAndRecordsPastTheirTime) {
    // The limit itself is still in time: with 60, age 60 stays and 61 goes. A limit of 0 does not
    // mean forever, as a record one second old is dropped. The changed entry has age 0, so time
    // cannot be what removes it.
    struct Row {
        const char* name;
        int32_t ttl;
        int64_t age;
        bool change_entry;
        const char* line;  // null: the record stays
    } rows[] = {
        {"young", 60, 60, false, nullptr},
        {"old", 60, 61, false, "timed out"},
        {"changed before its time", 86400, 0, true, "entry lock failed"},
        {"ttl 0, this second", 0, 0, false, nullptr},
        {"ttl 0, one second older", 0, 1, false, "timed out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PartialPiecesStorage storage(general_);
        // Entries pile up over the rows, so the size before the call is the new entry's index.
        const size_t i = entries_.size();
        SyncFileEntry& entry = Entry(std::string(row.name) + ".bin");
        // The row before may have left the clock ahead. Without this, the second row would store
        // at now_ + 60 and sweep at now_ + 61, an age of 1 instead of 61.
        SetCachedSteadySeconds(now_);
        storage.Store(Owner(i), {{0, 16384, {0}}});
        if (row.change_entry) entry.SetTime(entry.GetTime() + 1);
        general_->partial_piece_ttl.store(row.ttl);
        SetCachedSteadySeconds(now_ + row.age);
        net_test::LogLines log;
        storage.UnloadOutdated();
        if (!row.line) {
            EXPECT_NE(storage.Find(Ref(i)), nullptr);
            // Only the part shared by both reasons is searched for, so a drop for either one would
            // be noticed.
            EXPECT_EQ(log.Count("unload outdated partial pieces info"), 0);
            continue;
        }
        EXPECT_EQ(storage.Find(Ref(i)), nullptr);
        const std::string line = Strfmt_String("[%p] unload outdated partial pieces info - %s",
                                               static_cast<const void*>(&entry), row.line);
        EXPECT_EQ(log.Count(line), 1) << log.Joined();
    }
}

}  // namespace
}  // namespace torrenttest
