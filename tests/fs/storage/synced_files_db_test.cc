// The synced-files database: records keyed by path digests, written in
// batches, the last record of a save kept apart, a newer record replacing an
// older one of the same path, and failures that latch, are reported to the
// folder and lose nothing pending. What reached the file is read back through
// a connection of its own.
#include "sync/fs/storage/synced_files_db.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/storage/fake_error_handler.h"
#include "tests/support/temp_folder.h"

namespace {

// The digest is 20 copies of fill, so 'a' gives twenty bytes of 0x61. Two calls with the same
// letter stand for two states of one path, which the replacement tests rely on.
SyncedFileRecord Rec(char fill, int32_t type, int64_t size, int64_t mtime) {
    SyncedFileRecord record;
    record.hash = ByteVector(20, static_cast<uint8_t>(fill));
    record.type = type;
    record.size = size;
    record.mtime = mtime;
    return record;
}

// Holds one row as a query returns it. The equality operator lets a whole table be compared with
// an expected vector in one check, hash included.
struct Row {
    ByteVector hash;
    int64_t type = 0, size = 0, mtime = 0;
    bool operator==(const Row& other) const {
        return hash == other.hash && type == other.type && size == other.size &&
               mtime == other.mtime;
    }
};

Row RowOf(const SyncedFileRecord& r) {
    return {r.hash, r.type, r.size, r.mtime};
}

class SyncedFilesDBTest : public TempFolderTest {
protected:
    static void SetUpTestSuite() { StartTestLog(); }

    // The base class has to run first, because the database path is built from its folder. The
    // setting definitions are registered before a test hands the settings to Open or changes one.
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/0123.7.sf.db";
        TransferSettings::InitDefinitions(settings_);
        key_ = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x31))));
    }

    // Returns an object that is not open yet. Every call uses the same path, so a test can drop
    // one instance and let another find what the first one left.
    std::unique_ptr<SyncedFilesDB> Make() { return std::make_unique<SyncedFilesDB>(path_, key_); }

    // The rows of a table as a separate connection finds them in the file.
    std::vector<Row> OnDisk(const char* table) {
        // The tests call this once their own SyncedFilesDB is destroyed, so the rows come from the
        // file and not from records still pending in memory.
        SQLiteDB db(path_);
        EXPECT_TRUE(db.Open());
        std::vector<Row> rows;
        const std::string sql = std::string("SELECT hash, type, size, mtime FROM ").append(table);
        for (SQLiteQuery q(&db, sql); q != SQLiteQuery::End(); q.Next()) {
            Row row;
            q.Row() >> row.hash >> row.type >> row.size >> row.mtime;
            rows.push_back(row);
        }
        // Checked after the loop, since a query that failed could otherwise pass for a table with
        // fewer rows.
        EXPECT_FALSE(db.HasError());
        return rows;
    }

    std::string path_;
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    std::shared_ptr<FolderKey> key_;
};

TEST(SyncedFilesDBName, SharesTheFolderDatabaseStem) {
    // Only a ".db" at the very end is replaced. A name without one, or with ".db" in the middle as
    // in "x.db.bak", gets ".sf.db" appended whole, and a bare ".db" leaves an empty stem.
    EXPECT_EQ(SyncedFilesDB::GetDbName("/s/ABCD.12.db"), "/s/ABCD.12.sf.db");
    EXPECT_EQ(SyncedFilesDB::GetDbName("/s/ABCD.12"), "/s/ABCD.12.sf.db");
    EXPECT_EQ(SyncedFilesDB::GetDbName("/s/x.db.bak"), "/s/x.db.bak.sf.db");
    EXPECT_EQ(SyncedFilesDB::GetDbName(".db"), ".sf.db");
}

