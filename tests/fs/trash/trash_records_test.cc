// The trash's records: what is recorded and refused, restores by hash, and
// records leaving with their files when the trash or the archive expires.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "tests/fs/trash/trash_test_util.h"

namespace {

// Twenty bytes of one value stand in for a content hash. The hash is not derived from the file's
// bytes, so two files with different contents can share a fill and count as copies of each other,
// as "first" and "second!" do under fill 7.
ByteVector TrashRecordsHash(uint8_t fill) {
    return ByteVector(20, fill);
}

class TrashRecordsTest : public trashtest::TrashTest {
protected:
    // Trashes a new file at the folder-relative path with the hash; the
    // path in the trash.
    std::string Trashed(SyncTrashFolder* trash, const std::string& relative, uint8_t fill,
                        const std::string& bytes = "data") {
        // Plant leaves the modification time at kNow, so a file's age in a later scan is simply
        // how far the test has moved the clock or the file's own time.
        Plant(root_ + "/" + relative, bytes);
        std::string moved;
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which a function
        // returning a string cannot do. After a failure the test goes on with whatever path is in
        // moved.
        EXPECT_TRUE(trash->MoveFileToTrash(relative, TrashRecordsHash(fill),
                                           static_cast<int64_t>(bytes.size()), &moved, true));
        return moved;
    }
};

TEST_F(TrashRecordsTest, RecordsAreRefusedWithoutHashTimeOrSizeOrOnAPathInUse) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    struct Case {
        const char* label;
        ByteVector hash;
        int64_t mtime;
        int64_t size;
    };
    // Each row spoils one argument and keeps the other two valid, so a refusal can be put down to
    // that argument. A missing time or size is -1, not 0.
    const Case refused[] = {
        {"empty hash", ByteVector(), 10, 10},
        {"no time", TrashRecordsHash(1), -1, 10},
        {"no size", TrashRecordsHash(1), 10, -1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(trash->AddEntry("a/b", c.hash, c.mtime, c.size), nullptr);
        EXPECT_EQ(trash->FindRecord("a/b"), nullptr);
    }
    // The path refused three times above is accepted now, so a refused call must not leave the
    // name taken. A record added directly has addtime 0, while one made by moving a file into the
    // archive gets the current time.
    SyncTrashFolder::DeletedFile* record = trash->AddEntry("a/b", TrashRecordsHash(1), 10, 20);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->addtime, 0);
    EXPECT_TRUE(record->dirty);
    EXPECT_FALSE(record->reserved);
    // A second record on the same path must neither replace the first nor leave its hash behind:
    // the path still gives the same pointer, and hash 2 finds nothing.
    EXPECT_EQ(trash->AddEntry("a/b", TrashRecordsHash(2), 11, 21), nullptr);
    EXPECT_EQ(trash->FindRecord("a/b"), record);
    EXPECT_FALSE(trash->HasFileWithHash(TrashRecordsHash(2)));
    // Not a path inside the trash.
    EXPECT_EQ(trash->AddEntry("../x", TrashRecordsHash(3), 1, 1), nullptr);
}

