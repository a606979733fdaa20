// The folder database: entry records in their own file beside the main one
// (or in the main one, for the older layout), a preloaded open that creates
// nothing, trash rows, metadata that waits in memory until a flush and is
// never lost by a failed one, partial metadata bound to the entry's
// signature, and failures that latch, refuse and are reported as the
// folder's database error. What reached the files is read back through
// connections of their own.
#include "sync/fs/storage/sync_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/storage/fake_error_handler.h"
#include "tests/support/temp_folder.h"

namespace {

// The length comes from the string's own size, so bytes after an embedded zero survive when the
// caller passes a std::string built with an explicit length. A plain literal is still cut at its
// first zero on conversion.
ByteVector B(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

// The fixture prepares only paths, settings and a key. No database is opened in SetUp, so a test
// can first place a file of an older or damaged kind at path_ and then let SyncDb find it.
class SyncDbTest : public TempFolderTest {
protected:
    static void SetUpTestSuite() { StartTestLog(); }

    void SetUp() override {
        // The base goes first, since both paths below are built on dir_.
        TempFolderTest::SetUp();
        path_ = dir_ + "/ABCD.7.db";
        files_path_ = dir_ + "/ABCD.7.files.db";
        TransferSettings::InitDefinitions(settings_);
        // Twenty bytes are 160 bits, which Base32 turns into exactly 32 characters without
        // padding, so the key text has 33 with its leading letter.
        key_ = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x31))));
    }

    std::unique_ptr<SyncDb> Make() { return std::make_unique<SyncDb>(path_, key_); }
    // The outcome of Open is not checked here: tests that expect a failure use this helper too and
    // read GetLastError themselves.
    std::unique_ptr<SyncDb> Opened(bool preload = false) {
        std::unique_ptr<SyncDb> db = Make();
        db->Open(preload, *settings_);
        return db;
    }

    // Rows of a query on a separate connection to the file.
    static std::vector<std::vector<std::string>> Rows(const std::string& file,
                                                      const std::string& sql, int columns) {
        // Callers destroy their SyncDb before they come here, because an open one holds its files
        // under an exclusive lock and this second connection would be refused.
        SQLiteDB db(file);
        EXPECT_TRUE(db.Open());
        std::vector<std::vector<std::string>> rows;
        for (SQLiteQuery q(&db, sql); q != SQLiteQuery::End(); q.Next()) {
            // Each extraction takes the next column as text, so `columns` has to match the select
            // list.
            std::vector<std::string> row(columns);
            for (std::string& cell : row) q.Row() >> cell;
            rows.push_back(row);
        }
        // A failed query ends the loop just as an empty table does; without this check a misspelt
        // statement would pass for "no rows".
        EXPECT_FALSE(db.HasError()) << sql;
        return rows;
    }
    static bool HasTable(const std::string& file, const char* table) {
        // A file that cannot be opened counts as one without the table.
        SQLiteDB db(file);
        return db.Open() && db.TableExists(table);
    }

    std::string path_;
    std::string files_path_;
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    std::shared_ptr<FolderKey> key_;
};

TEST(SyncDbName, EntryDatabaseTakesTheMainStem) {
    // Only a ".db" at the very end is replaced. With ".db" in the middle ("x.db.bak"), without the
    // dot ("xdb") or with no extension, the whole name stays and ".files.db" is appended.
    const struct {
        const char* main;
        const char* files;
    } cases[] = {{"/s/ABCD.42.db", "/s/ABCD.42.files.db"},
                 {"/s/b.db", "/s/b.files.db"},
                 {"/s/ABCD.42", "/s/ABCD.42.files.db"},
                 {"/s/x.db.bak", "/s/x.db.bak.files.db"},
                 {"/s/xdb", "/s/xdb.files.db"}};
    for (const auto& c : cases) EXPECT_EQ(SyncDb::GetFilesDbName(c.main), c.files) << c.main;
}