TEST_F(SyncedFilesDBTest, SaveWritesTheBatchAndKeepsItsNewestAsTheLastRecord) {
    const SyncedFileRecord a = Rec('a', 1, 10, 100), b = Rec('b', 2, 0, 200),
                           c = Rec('c', 1, 30, 300);
    {
        std::unique_ptr<SyncedFilesDB> db = Make();
        ASSERT_TRUE(db->Open(*settings_));
        EXPECT_TRUE(db->IsEmpty());
        EXPECT_TRUE(db->Save()) << "nothing pending is no failure";
        EXPECT_TRUE(db->Add(a));
        EXPECT_TRUE(db->AddAll({b, c}));
        {
            // This save runs inside a transaction of the caller, while the second one below runs
            // without any. Save has to succeed both ways.
            SQLiteTransaction transaction(db->GetConnection());
            EXPECT_TRUE(db->Save());
        }
        EXPECT_FALSE(db->IsEmpty());
        EXPECT_EQ(db->GetSavedCount(), 3u);
        EXPECT_EQ(db->GetMemoryUsage(), 0u);
        // What was read at open stays.
        EXPECT_TRUE(db->GetLastSyncedRecord().IsEmpty());

        // The first half of the pair tells of an error, not of a hit. It is false for the stored
        // path and for the unknown one alike, and only an empty record shows that nothing was
        // found.
        const auto found = db->Find(b.hash, false);
        EXPECT_FALSE(found.first);
        EXPECT_EQ(RowOf(found.second), RowOf(b));
        const auto missing = db->Find(ByteVector(20, 'z'), false);
        EXPECT_FALSE(missing.first);
        EXPECT_TRUE(missing.second.IsEmpty());

        // A second save replaces the last record, it does not add one.
        EXPECT_TRUE(db->Add(a));
        EXPECT_TRUE(db->Save());
    }
    // The path of a was stored already, so the table stays at three rows. The last record is now a
    // with mtime 100, although c has 300: the order of adding decides, not the time.
    EXPECT_EQ(OnDisk("synced_files").size(), 3u);
    EXPECT_EQ(OnDisk("last_synced_file"), std::vector<Row>{RowOf(a)});

    std::unique_ptr<SyncedFilesDB> again = Make();
    ASSERT_TRUE(again->Open(*settings_));
    EXPECT_EQ(RowOf(again->GetLastSyncedRecord()), RowOf(a));
    EXPECT_FALSE(again->IsEmpty());
}

TEST_F(SyncedFilesDBTest, ANewerRecordOfAPathReplacesTheStoredOne) {
    std::unique_ptr<SyncedFilesDB> db = Make();
    ASSERT_TRUE(db->Open(*settings_));
    // All three share the letter 'p' and so one digest, which makes them states of one path. Size
    // and mtime differ in each, so a check can tell which state was kept.
    const SyncedFileRecord first = Rec('p', 1, 10, 100);
    const SyncedFileRecord grown = Rec('p', 1, 25, 150);
    const SyncedFileRecord latest = Rec('p', 1, 40, 190);
    ASSERT_TRUE(db->Add(first));
    ASSERT_TRUE(db->Save());
    // Later saves, and two records of the path in one batch: the newest wins.
    ASSERT_TRUE(db->Add(grown));
    ASSERT_TRUE(db->Save());
    EXPECT_EQ(RowOf(db->Find(first.hash, false).second), RowOf(grown));
    // The sizes 30 and 40 arrive in one batch for a path stored with 25. The batch has to be
    // written in its order, or 30 would end up as the final state.
    ASSERT_TRUE(db->AddAll({Rec('p', 1, 30, 170), latest}));
    ASSERT_TRUE(db->Save());
    db.reset();
    EXPECT_EQ(OnDisk("synced_files"), std::vector<Row>{RowOf(latest)});
    EXPECT_EQ(OnDisk("last_synced_file"), std::vector<Row>{RowOf(latest)});
}