TEST_F(TrashRecordsTest, FilesAreReservedFoundReleasedAndRemovedByHash) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    const std::string first = Trashed(trash.get(), "docs/a.txt", 7, "first");
    const std::string second = Trashed(trash.get(), "docs/a.txt", 7, "second!");
    // The name docs/a.txt is taken by the first copy, so the counter goes in before the extension.
    // Fatal, because the checks below name this record as docs/a.1.txt.
    ASSERT_EQ(second, trash_ + "/docs/a.1.txt");

    // Finding does not hold the file: the reservation that follows still gets this same first
    // copy. The size 5 is the length of "first".
    SyncTrashFolder::FoundFile found = trash->FindFileByHash(TrashRecordsHash(7));
    EXPECT_EQ(found.path, first);
    EXPECT_EQ(found.mtime, kNow);
    EXPECT_EQ(found.size, 5);

    SyncTrashFolder::FoundFile held = trash->ReserveFileByHash(TrashRecordsHash(7));
    EXPECT_EQ(held.path, first);
    // The first copy is now held, so the same hash leads to the second one, whose size 7 is the
    // length of "second!".
    SyncTrashFolder::FoundFile next = trash->ReserveFileByHash(TrashRecordsHash(7));
    EXPECT_EQ(next.path, second);
    EXPECT_EQ(next.size, 7);
    // Every copy held: nothing to find.
    SyncTrashFolder::FoundFile none = trash->FindFileByHash(TrashRecordsHash(7));
    EXPECT_EQ(none.path, "");
    EXPECT_EQ(none.mtime, -1);
    EXPECT_EQ(none.size, -1);
    EXPECT_EQ(none.record, nullptr);
    EXPECT_FALSE(trash->HasFileWithHash(TrashRecordsHash(7)));

    // Only the second copy is given back. The first is still reserved when RemoveFile drops it
    // through its FoundFile, which leaves one pending deletion and the second copy as the one to
    // find.
    trash->ReleaseFile(next);
    EXPECT_TRUE(trash->HasFileWithHash(TrashRecordsHash(7)));
    trash->RemoveFile(TrashRecordsHash(7), held);
    EXPECT_EQ(trash->FindRecord("docs/a.txt"), nullptr);
    EXPECT_EQ(trash->GetPendingDeletions(), std::list<std::string>{"docs/a.txt"});
    EXPECT_EQ(trash->FindFileByHash(TrashRecordsHash(7)).path, second);
    // A found file under another hash is not dropped.
    SyncTrashFolder::FoundFile other = trash->FindFileByHash(TrashRecordsHash(7));
    trash->RemoveFile(TrashRecordsHash(8), other);
    EXPECT_NE(trash->FindRecord("docs/a.1.txt"), nullptr);
}

TEST_F(TrashRecordsTest, ARecordedNameIsTakenEvenWithoutItsFile) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    // AddEntry makes a record but no file, so a look at the disk alone would find the name free.
    // The choice of name has to ask the records too, or the new file would land on a path where a
    // second record is refused.
    ASSERT_NE(trash->AddEntry("gone.txt", TrashRecordsHash(1), kNow, 3), nullptr);
    EXPECT_EQ(Trashed(trash.get(), "gone.txt", 2), trash_ + "/gone.1.txt");
}

TEST_F(TrashRecordsTest, ExpiryDropsRecordsAtEveryLevelButKeepsReservedOnes) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    const std::string top = Trashed(trash.get(), "top.txt", 1);
    const std::string deep = Trashed(trash.get(), "x/y/deep.txt", 2);
    const std::string held = Trashed(trash.get(), "x/held.txt", 3);
    const std::string young = Trashed(trash.get(), "x/young.txt", 4);
    // This file is as old as the two that expire, so the reservation is the one thing that keeps
    // it through the first scan.
    SyncTrashFolder::FoundFile reserved = trash->ReserveFileByHash(TrashRecordsHash(3));
    // Files planted at kNow are now 30 days and one second old, past the default time to live,
    // which this test leaves unchanged. The young file's time is moved forward to make it one
    // second old.
    SetCachedWallSeconds(kNow + 30 * 86400 + 1);
    SetTime(young, kNow + 30 * 86400);

    SyncTrashFolder::RemovedList removed;
    EXPECT_TRUE(trash->ScanTrash(&removed));
    // The whole list is compared, so a held or young file reported by mistake would fail here as
    // well.
    EXPECT_EQ(removed, (SyncTrashFolder::RemovedList{{"top.txt", TrashRecordsHash(1)},
                                                     {"x/y/deep.txt", TrashRecordsHash(2)}}));
    EXPECT_FALSE(Exists(top));
    EXPECT_FALSE(Exists(deep));
    // The folder emptied by the expiry goes too, while its parent x stays for the two files left
    // in it.
    EXPECT_FALSE(Exists(trash_ + "/x/y"));
    EXPECT_TRUE(Exists(held));
    EXPECT_TRUE(Exists(young));
    EXPECT_EQ(trash->FindRecord("top.txt"), nullptr);
    EXPECT_EQ(trash->FindRecord("x/y/deep.txt"), nullptr);
    EXPECT_FALSE(trash->HasFileWithHash(TrashRecordsHash(2)));
    EXPECT_NE(trash->FindRecord("x/held.txt"), nullptr);

    // Released, it goes with the next scan.
    trash->ReleaseFile(reserved);
    removed.clear();
    EXPECT_TRUE(trash->ScanTrash(&removed));
    EXPECT_EQ(removed, (SyncTrashFolder::RemovedList{{"x/held.txt", TrashRecordsHash(3)}}));
    EXPECT_FALSE(Exists(held));
    EXPECT_TRUE(Exists(young));
}