TEST_F(SyncDbTest, ANewDatabaseKeepsEntriesBesideTheMainFileWithoutSharedMemory) {
    {
        std::unique_ptr<SyncDb> db = Opened();
        EXPECT_EQ(db->GetLastError(), 0);
        EXPECT_TRUE(db->HasFilesConnection());
        EXPECT_TRUE(db->IsInitialized());
        // Declared after db, the statement is destroyed before the connection it was used on. The
        // same one serves all four saves.
        SQLiteStatement holder;
        EXPECT_TRUE(db->SaveEntryRecord("b/c", B("record-bc"), holder));
        EXPECT_TRUE(db->SaveEntryRecord("a", B("record-a"), holder));
        EXPECT_TRUE(db->SaveEntryRecord("b", B("record-b"), holder));
        EXPECT_TRUE(db->SaveEntryRecord("a", B("record-a2"), holder)) << "replaced";
        // Exclusive locking before the write-ahead log: its index is in the
        // connection's memory, and no other connection gets in.
        EXPECT_TRUE(std::filesystem::exists(files_path_ + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(files_path_ + "-shm"));
        EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
        SQLiteDB other(files_path_);
        // The result of opening is left aside, since SQLite may open a locked file without
        // complaint and refuse only when a statement reads it.
        other.Open();
        EXPECT_FALSE(other.Exec("SELECT * FROM files"));
        // The mask keeps the primary result code: an extended code such as 261 (5 + 256) becomes
        // 5, which is SQLITE_BUSY.
        EXPECT_EQ(other.GetLastResult() & 0xff, SQLITE_BUSY);

        std::vector<std::string> read;
        for (SQLiteQuery q = db->ReadFiles(); q != SQLiteQuery::End(); q.Next()) {
            ByteVector data;
            q.Row() >> data;
            read.push_back(entrytest::Text(data));
        }
        // The rows come in path order, not in the order of saving: b/c was saved first and is read
        // last. Four saves give three rows because the second "a" replaced the first.
        EXPECT_EQ(read, (std::vector<std::string>{"record-a2", "record-b", "record-bc"}));
    }
    EXPECT_FALSE(HasTable(path_, "files"));
    for (const char* table : {"deleted_files2", "meta", "partial_meta"})
        EXPECT_TRUE(HasTable(path_, table)) << table;
    EXPECT_EQ(Rows(files_path_, "SELECT path, data FROM files ORDER BY path", 2).size(), 3u);
    // Write-ahead mode is recorded in the database file itself, so a later connection still sees
    // it after the first one has closed.
    EXPECT_EQ(Rows(files_path_, "PRAGMA journal_mode", 1)[0][0], "wal");
}

// A new entry database is made with larger pages, which a folder's first save
// writes much faster; a database that exists keeps its pages, and with them
// every row, and stays in the journal mode of the setting.
TEST_F(SyncDbTest, ANewEntryDatabaseTakesLargerPagesAnOldOneKeepsItsOwn) {
    // Here only the entry file exists beforehand; its main database is still created by the open.
    const std::string other = dir_ + "/EF.3.db";
    const std::string otherFiles = SyncDb::GetFilesDbName(other);
    {
        SQLiteDB made(otherFiles);
        ASSERT_TRUE(made.Open());
        ASSERT_TRUE(made.Exec("PRAGMA page_size = 4096"));
        ASSERT_TRUE(
            made.Exec("CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT "
                      "NULL) WITHOUT ROWID"));
        ASSERT_TRUE(made.Exec("INSERT INTO files VALUES('kept', x'6b')"));
    }
    // The row counts are the two saves of the loop, "a" and "b", plus the row "kept" in the file
    // made above: 2 and 3.
    const struct {
        std::string main;
        std::string files;
        const char* pageSize;
        size_t rows;
    } cases[] = {{path_, files_path_, "16384", 2}, {other, otherFiles, "4096", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        // The first round creates the path's missing files, the second meets them as existing
        // ones, so a new file must also keep its 16384-byte pages when it is opened again.
        for (int open = 0; open < 2; ++open) {
            SyncDb db(c.main, key_);
            db.Open(false, *settings_);
            SQLiteStatement holder;
            EXPECT_TRUE(db.SaveEntryRecord(open ? "b" : "a", B("record"), holder));
            // This has to be asked while db is open: a connection that shares its write-ahead
            // index would have the -shm file only during that time.
            EXPECT_FALSE(std::filesystem::exists(c.files + "-shm"));
        }
        EXPECT_EQ(Rows(c.files, "PRAGMA page_size", 1)[0][0], c.pageSize);
        EXPECT_EQ(Rows(c.files, "PRAGMA journal_mode", 1)[0][0], "wal");
        EXPECT_EQ(Rows(c.files, "SELECT path FROM files", 1).size(), c.rows);
        // Larger pages are for the entry file alone.
        EXPECT_EQ(Rows(c.main, "PRAGMA page_size", 1)[0][0], "4096") << "the main database";
    }
}

TEST_F(SyncDbTest, AnOlderLayoutKeepsItsEntriesInTheMainFile) {
    {
        // A `files` table in the main file is what makes SyncDb choose the older layout. The
        // seeding connection is closed at the end of the block, before SyncDb opens the same file.
        SQLiteDB old(path_);
        ASSERT_TRUE(old.Open());
        ASSERT_TRUE(
            old.Exec("CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT "
                     "NULL) WITHOUT ROWID"));
        ASSERT_TRUE(old.Exec("INSERT INTO files VALUES('old', x'6f6c64')"));
    }
    // The order matters: the normal open comes first and adds "then", so it reads one row and the
    // preloaded open after it reads two.
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload);
        std::unique_ptr<SyncDb> db = Opened(preload);
        EXPECT_FALSE(db->HasFilesConnection());
        EXPECT_TRUE(db->IsInitialized());
        std::vector<std::string> read;
        for (SQLiteQuery q = db->ReadFiles(); q != SQLiteQuery::End(); q.Next()) {
            ByteVector data;
            q.Row() >> data;
            read.push_back(entrytest::Text(data));
        }
        EXPECT_EQ(read.size(), preload ? 2u : 1u);
        EXPECT_EQ(read[0], "old");
        EXPECT_EQ(db->GetLastError(), 0);
        // Only the normal open can save, as a preloaded one refuses writes.
        if (!preload) {
            SQLiteStatement holder;
            EXPECT_TRUE(db->SaveEntryRecord("then", B("then"), holder));
        }
    }
    // Neither kind of open may start an entry file beside a main file that already holds entries.
    EXPECT_FALSE(std::filesystem::exists(files_path_));
    EXPECT_EQ(Rows(path_, "SELECT path FROM files ORDER BY path", 1),
              (std::vector<std::vector<std::string>>{{"old"}, {"then"}}));
}