// The last record's table holds one row; one with more, which no save of
// ours leaves, must not make every later save fail on its key.
TEST_F(SyncedFilesDBTest, ALastRecordTableWithSeveralRowsIsLeftWithTheNewestOnly) {
    const SyncedFileRecord a = Rec('a', 1, 10, 100), b = Rec('b', 1, 20, 200);
    {
        // Opened and closed once so that the tables exist before the plain connection below
        // inserts into one of them.
        std::unique_ptr<SyncedFilesDB> db = Make();
        ASSERT_TRUE(db->Open(*settings_));
    }
    {
        SQLiteDB raw(path_);
        ASSERT_TRUE(raw.Open());
        for (const SyncedFileRecord& record : {a, b}) {
            SQLiteStatement insert(
                &raw, "INSERT INTO last_synced_file(hash, type, size, mtime) VALUES(?,?,?,?)");
            const int64_t type = record.type;
            insert.Bind(record.hash).Bind(type).Bind(record.size).Bind(record.mtime);
            insert.Execute();
        }
        ASSERT_FALSE(raw.HasError());
    }
    std::unique_ptr<SyncedFilesDB> db = Make();
    ASSERT_TRUE(db->Open(*settings_));
    // Takes the digest of b on purpose. If a save changed only the row of a to this record, the
    // row of b would still hold the same hash and the two would collide.
    const SyncedFileRecord newest = Rec('b', 1, 30, 300);
    ASSERT_TRUE(db->Add(newest));
    EXPECT_TRUE(db->Save());
    // Save could succeed while an error stayed behind on the connection, so the connection is
    // asked as well.
    EXPECT_FALSE(db->GetConnection()->HasError());
    db.reset();
    EXPECT_EQ(OnDisk("last_synced_file"), std::vector<Row>{RowOf(newest)});
    EXPECT_EQ(OnDisk("synced_files"), std::vector<Row>{RowOf(newest)});
}

TEST_F(SyncedFilesDBTest, PendingRecordsAnswerFirstWhenAsked) {
    std::unique_ptr<SyncedFilesDB> db = Make();
    ASSERT_TRUE(db->Open(*settings_));
    ASSERT_TRUE(db->Add(Rec('h', 1, 1, 1)));
    ASSERT_TRUE(db->Save());
    EXPECT_EQ(db->GetMemoryUsage(), 0u);
    ASSERT_TRUE(db->AddAll({Rec('h', 1, 2, 2), Rec('h', 1, 3, 3)}));
    // Each pending record counts 76 here, so two make 152. The saved one counts nothing, as the
    // zero above shows, and two records of one path are not merged while they wait.
    EXPECT_EQ(db->GetMemoryUsage(), 152u);

    // With true the pending records are searched before the table, oldest first, so size 2 is
    // found ahead of 3. With false they are passed over and the stored size 1 answers.
    const auto pending = db->Find(ByteVector(20, 'h'), true);
    EXPECT_FALSE(pending.first);
    EXPECT_EQ(pending.second.size, 2) << "the oldest pending one";
    EXPECT_EQ(db->Find(ByteVector(20, 'h'), false).second.size, 1) << "the stored one";
    EXPECT_TRUE(db->Find(ByteVector(20, 'q'), true).second.IsEmpty());
}

TEST_F(SyncedFilesDBTest, AFailedSaveKeepsEverythingAndLatchesUntilReopened) {
    auto handler = std::make_shared<FakeErrorHandler>();
    CoreLock lock;
    std::unique_ptr<SyncedFilesDB> db = Make();
    db->SetErrorHandler(handler);
    ASSERT_TRUE(db->Open(*settings_));
    ASSERT_TRUE(db->Add(Rec('o', 1, 1, 1)));
    ASSERT_TRUE(db->Save());
    // These two are the batch that has to survive the failure. They differ from the stored 'o', so
    // the rows found at the end can only come from the repeated save.
    ASSERT_TRUE(db->AddAll({Rec('x', 1, 5, 5), Rec('y', 1, 6, 6)}));

    // The table goes away under the connection: the next insert fails.
    ASSERT_TRUE(db->GetConnection()->Exec("DROP TABLE synced_files"));
    {
        SQLiteTransaction transaction(db->GetConnection());
        EXPECT_FALSE(db->Save());
        EXPECT_TRUE(db->Add(Rec('n', 1, 7, 7)) == false) << "refused while latched";
    }
    EXPECT_NE(db->GetLastError(), 0);
    // A latched error is reported by both kinds of lookup, even for 'x', which is still pending. A
    // caller must look at the first half before it takes an empty record for an unknown path.
    EXPECT_TRUE(db->Find(ByteVector(20, 'x'), false).first);
    EXPECT_TRUE(db->Find(ByteVector(20, 'x'), true).first);
    // The "remove" entry comes from Open and the "add" entry from the failed save. The refused Add
    // and the two failed lookups after it add no further report.
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"remove 4", "add 4 110"}));
    // 152 is 2 * 76, for x and y. The refused 'n' is not among them, so its caller still has to
    // deal with it.
    EXPECT_EQ(db->GetMemoryUsage(), 152u) << "the failed batch is pending again";

    // Reopened, the database works again and the batch is written.
    db->Close();
    // Close keeps the pending batch, and Open clears the latch and creates the dropped table
    // again. Without either of these the save below could not succeed.
    ASSERT_TRUE(db->Open(*settings_));
    EXPECT_EQ(handler->calls.back(), "remove 4");
    ASSERT_TRUE(db->Save());
    db.reset();
    // Only x and y are there: 'o' went with the dropped table and was no longer pending, so
    // nothing writes it again.
    EXPECT_EQ(OnDisk("synced_files").size(), 2u);
    EXPECT_EQ(OnDisk("last_synced_file"), std::vector<Row>{RowOf(Rec('y', 1, 6, 6))});
}

