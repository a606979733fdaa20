// A restore from the trash holds its copy for its whole life and drops the
// copy's record only when the entry it served was restored.
#include "sync/torrent/archive_torrent.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tests/fs/trash/trash_test_util.h"

namespace {

// Each test starts with a.txt already in the trash and recorded under hash_, with its 7 bytes as
// the size. The callbacks append to gone_, which shows whether a record was dropped and for which
// hash.
class ArchiveTorrentTest : public trashtest::TrashTest {
protected:
    void SetUp() override {
        TrashTest::SetUp();
        trash_folder_ = Trash();
        Plant(root_ + "/a.txt", "content");
        std::string moved;
        ASSERT_TRUE(trash_folder_->MoveFileToTrash("a.txt", hash_, 7, &moved, true));
    }

    ByteVector hash_ = ByteVector(20, 0xAB);
    std::unique_ptr<SyncTrashFolder> trash_folder_;
    std::vector<ByteVector> gone_;
};

TEST_F(ArchiveTorrentTest, ARestoredEntryTakesTheCopyOutOfTheTrash) {
    {
        ArchiveTorrent restore(trash_folder_.get(), hash_,
                               [this](const ByteVector& hash) { gone_.push_back(hash); });
        ASSERT_TRUE(restore.HasFile());
        EXPECT_EQ(restore.GetFile().path, trash_ + "/a.txt");
        // Held: neither a second restore nor an expiry scan takes it.
        EXPECT_FALSE(trash_folder_->HasFileWithHash(hash_));
        // Time moves on 31 days while the restore is alive, so what keeps the copy from the scan
        // is the hold.
        SetCachedWallSeconds(kNow + 31 * 86400);
        SyncTrashFolder::RemovedList removed;
        EXPECT_TRUE(trash_folder_->ScanTrash(&removed));
        EXPECT_TRUE(removed.empty());
        EXPECT_TRUE(Exists(trash_ + "/a.txt"));
        restore.Finish(true);
    }
    // Checked after the block, once both Finish and the destructor have had their effect.
    EXPECT_EQ(gone_, std::vector<ByteVector>{hash_});
    EXPECT_EQ(trash_folder_->FindRecord("a.txt"), nullptr);
    EXPECT_EQ(trash_folder_->GetPendingDeletions(), std::list<std::string>{"a.txt"});
}

// Without Finish, destruction alone ends the hold: the hash can be found again and no deletion is
// left pending.
TEST_F(ArchiveTorrentTest, AnUnfinishedRestoreOnlyReleasesTheCopy) {
    {
        ArchiveTorrent restore(trash_folder_.get(), hash_,
                               [this](const ByteVector& hash) { gone_.push_back(hash); });
        EXPECT_TRUE(restore.HasFile());
    }
    EXPECT_TRUE(gone_.empty());
    EXPECT_TRUE(trash_folder_->HasFileWithHash(hash_));
    EXPECT_TRUE(trash_folder_->GetPendingDeletions().empty());

    // No copy has this hash, and the callback is null, so Finish must return without calling it.
    ArchiveTorrent missing(trash_folder_.get(), ByteVector(20, 1), nullptr);
    EXPECT_FALSE(missing.HasFile());
    missing.Finish(true);
}

}  // namespace