TEST_F(SyncDbTest, APreloadedOpenCreatesNothingAndReadsWhatWasSaved) {
    {
        std::unique_ptr<SyncDb> fresh = Opened(true);
        EXPECT_FALSE(fresh->IsInitialized()) << "a new database is not set up by a preload";
        EXPECT_TRUE(fresh->ReadFiles() == SQLiteQuery::End());
    }
    // Checked before the normal open below, which does create the tables.
    EXPECT_FALSE(HasTable(path_, "meta"));
    {
        std::unique_ptr<SyncDb> db = Opened();
        ASSERT_TRUE(db->IsInitialized());
        SQLiteStatement holder;
        ASSERT_TRUE(db->SaveEntryRecord("x", B("one"), holder));
        ASSERT_TRUE(db->SaveEntryRecord("y", B("two"), holder));
    }
    std::unique_ptr<SyncDb> db = Opened(true);
    ASSERT_TRUE(db->IsInitialized());
    std::vector<std::string> read;
    for (SQLiteQuery q = db->ReadFiles(); q != SQLiteQuery::End(); q.Next()) {
        ByteVector data;
        q.Row() >> data;
        read.push_back(entrytest::Text(data));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(db->GetLastError(), 0);
    // The preloaded copy refuses writes; the file on disk stays as it was.
    {
        SQLiteStatement holder;
        EXPECT_FALSE(db->SaveEntryRecord("z", B("three"), holder));
    }
    EXPECT_NE(db->GetLastError(), 0);
    db->Close();
    db->Open(false, *settings_);
    EXPECT_EQ(db->GetLastError(), 0) << "reopening clears the failure";
    // A new statement is used, since the earlier one belonged to the connection that was closed.
    SQLiteStatement again;
    EXPECT_TRUE(db->SaveEntryRecord("z", B("three"), again));
}

TEST_F(SyncDbTest, TrashRowsAreStoredBencodedAndRemovedByPath) {
    std::unique_ptr<SyncDb> db = Opened();
    // Bencoded, this is mtime 7 and size 3; the same text must come back from the data column.
    BencodedDict dict = entrytest::Dict("d5:mtimei7e4:sizei3ee");
    {
        SQLiteStatement holder;
        EXPECT_TRUE(db->SaveDeletedFile("b.txt", B("hash-b"), dict, holder));
        // Hash order and path order disagree on purpose: "hash-b" sorts before "hash-z", while
        // a.txt would come before b.txt. The order of the rows read thus shows which column sorts
        // them.
        EXPECT_TRUE(db->SaveDeletedFile("a.txt", B("hash-z"), dict, holder));
    }
    struct Row {
        std::string path;
        std::string hash;
        std::string data;
        int type;
    };
    std::vector<Row> rows;
    for (SQLiteQuery q = db->ReadDeletedFiles(); q != SQLiteQuery::End(); q.Next()) {
        Row row;
        ByteVector hash, data;
        q.Row() >> row.path >> hash >> data;
        row.hash = entrytest::Text(hash);
        row.data = entrytest::Text(data);
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "b.txt") << "ordered by hash";
    EXPECT_EQ(rows[0].data, "d5:mtimei7e4:sizei3ee");
    EXPECT_TRUE(db->RemoveDeletedFile("b.txt"));
    // Closes the database so that Rows can read the file.
    db.reset();
    // SQLite never treats a blob as equal to a text, even with the same bytes, so a path stored as
    // a blob would not be found by a lookup with a text.
    EXPECT_EQ(Rows(path_, "SELECT typeof(path) FROM deleted_files2", 1),
              (std::vector<std::vector<std::string>>{{"text"}}));
    EXPECT_EQ(Rows(path_, "SELECT path FROM deleted_files2", 1),
              (std::vector<std::vector<std::string>>{{"a.txt"}}));
}

TEST_F(SyncDbTest, MetadataWaitsInMemoryAndIsInsertedOncePerHash) {
    {
        // The table is seeded before the open, which has to keep it and its row.
        SQLiteDB seed(path_);
        ASSERT_TRUE(seed.Open());
        ASSERT_TRUE(
            seed.Exec("CREATE TABLE meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT "
                      "NULL)"));
        ASSERT_TRUE(seed.Exec("INSERT INTO meta VALUES(x'6b6b', x'73746f726564')"));  // kk, stored
    }
    std::unique_ptr<SyncDb> db = Opened();
    EXPECT_TRUE(db->PutMetadata(B("h1"), B("first")));
    EXPECT_TRUE(db->PutMetadata(B("h1"), B("second!")));
    EXPECT_TRUE(db->PutMetadata(B("kk"), B("newer")));
    // The count only grows with each put: "first" adds 5, "second!" 7 and "newer" 5, making 17,
    // although h1 holds just its latest value.
    EXPECT_EQ(db->GetPendingBytes(), 5u + 7u + 5u) << "both sizes of h1 count";
    EXPECT_EQ(entrytest::Text(*db->FindPendingMetadata(B("h1"))), "second!");
    EXPECT_FALSE(db->FindPendingMetadata(B("h2")).has_value());
    // LoadMetadata reads the table only; values still waiting are found through
    // FindPendingMetadata.
    EXPECT_TRUE(db->LoadMetadata(B("h1")).empty()) << "not written yet";

    EXPECT_TRUE(db->SaveMetadata());
    EXPECT_EQ(db->GetPendingBytes(), 0u);
    EXPECT_FALSE(db->FindPendingMetadata(B("h1")).has_value());
    EXPECT_EQ(entrytest::Text(db->LoadMetadata(B("h1"))), "second!");
    // A row already in the table wins over the pending value, so "newer" is dropped by the flush
    // without an error.
    EXPECT_EQ(entrytest::Text(db->LoadMetadata(B("kk"))), "stored") << "insert or ignore";
    EXPECT_TRUE(db->SaveMetadata()) << "nothing pending";

    // Removal has to work in both places: h1 is in the table by now, h3 is still waiting in
    // memory.
    EXPECT_TRUE(db->PutMetadata(B("h3"), B("x")));
    EXPECT_TRUE(db->RemoveMetadata(B("h1")));
    EXPECT_TRUE(db->RemoveMetadata(B("h3")));
    EXPECT_FALSE(db->FindPendingMetadata(B("h3")).has_value());
    EXPECT_EQ(db->GetPendingBytes(), 1u) << "removal leaves the count";
    EXPECT_TRUE(db->LoadMetadata(B("h1")).empty());
}

TEST_F(SyncDbTest, PendingKeysFlushInUnsignedByteOrder) {
    // A prefix sorts before the longer key, and otherwise the first differing byte decides,
    // whatever the lengths. 0x7f against 0x80 catches a comparison of signed chars, where 0x80
    // would be negative. Equal keys are not less than each other, as an ordered map requires.
    SyncDb::BytesLess less;
    EXPECT_TRUE(less(B("a"), B("ab")));
    EXPECT_TRUE(less(B("\x7f"), B("\x80")));
    EXPECT_FALSE(less(B("\xff"), B("\x01\x02")));
    EXPECT_FALSE(less(B("ab"), B("ab")));
}

TEST_F(SyncDbTest, AFailedFlushPutsItsBatchBackAndNewerValuesWin) {
    std::unique_ptr<SyncDb> db = Opened();
    ASSERT_TRUE(db->PutMetadata(B("a"), B("old-a")));
    ASSERT_TRUE(db->PutMetadata(B("b"), B("old-b")));
    ASSERT_TRUE(db->PutMetadata(B("c"), B("old-c")));
    ASSERT_TRUE(db->PutPartialMetadata(B("p"), B("sig"), B("part")));
    // Three values of 5 bytes and one encoded partial of 19 (12 of header, 3 of signature, 4 of
    // payload) make 34.
    const uint64_t before = db->GetPendingBytes();

    // The owner's transaction is rolled back after the flush wrote its rows;
    // meanwhile a newer value came for one of the keys.
    {
        SQLiteTransaction transaction(db->GetMainConnection());
        // The flush empties the pending state, but its batch is not yet settled: the rows last
        // only if the surrounding transaction commits, and FinishMetadataSave later tells SyncDb
        // which way it went.
        ASSERT_TRUE(db->SaveMetadata());
        EXPECT_EQ(db->GetPendingBytes(), 0u);
        ASSERT_TRUE(db->PutMetadata(B("a"), B("new-a")));
        // The key is in the unsettled batch at this point, so the removal must be remembered there
        // too, or putting the batch back would revive it.
        ASSERT_TRUE(db->RemoveMetadata(B("c")));
        // The error makes the transaction roll back when it goes out of scope at the end of this
        // block.
        db->GetMainConnection()->Exec("SELECT * FROM no_such_table");
    }
    // Called after the transaction has ended; false returns the batch to the pending state, except
    // for keys that were replaced or removed meanwhile.
    db->FinishMetadataSave(false);
    EXPECT_FALSE(db->FindPendingMetadata(B("c")).has_value()) << "removed stays removed";
    EXPECT_EQ(entrytest::Text(*db->FindPendingMetadata(B("a"))), "new-a");
    EXPECT_EQ(entrytest::Text(*db->FindPendingMetadata(B("b"))), "old-b");
    EXPECT_TRUE(db->FindPendingPartialMetadata(B("p"), B("sig")).payload.has_value());
    // The whole batch is counted again, 34, plus the 5 bytes of "new-a"; neither the replaced
    // value nor the removed one is subtracted.
    EXPECT_EQ(db->GetPendingBytes(), before + 5);

    // A statement of the flush fails: the same.
    db->Close();
    db->Open(false, *settings_);
    // Without its table the partial row cannot be written. SaveMetadata sees this failure itself
    // and restores everything, so no FinishMetadataSave is needed.
    ASSERT_TRUE(db->GetMainConnection()->Exec("DROP TABLE partial_meta"));
    EXPECT_FALSE(db->SaveMetadata());
    EXPECT_EQ(db->GetPendingBytes(), before + 5);
    EXPECT_TRUE(db->FindPendingMetadata(B("b")).has_value());

    // Once the database works again everything is written.
    db->Close();
    // The open also creates the dropped table again, without which this save would fail as well.
    db->Open(false, *settings_);
    {
        SQLiteTransaction transaction(db->GetMainConnection());
        ASSERT_TRUE(db->SaveMetadata());
    }
    // The error is asked for once the transaction's block has closed, so a failed commit counts as
    // a failed save.
    db->FinishMetadataSave(!db->HasError());
    EXPECT_EQ(db->GetPendingBytes(), 0u);
    db.reset();
    EXPECT_EQ(Rows(path_, "SELECT hash, data FROM meta ORDER BY hash", 2),
              (std::vector<std::vector<std::string>>{{"a", "new-a"}, {"b", "old-b"}}));
    EXPECT_EQ(Rows(path_, "SELECT count(*) FROM partial_meta", 1)[0][0], "1");
}

TEST_F(SyncDbTest, PartialMetadataCarriesItsMagicAndSignature) {
    const ByteVector sig(64, 0x5a);
    const ByteVector other(64, 0x11);
    const ByteVector blob = SyncDb::EncodePartial(sig, B("payload"));
    // The blob starts with eight bytes of magic and the signature's length as four little-endian
    // bytes, 64 being 40 00 00 00. The signature and the payload follow, 83 bytes in all. The
    // explicit 12 keeps the zero bytes in the expected string.
    EXPECT_EQ(entrytest::Text(ByteVector(blob.begin(), blob.begin() + 12)),
              std::string("\x3f\xbe\x93\x68\x55\xbb\xae\xff\x40\x00\x00\x00", 12));
    EXPECT_EQ(blob.size(), 12u + 64u + 7u);

    std::unique_ptr<SyncDb> db = Opened();
    ASSERT_TRUE(db->PutPartialMetadata(B("path"), sig, B("payload")));
    EXPECT_EQ(db->GetPendingBytes(), blob.size());
    // `pending` says that something waits for the path and `payload` that its signature matched,
    // so a caller can tell a value for another signature from no value at all.
    const SyncDb::PendingPartial match = db->FindPendingPartialMetadata(B("path"), sig);
    EXPECT_TRUE(match.pending);
    ASSERT_TRUE(match.payload.has_value());
    EXPECT_EQ(entrytest::Text(*match.payload), "payload");
    const SyncDb::PendingPartial mismatch = db->FindPendingPartialMetadata(B("path"), other);
    EXPECT_TRUE(mismatch.pending) << "present, not absent";
    EXPECT_FALSE(mismatch.payload.has_value());
    EXPECT_FALSE(db->FindPendingPartialMetadata(B("none"), sig).pending);

    // Stored blobs, as this and earlier versions wrote them.
    const std::string magic("\x3f\xbe\x93\x68\x55\xbb\xae\xff", 8);
    // A blob without the magic, or with no payload left after header and signature, is returned
    // whole for any signature. In "no room for payload" 12 + 3 uses up all 15 bytes. If it does
    // parse, only a matching signature gets the payload and another gets nothing, but a signature
    // part of length 0 matches both.
    const struct {
        const char* label;
        std::string stored;
        ByteVector expected;  // signature `sig`
        ByteVector expectedOther;
    } cases[] = {
        {"this version", entrytest::Text(blob), B("payload"), ByteVector()},
        {"no magic", "an old partial blob", B("an old partial blob"), B("an old partial blob")},
        {"twelve bytes", magic + std::string("\x40\0\0\0", 4),
         B(magic + std::string("\x40\0\0\0", 4)), B(magic + std::string("\x40\0\0\0", 4))},
        {"no room for payload", magic + std::string("\x03\0\0\0", 4) + "abc",
         B(magic + std::string("\x03\0\0\0", 4) + "abc"),
         B(magic + std::string("\x03\0\0\0", 4) + "abc")},
        {"empty signature part", magic + std::string("\0\0\0\0", 4) + "p", B("p"), B("p")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // Written past PutPartialMetadata, which would add a proper header to the older and
            // cut-off forms.
            SQLiteStatement put(db->GetMainConnection(),
                                "INSERT OR REPLACE INTO partial_meta(path, data) VALUES(?,?)");
            const ByteVector key = B("k"), stored = B(c.stored);
            put.Bind(key).Bind(stored).Execute();
        }
        EXPECT_EQ(db->LoadPartialMetadata(B("k"), sig), c.expected);
        EXPECT_EQ(db->LoadPartialMetadata(B("k"), other), c.expectedOther);
    }
    EXPECT_TRUE(db->LoadPartialMetadata(B("missing"), sig).empty());
    EXPECT_EQ(db->GetLastError(), 0);
}

TEST_F(SyncDbTest, AFailureOnEitherConnectionRefusesEverythingAndIsReported) {
    auto handler = std::make_shared<FakeErrorHandler>();
    CoreLock lock;
    // Declared last, the database is destroyed first, while the lock is still held and the handler
    // alive.
    std::unique_ptr<SyncDb> db = Opened();
    // Setting the handler reports the current state at once, even when there is no error.
    db->SetErrorHandler(handler);
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"remove 4"})) << "forced at once";
    ASSERT_TRUE(db->PutMetadata(B("h"), B("m")));
    ASSERT_TRUE(db->SaveMetadata());

    // A failure on the entry connection.
    db->GetFilesConnection()->Exec("SELECT * FROM no_such_table");
    EXPECT_NE(db->GetLastError(), 0);
    db->ReportError();
    db->ReportError();
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"remove 4", "add 4 110"}))
        << "only a change goes out";
    SQLiteStatement holder;
    EXPECT_FALSE(db->SaveEntryRecord("a", B("r"), holder));
    EXPECT_TRUE(db->LoadMetadata(B("h")).empty()) << "the main connection is refused too";
    // Putting touches only memory and therefore still succeeds. The refused flush that follows
    // must leave the value pending, so that it can be written after the reopen.
    EXPECT_TRUE(db->PutMetadata(B("h2"), B("m2")));
    EXPECT_FALSE(db->SaveMetadata());
    EXPECT_TRUE(db->FindPendingMetadata(B("h2")).has_value());
    EXPECT_FALSE(db->RemoveDeletedFile("x"));
    EXPECT_TRUE(db->ReadFiles() == SQLiteQuery::End());
    EXPECT_TRUE(db->ReadDeletedFiles() == SQLiteQuery::End());

    db->Close();
    db->Open(false, *settings_);
    db->ReportError();
    EXPECT_EQ(handler->calls.back(), "remove 4");
    EXPECT_TRUE(db->SaveMetadata());
    EXPECT_EQ(entrytest::Text(db->LoadMetadata(B("h2"))), "m2");
}

