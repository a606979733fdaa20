// The trash's records in the folder database: each written once, read back
// without being written again, damaged or refused rows deleted at load, rows
// of records that left deleted at the next save, and the expiry job taking
// the rows of expired files out with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/jobs/scan_trash_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/trash/trash_test_util.h"

namespace {

using entrytest::Cat;
using entrytest::I;

ByteVector Hash(uint8_t fill) {
    return ByteVector(20, fill);
}

struct Row {
    std::string path;
    std::string data;
    bool operator==(const Row& other) const { return path == other.path && data == other.data; }
};

class TrashDbTest : public trashtest::TrashTest {
protected:
    void SetUp() override {
        TrashTest::SetUp();
        TransferSettings::InitDefinitions(settings_);
        key_ = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x31))));
        db_ = std::make_unique<SyncDb>(dir_ + "/ABCD.1.db", key_);
        db_->Open(false, *settings_);
    }
    void TearDown() override {
        db_.reset();
        TrashTest::TearDown();
    }

    std::vector<Row> Rows() {
        std::vector<Row> rows;
        for (SQLiteQuery q = db_->ReadDeletedFiles(); q != SQLiteQuery::End(); q.Next()) {
            Row row;
            ByteVector hash, data;
            q.Row() >> row.path >> hash >> data;
            row.data = entrytest::Text(data);
            rows.push_back(row);
        }
        return rows;
    }
    void PutRow(const std::string& path, const ByteVector& hash, const std::string& data) {
        SQLiteStatement holder;
        if (data.rfind('d', 0) == 0) {
            ASSERT_TRUE(db_->SaveDeletedFile(path, hash, entrytest::Dict(data), holder));
            return;
        }
        // Rows no save of ours writes: raw bytes.
        SQLiteStatement raw(db_->GetMainConnection(),
                            "INSERT INTO deleted_files2(path, hash, data) VALUES(?,?,?)");
        const ByteVector bytes(data.data(), data.size());
        raw.Bind(path).Bind(hash).Bind(bytes).Execute();
    }
    std::string Trashed(SyncTrashFolder* trash, const std::string& relative, uint8_t fill) {
        Plant(root_ + "/" + relative, "data");
        std::string moved;
        EXPECT_TRUE(trash->MoveFileToTrash(relative, Hash(fill), 4, &moved, true));
        return moved;
    }
    static std::string Stored(const std::string& path, int64_t mtime, int64_t size,
                              int64_t addtime = 0) {
        return Cat({"d", addtime ? Cat({"7:addtime", I(addtime)}) : "", "5:lpath",
                    entrytest::B(path), "5:mtime", I(mtime), "4:size", I(size), "e"});
    }

    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncDb> db_;
};

TEST_F(TrashDbTest, RecordsAreWrittenOnceAndReadBackWithoutBeingWrittenAgain) {
    {
        std::unique_ptr<SyncTrashFolder> trash = Trash();
        Trashed(trash.get(), "docs/a.txt", 2);
        Trashed(trash.get(), "b", 1);
        trash->SaveToDb(*db_);
        EXPECT_EQ(Rows(), (std::vector<Row>{{"b", Stored("b", kNow, 4)},
                                            {"docs/a.txt", Stored("docs/a.txt", kNow, 4)}}));
        // Written once: a second save leaves a changed row alone.
        PutRow("b", Hash(1), "d5:mtimei5e4:sizei6ee");
        trash->SaveToDb(*db_);
        EXPECT_EQ(Rows().front().data, "d5:mtimei5e4:sizei6ee");
    }
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    trash->LoadFromDb(*db_);
    const SyncTrashFolder::DeletedFile* b = trash->FindRecord("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mtime, 5);
    EXPECT_EQ(b->size, 6);
    EXPECT_FALSE(b->dirty);
    EXPECT_EQ(trash->FindFileByHash(Hash(2)).path, trash_ + "/docs/a.txt");
    PutRow("b", Hash(1), "d5:mtimei7e4:sizei8ee");
    trash->SaveToDb(*db_);
    EXPECT_EQ(Rows().front().data, "d5:mtimei7e4:sizei8ee");
}

TEST_F(TrashDbTest, RowsThatAreNoRecordAreDeletedAtLoad) {
    PutRow("list", Hash(1), "l4:spame");
    PutRow("garbage", Hash(2), "not bencode");
    PutRow("no-mtime", Hash(3), "d4:sizei1ee");
    PutRow("no-size", Hash(4), "d5:mtimei1ee");
    PutRow("good", Hash(5), "d5:mtimei1e4:sizei1ee");
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    trash->LoadFromDb(*db_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"good", "d5:mtimei1e4:sizei1ee"}}));
    EXPECT_NE(trash->FindRecord("good"), nullptr);
    EXPECT_EQ(trash->FindRecord("list"), nullptr);
}

// A path stored as bytes instead of text is the same path: a refused row of
// that form goes too, instead of being refused again at every load.
TEST_F(TrashDbTest, ARefusedRowWhosePathIsStoredAsBytesIsDeletedToo) {
    SQLiteStatement raw(db_->GetMainConnection(),
                        "INSERT INTO deleted_files2(path, hash, data) VALUES(?,?,?)");
    const ByteVector path("bytes", 5);
    const ByteVector hash = Hash(1);
    const ByteVector data("l1:xe", 5);
    raw.Bind(path).Bind(hash).Bind(data);
    raw.Execute();
    PutRow("good", Hash(5), "d5:mtimei1e4:sizei1ee");
    ASSERT_EQ(Rows().size(), 2u);
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    trash->LoadFromDb(*db_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"good", "d5:mtimei1e4:sizei1ee"}}));
}