TEST_F(SyncedFilesDBTest, ABatchOfARolledBackTransactionIsWrittenAgainBeforeNewerRecords) {
    std::unique_ptr<SyncedFilesDB> db = Make();
    ASSERT_TRUE(db->Open(*settings_));
    ASSERT_TRUE(db->AddAll({Rec('p', 1, 10, 100), Rec('q', 1, 20, 200)}));
    {
        SQLiteTransaction transaction(db->GetConnection());
        EXPECT_TRUE(db->Save());
        // A record of the same path comes in while the pass runs; then a
        // later statement of the pass fails and the whole pass goes.
        ASSERT_TRUE(db->Add(Rec('p', 1, 11, 110)));
        EXPECT_FALSE(db->GetConnection()->Exec("SELECT * FROM no_such_table"));
    }
    // Called once the transaction is over, because only then is its outcome known. False puts the
    // written batch back in front of the record that was added meanwhile.
    db->FinishSave(false);
    EXPECT_EQ(db->GetSavedCount(), 0u);
    EXPECT_EQ(db->Find(ByteVector(20, 'p'), true).second.size, 10) << "the oldest first";
    // The three are p with size 10, q with 20 and p with 11, in this order. Putting the returned
    // batch behind the newer record would later overwrite size 11 with 10.
    EXPECT_EQ(db->GetMemoryUsage(), 3 * 76u);

    db->Close();
    ASSERT_TRUE(db->Open(*settings_));
    {
        SQLiteTransaction transaction(db->GetConnection());
        EXPECT_TRUE(db->Save());
    }
    // Asked after the block, so that an error of the commit itself counts too and not just one of
    // the inserts.
    db->FinishSave(!db->GetConnection()->HasError());
    EXPECT_EQ(db->GetMemoryUsage(), 0u);
    db.reset();
    EXPECT_EQ(OnDisk("synced_files"),
              (std::vector<Row>{RowOf(Rec('p', 1, 11, 110)), RowOf(Rec('q', 1, 20, 200))}));
    // The last record is p with mtime 110 and not q with 200, since p was added last.
    EXPECT_EQ(OnDisk("last_synced_file"), std::vector<Row>{RowOf(Rec('p', 1, 11, 110))});
}

TEST_F(SyncedFilesDBTest, ABusyDatabaseLatchesAndIsReported) {
    auto handler = std::make_shared<FakeErrorHandler>();
    CoreLock lock;
    SQLiteDB holder(path_);
    ASSERT_TRUE(holder.Open());
    ASSERT_TRUE(holder.Exec("PRAGMA journal_mode = WAL"));
    // A write after the switch to WAL, so that the holder really works on the file. It stays open
    // during the first Open below, and the same call succeeds once it is closed.
    ASSERT_TRUE(holder.Exec("CREATE TABLE t(x)"));

    std::unique_ptr<SyncedFilesDB> db = Make();
    db->SetErrorHandler(handler);
    EXPECT_FALSE(db->Open(*settings_));
    // The low byte of an extended SQLite code is its primary code. For example 261 & 0xff is 5, so
    // every variant of "busy" passes.
    EXPECT_EQ(db->GetLastError() & 0xff, 5 /* SQLITE_BUSY */);
    // The "remove" comes before the "add" although this Open fails: an old report is withdrawn at
    // the start and a new one made when the attempt goes wrong.
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"remove 4", "add 4 110"}));
    EXPECT_FALSE(db->Add(Rec('a', 1, 1, 1)));
    EXPECT_FALSE(db->Save());
    EXPECT_TRUE(db->Find(ByteVector(20, 'a'), false).first);

    holder.Close();
    db->Close();
    ASSERT_TRUE(db->Open(*settings_));
    EXPECT_EQ(handler->calls.back(), "remove 4");
    EXPECT_TRUE(db->Add(Rec('a', 1, 1, 1)));
}