TEST_F(TrashRecordsTest, AnArchiveVersionLivesForItsTimeToLiveToTheSecond) {
    // The setting counts days: 1 means 86400 seconds, so the version survives at an age of 86399
    // and is gone at exactly 86400.
    general_->sync_trash_ttl.store(1);
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    const std::string version = Trashed(archive.get(), "doc.txt", 5);
    ASSERT_EQ(version, root_ + "/doc.m" + std::to_string(kNow) + ".txt");
    // Records are keyed by the path below the root, and the extra 1 skips the slash:
    // doc.m1700000000.txt.
    const std::string relative = version.substr(root_.size() + 1);
    ASSERT_NE(archive->FindRecord(relative), nullptr);
    EXPECT_EQ(archive->FindRecord(relative)->addtime, kNow);

    SyncTrashFolder::RemovedList removed;
    SetCachedWallSeconds(kNow + 86399);
    EXPECT_TRUE(archive->ScanTrash(&removed));
    EXPECT_TRUE(Exists(version));
    EXPECT_TRUE(archive->HasFileWithHash(TrashRecordsHash(5)));

    SetCachedWallSeconds(kNow + 86400);
    EXPECT_TRUE(archive->ScanTrash(&removed));
    EXPECT_FALSE(Exists(version));
    // Unlike the trash above, the archive deletes an expired version without reporting it in the
    // removed list.
    EXPECT_TRUE(removed.empty());
    EXPECT_FALSE(archive->HasFileWithHash(TrashRecordsHash(5)));
    // The record leaves the tree and its row goes with the next save.
    EXPECT_EQ(archive->FindRecord(relative), nullptr);
    EXPECT_EQ(archive->GetPendingDeletions(), std::list<std::string>{relative});
    // Starting from 9 shows that the zeros were written by GetScanStats and not left over from
    // here.
    uint32_t count = 9;
    uint64_t bytes = 9;
    archive->GetScanStats(&count, &bytes);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(TrashRecordsTest, ArchiveVersionsNeverExpireWithTheTimeToLiveOff) {
    general_->sync_trash_ttl.store(0);
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    const std::string version = Trashed(archive.get(), "doc.txt", 5);
    // Ten years of 365 days pass. A time to live of 0 turns expiry off; read as an age limit, it
    // would remove the version at once.
    SetCachedWallSeconds(kNow + 3650 * 86400);
    SyncTrashFolder::RemovedList removed;
    archive->ScanTrash(&removed);
    EXPECT_TRUE(Exists(version));
    EXPECT_TRUE(archive->HasFileWithHash(TrashRecordsHash(5)));
    // The archive keeps its versions in the synced folder itself, where the preferences folder
    // also lies, so a scan must leave that folder in place.
    EXPECT_TRUE(Exists(root_ + "/.sync"));
}

}  // namespace