TEST_F(TrashDbTest, RowsOfRecordsThatLeftGoWithTheNextSave) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Trashed(trash.get(), "a", 1);
    Trashed(trash.get(), "b", 2);
    trash->SaveToDb(*db_);
    trash->RemoveFile(Hash(1), trash->FindFileByHash(Hash(1)));
    trash->SaveToDb(*db_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"b", Stored("b", kNow, 4)}}));
    EXPECT_TRUE(trash->GetPendingDeletions().empty());
}

TEST_F(TrashDbTest, ArchiveRecordsKeepTheirTimeOfRecordingAcrossRestarts) {
    general_->sync_trash_ttl.store(1);
    std::string relative;
    {
        std::unique_ptr<SyncTrashFolder> archive = Archive();
        relative = Trashed(archive.get(), "v.txt", 3).substr(root_.size() + 1);
        archive->SaveToDb(*db_);
        EXPECT_EQ(Rows(), (std::vector<Row>{{relative, Stored(relative, kNow, 4, kNow)}}));
    }
    // A restart a day later: the version is as old as it was, and goes.
    SetCachedWallSeconds(kNow + 86400);
    std::unique_ptr<SyncTrashFolder> archive = Archive();
    archive->LoadFromDb(*db_);
    ASSERT_NE(archive->FindRecord(relative), nullptr);
    EXPECT_EQ(archive->FindRecord(relative)->addtime, kNow);
    SyncTrashFolder::RemovedList removed;
    archive->ScanTrash(&removed);
    EXPECT_FALSE(Exists(root_ + "/" + relative));
    archive->SaveToDb(*db_);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(TrashDbTest, TheExpiryJobTakesTheRowsOfExpiredFilesAndKeepsStreamsInUse) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Trashed(trash.get(), "old", 1);
    trash->SaveToDb(*db_);
    const std::string streams = prefs_ + "/Streams";
    Plant(streams + "/AB/used", "u", kNow);
    Plant(streams + "/AB/stale", "s", kNow);
    SetCachedWallSeconds(kNow + 31 * 86400);
    std::vector<ByteVector> gone;
    ScanTrashJob job("test", trash.get(), db_.get(), prefs_, {"used"},
                     [&](const ByteVector& hash) { gone.push_back(hash); });
    job.Perform();
    EXPECT_EQ(gone, std::vector<ByteVector>{Hash(1)});
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(Exists(trash_ + "/old"));
    EXPECT_TRUE(Exists(streams + "/AB/used"));
    EXPECT_FALSE(Exists(streams + "/AB/stale"));
}

// A folder that never kept a stream has no streams store: the expiry job
// runs as usual and has nothing to report of the store.
TEST_F(TrashDbTest, TheExpiryJobWithoutAStreamsStoreLogsNoWalkFailure) {
    const LogCategoryLines lines(LOG_FS);
    ::NewLogLines();
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Trashed(trash.get(), "old", 1);
    trash->SaveToDb(*db_);
    SetCachedWallSeconds(kNow + 31 * 86400);
    std::vector<ByteVector> gone;
    ScanTrashJob job("test", trash.get(), db_.get(), prefs_, {},
                     [&](const ByteVector& hash) { gone.push_back(hash); });
    job.Perform();
    EXPECT_EQ(gone, std::vector<ByteVector>{Hash(1)});
    EXPECT_FALSE(Exists(prefs_ + "/Streams"));
    EXPECT_EQ(::CountLines(::NewLogLines(), "walk dir failed"), 0);
}

}  // namespace

// A save runs inside the folder save's main transaction; when that does not
// commit, what the trash wrote in it is not stored, so it is written again.
TEST_F(TrashDbTest, ASaveWhoseTransactionDidNotCommitIsWrittenAgain) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Trashed(trash.get(), "a", 1);
    Trashed(trash.get(), "b", 2);
    trash->SaveToDb(*db_);
    trash->RemoveFile(Hash(1), trash->FindFileByHash(Hash(1)));
    Trashed(trash.get(), "c", 3);
    {
        SQLiteTransaction outer(db_->GetMainConnection());
        trash->SaveToDb(*db_);
        // A later write of the same pass fails: the whole pass rolls back.
        db_->GetMainConnection()->Exec("INSERT INTO no_such_table VALUES(1)");
    }
    trash->FinishSave(false);
    // Reopening is what ends a latched failure.
    db_->Close();
    db_->Open(false, *settings_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"a", Stored("a", kNow, 4)}, {"b", Stored("b", kNow, 4)}}));
    trash->SaveToDb(*db_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"b", Stored("b", kNow, 4)}, {"c", Stored("c", kNow, 4)}}));
    EXPECT_TRUE(trash->GetPendingDeletions().empty());
}

// A record that left and a new one under the same name, in one save: the
// new record's row stays.
TEST_F(TrashDbTest, ANewRecordUnderTheNameOfOneThatLeftKeepsItsRow) {
    std::unique_ptr<SyncTrashFolder> trash = Trash();
    Trashed(trash.get(), "a", 1);
    trash->SaveToDb(*db_);
    const SyncTrashFolder::FoundFile found = trash->FindFileByHash(Hash(1));
    ASSERT_EQ(::unlink(found.path.c_str()), 0);
    trash->RemoveFile(Hash(1), found);
    EXPECT_EQ(Trashed(trash.get(), "a", 4), trash_ + "/a");
    trash->SaveToDb(*db_);
    EXPECT_EQ(Rows(), (std::vector<Row>{{"a", Stored("a", kNow, 4)}}));
    std::unique_ptr<SyncTrashFolder> reloaded = Trash();
    reloaded->LoadFromDb(*db_);
    EXPECT_EQ(reloaded->FindFileByHash(Hash(4)).path, trash_ + "/a");
}