TEST_F(SyncDbTest, ACorruptedMainDatabaseIsKeptAndReported) {
    // These bytes lack the header of an SQLite file, which gives SQLITE_NOTADB as soon as the file
    // is read.
    Put(path_, std::string(8192, 'x'));
    auto handler = std::make_shared<FakeErrorHandler>();
    CoreLock lock;
    std::unique_ptr<SyncDb> db = Opened();
    // The failure happened during Open, before there was a handler, so it goes out here.
    db->SetErrorHandler(handler);
    EXPECT_EQ(db->GetLastError() & 0xff, SQLITE_NOTADB);
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"add 4 110"}));
    // At least one step must refuse. The first save has nothing to write and may succeed or not;
    // in either case a value must not get through to the damaged file.
    EXPECT_FALSE(db->SaveMetadata() && db->PutMetadata(B("a"), B("b")) && db->SaveMetadata());
    db.reset();
    EXPECT_EQ(Get(path_), std::string(8192, 'x')) << "the damaged file is left as it was";
}

TEST_F(SyncDbTest, ARemovedFolderTakesBothFilesAlong) {
    {
        std::unique_ptr<SyncDb> db = Opened();
        SQLiteStatement holder;
        ASSERT_TRUE(db->SaveEntryRecord("a", B("r"), holder));
    }
    // Makes sure that there is an entry file to delete; otherwise the checks at the end could pass
    // without any deletion.
    ASSERT_TRUE(std::filesystem::exists(files_path_));
    {
        std::unique_ptr<SyncDb> db = Opened();
        // The flag is set on an open database and takes effect when the block's end destroys it.
        db->SetDeleteOnClose(true);
    }
    for (const std::string& file : {path_, files_path_})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(file + suffix)) << file << suffix;
}