TEST_F(SyncedFilesDBTest, JournalModeComesFromTheSettingsAndOnlyAsAKnownMode) {
    const struct {
        const char* setting;
        const char* applied;
    } cases[] = {{"WAL", "wal"}, {"truncate", "truncate"}, {"WAL; DROP TABLE synced_files", "wal"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_TRUE(settings_->Set<std::string>(TS_db_journal_mode, c.setting));
        std::unique_ptr<SyncedFilesDB> db = Make();
        ASSERT_TRUE(db->Open(*settings_));
        std::string mode;
        // Declared after db and so destroyed before it, which ends the query while its connection
        // still exists.
        SQLiteQuery query(db->GetConnection(), "PRAGMA journal_mode");
        ASSERT_TRUE(query != SQLiteQuery::End());
        query.Row() >> mode;
        EXPECT_EQ(mode, c.applied);
        EXPECT_TRUE(db->GetConnection()->TableExists("synced_files"));
    }
    EXPECT_TRUE(LogHasLine("unknown journal mode \"WAL; DROP TABLE synced_files\", using WAL"));
}

TEST_F(SyncedFilesDBTest, RecordsKeyThePathWithItsTerminatingZero) {
    // SHA-1 of the relative path and one zero byte, computed apart.
    auto digest = [](const std::string& path) {
        // append(1, '\0') adds a real zero byte, where appending the literal "\0" would add
        // nothing. For "docs/a.txt" 11 bytes are hashed, not 10.
        return entrytest::Digest(EVP_sha1(), std::string(path).append(1, '\0'));
    };
    SyncFileEntry entry(*key_, PathVector("docs/a.txt"), dir_, kEntryFile);
    entry.SetSize(42);
    // The two times differ by one so that the check below shows which of them the record takes.
    entry.SetMTime(1000);
    entry.SetRMTime(1001);
    const SyncedFileRecord fromEntry = SyncedFileRecord::FromEntry(entry, key_->GetHashProvider());
    EXPECT_EQ(fromEntry.hash, digest("docs/a.txt"));
    EXPECT_EQ(fromEntry.type, kEntryFile);
    EXPECT_EQ(fromEntry.size, 42);
    EXPECT_EQ(fromEntry.mtime, 1001) << "the local file's own time";

    std::filesystem::create_directories(dir_ + "/docs");
    Put(dir_ + "/docs/a.txt", "12345");
    const SyncFileInfo info = SyncFileInfo::Create(dir_ + "/docs/a.txt");
    const SyncedFileRecord fromDisk =
        SyncedFileRecord::FromFileInfo(info, dir_, key_->GetHashProvider());
    EXPECT_EQ(fromDisk.hash, digest("docs/a.txt"));
    EXPECT_EQ(fromDisk.type, kEntryFile);
    EXPECT_EQ(fromDisk.size, 5);
    EXPECT_EQ(fromDisk.mtime, info.GetModificationTime());
    // With a root given, its prefix is cut off before hashing. With an empty root the full path is
    // hashed, so records match only when both sides use the same root.
    EXPECT_EQ(SyncedFileRecord::FromFileInfo(info, "", key_->GetHashProvider()).hash,
              digest(dir_ + "/docs/a.txt"));
}

TEST_F(SyncedFilesDBTest, ARemovedFolderTakesItsFileAlong) {
    {
        std::unique_ptr<SyncedFilesDB> db = Make();
        ASSERT_TRUE(db->Open(*settings_));
        ASSERT_TRUE(db->Add(Rec('a', 1, 1, 1)));
        ASSERT_TRUE(db->Save());
    }
    // An ordinary close leaves the file in place, so its absence further down is due to the flag
    // alone.
    ASSERT_TRUE(std::filesystem::exists(path_));
    {
        std::unique_ptr<SyncedFilesDB> db = Make();
        ASSERT_TRUE(db->Open(*settings_));
        // The flag takes effect when db is destroyed at the end of this block. The -wal and -shm
        // files must go as well, or they would stay behind without their database.
        db->SetDeleteOnClose(true);
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
}

}  // namespace