TEST_F(SyncDbTest, TheTrashTableOfAnEarlierVersionIsHandedToTheUpgrade) {
    {
        SQLiteDB old(path_);
        ASSERT_TRUE(old.Open());
        ASSERT_TRUE(old.Exec("CREATE TABLE deleted_files(hash BLOB, data BLOB)"));
    }
    std::vector<std::string> seen;
    // The upgrade is set for the class, not for one object, and has to be in place before the open
    // that meets the old table.
    SyncDb::SetDeletedFilesUpgrade([&seen](SQLiteDB& db) {
        seen.push_back(db.GetName());
        // Dropping the table is what marks the work as done: the next open no longer finds it and
        // does not call the upgrade again.
        return db.Exec("DROP TABLE deleted_files");
    });
    {
        std::unique_ptr<SyncDb> db = Opened();
        EXPECT_EQ(db->GetLastError(), 0);
        std::unique_ptr<SyncDb> again;
    }
    {
        std::unique_ptr<SyncDb> db = Opened();  // nothing left to upgrade
    }
    // The callback holds a reference to the local `seen`, so it must be taken out before this test
    // returns, or a later open could call it with a dangling reference.
    SyncDb::SetDeletedFilesUpgrade(nullptr);
    // One name for two opens: the upgrade ran once, and on the main database.
    EXPECT_EQ(seen, std::vector<std::string>{path_});
    EXPECT_FALSE(HasTable(path_, "deleted_files"));
}

}  // namespace
