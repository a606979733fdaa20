/*
 * Tests the SQLite wrapper: connections, statements, queries, transaction guards and read-only
 * opens of files left by others. The rule behind much of it is that a connection latches its first
 * failure and keeps that code until it is opened again, so an owner can run a series of statements
 * and look once at the end. Statements hold a code of their own and hand it to the connection when
 * executed. Many tests close the connection and read the rows back through a fresh one, because an
 * open connection may hold the file exclusively.
 */
#include "sync/core/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/sqlite/sqlite_vfs.h"
#include "sync/util/files/storage_paths.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/temp_folder.h"

namespace {

class SQLiteTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/test.db";
    }

    // Rows of t(x) read through a fresh connection, so that the answer shows
    // what reached the file.
    std::vector<int64_t> RowsOnDisk() {
        SQLiteDB db(path_);
        EXPECT_TRUE(db.Open());
        std::vector<int64_t> rows;
        // A missing table gives the same empty list as an empty table, so a caller expecting no
        // rows doesn't learn which of the two it found.
        if (!db.TableExists("t")) return rows;
        for (SQLiteQuery q(&db, "SELECT x FROM t ORDER BY x"); q != SQLiteQuery::End(); q.Next()) {
            int64_t x = -1;
            q.Row() >> x;
            rows.push_back(x);
        }
        EXPECT_FALSE(db.HasError());
        return rows;
    }

    // Reports no result: a failure shows up in the connection's latched code, which the callers
    // check. A new statement is prepared for each call and finalised before the return.
    static void Insert(SQLiteDB* db, int64_t x) {
        SQLiteStatement insert(db, "INSERT INTO t(x) VALUES(?)");
        insert.Bind(x).Execute();
    }

    std::string path_;
};

TEST_F(SQLiteTest, FailureLatchesUntilReopenedAndExecRunsNothingMeanwhile) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    EXPECT_FALSE(db.Exec("INSERT INTO no_such_table VALUES(1)"));
    const int32_t latched = db.GetLastResult();
    EXPECT_EQ(latched, SQLITE_ERROR);

    // This statement is valid, so its failure comes from the latch alone. The empty table read
    // back below proves that it was not run.
    EXPECT_FALSE(db.Exec("INSERT INTO t(x) VALUES(1)"));
    EXPECT_EQ(db.GetLastResult(), latched);
    db.Close();
    EXPECT_TRUE(RowsOnDisk().empty());

    EXPECT_EQ(db.GetLastResult(), latched) << "closing keeps the code";
    ASSERT_TRUE(db.Open());
    EXPECT_FALSE(db.HasError());
    EXPECT_TRUE(db.Exec("INSERT INTO t(x) VALUES(1)"));
    db.Close();
    EXPECT_EQ(RowsOnDisk(), std::vector<int64_t>{1});
}

// A statement or a table test that ends well must not clear a failure that
// an earlier statement latched: the owner would go on writing.
// A connection makes its file calls through its owner's Env, in both journal
// modes: a failing disk at each step of a commit latches the failure and
// leaves the committed rows as they were; reopened on a working disk, the
// connection goes on.
TEST_F(SQLiteTest, CommitOnAFailingDiskKeepsTheCommittedRows) {
    for (const char* journal : {"WAL", "DELETE"}) {
        SCOPED_TRACE(journal);
        // The second journal mode starts from a new file, since CREATE TABLE has to succeed again.
        std::filesystem::remove(path_);
        FaultInjectionEnv env(Env::Default());
        SQLiteDB db(path_);
        // The Env is set before Open so that the connection's file calls go through it. It is
        // declared before the connection and so outlives it, including the calls made while
        // closing.
        db.SetEnv(env);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec(std::string("PRAGMA journal_mode=") + journal));
        ASSERT_TRUE(db.Exec("PRAGMA synchronous=FULL"));
        ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER)"));
        // A good insert serves as the measure: the changing calls it makes are counted, and the
        // loop below then fails an insert after 0, 1, 2 and so on of them. With a count of 3, the
        // rounds let 0, 1 and 2 calls pass.
        env.Watch(FaultInjectionEnv::kChanges);
        Insert(&db, 1);
        ASSERT_FALSE(db.HasError());
        const int64_t steps = env.GetCount();
        ASSERT_GE(steps, 2);

        for (int64_t passing = 0; passing < steps; ++passing) {
            SCOPED_TRACE("calls before the failure: " + std::to_string(passing));
            // The connection holds the file exclusively: it closes for a look.
            db.Close();
            const std::vector<int64_t> committed = RowsOnDisk();
            ASSERT_TRUE(db.Open());
            env.FailAfter(passing, EIO, FaultInjectionEnv::kChanges);
            Insert(&db, 100 + passing);
            EXPECT_TRUE(db.HasError());
            // Shows that the error came from the injected fault and not from something else in the
            // insert.
            EXPECT_GT(env.GetFailures(), 0);
            // The connection closes while the disk still fails, so keeping the committed rows
            // can't depend on a cleanup that succeeds at this point.
            db.Close();
            env.Heal();
            EXPECT_EQ(RowsOnDisk(), committed);

            ASSERT_TRUE(db.Open());
            // The same value goes in again. This table has no primary key, so a leftover of the
            // failed insert would show as a second row with that value instead of a clash.
            Insert(&db, 100 + passing);
            EXPECT_FALSE(db.HasError());
            db.Close();
            std::vector<int64_t> expected = committed;
            // Appending matches the ORDER BY of RowsOnDisk because the values rise: 1, then 100,
            // 101 and so on.
            expected.push_back(100 + passing);
            EXPECT_EQ(RowsOnDisk(), expected);
            ASSERT_TRUE(db.Open());
        }
        db.Close();
    }
}

TEST_F(SQLiteTest, GoodStatementsLeaveALatchedFailureInPlace) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    Insert(&db, 1);
    Insert(&db, 1);  // primary key clash
    ASSERT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);

    {
        SQLiteStatement select(&db, "SELECT count(*) FROM t");
        int64_t count = 0;
        // Unlike Exec, a statement still steps and returns its row on a latched connection. Its
        // success must not overwrite the latched code.
        select.Step() >> count;
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);
    Insert(&db, 2);
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_TRUE(db.TableExists("t"));
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);
    // The empty body is intended: the query is walked to its end, so that neither a row nor the
    // normal end of the results clears the latch.
    for (SQLiteQuery q(&db, "SELECT x FROM t"); q != SQLiteQuery::End(); q.Next()) {
    }
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(SQLiteTest, FailedPreparationReachesTheConnectionOnlyThroughExecute) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    {
        SQLiteStatement bad(&db, "SELECT * FROM missing");
        EXPECT_FALSE(bad.IsPrepared());
        EXPECT_EQ(bad.GetLastResult(), SQLITE_ERROR);
        EXPECT_FALSE(bad.Step().HasRow());
        EXPECT_FALSE(db.HasError()) << "stepping a failed preparation touches nothing";
    }
    EXPECT_FALSE(db.HasError()) << "a statement without a handle hands nothing on at its end";
    {
        SQLiteStatement bad(&db, "INSERT INTO missing VALUES(1)");
        // Execute is what hands the preparation failure to the connection; the Step in the block
        // above left it untouched.
        bad.Execute();
        EXPECT_EQ(db.GetLastResult(), SQLITE_ERROR);
    }
}

TEST_F(SQLiteTest, BindsAdvanceWhateverTheOutcomeAndAGoodBindClearsTheStatementCode) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    SQLiteStatement insert(&db, "INSERT INTO t(x) VALUES(?)");
    // Each Bind moves on to the next parameter. The statement has one, so the second call aims at
    // parameter 2 and gets SQLITE_RANGE.
    insert.Bind(int64_t{5}).Bind(int64_t{6});
    EXPECT_EQ(insert.GetLastResult(), SQLITE_RANGE);
    insert.Execute();  // not run; hands the bind failure to the connection
    EXPECT_EQ(db.GetLastResult(), SQLITE_RANGE);
    insert.Bind(int64_t{7});
    EXPECT_EQ(insert.GetLastResult(), SQLITE_OK) << "Execute restarted at the first parameter";
    db.Close();
    // No row was stored: the first Execute was skipped because of the bind failure, and the 7 was
    // bound but never executed.
    EXPECT_TRUE(RowsOnDisk().empty());
}

TEST_F(SQLiteTest, AnEmptyByteVectorIsStoredAsNull) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    // The NOT NULL column is the probe. A blob of length zero would be accepted here, while NULL
    // breaks the constraint, so the error code tells which of them was bound.
    ASSERT_TRUE(db.Exec("CREATE TABLE b(v BLOB NOT NULL)"));
    const ByteVector empty;
    SQLiteStatement insert(&db, "INSERT INTO b(v) VALUES(?)");
    insert.Bind(empty).Execute();
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_NOTNULL);
}

// One kept statement, re-bound and executed per record, as a save pass does.
TEST_F(SQLiteTest, ValuesRoundTripThroughAKeptStatement) {
    struct Record {
        std::string text;
        ByteVector bytes;
        int64_t i64;
        uint64_t u64;
        int32_t i32;
        uint32_t u32;
    };
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. It checks that texts are stored and read by length.
    const std::string zeros("a\0b", 3);
    // The records cover zeros, both ends of the integer ranges, embedded zero bytes and text that
    // isn't ASCII. SQLite integers are signed 64-bit, so the largest uint64_t and 1 << 63 lie
    // outside their range and must be restored when read back.
    const std::vector<Record> records = {
        {"plain", ByteVector("\x01\x02", 2), 0, 0, 0, 0},
        {zeros, ByteVector("\0\0\xff", 3), std::numeric_limits<int64_t>::min(),
         std::numeric_limits<uint64_t>::max(), std::numeric_limits<int32_t>::min(),
         std::numeric_limits<uint32_t>::max()},
        {"\xc3\xa9t\xc3\xa9", ByteVector(1000, 0x5a), std::numeric_limits<int64_t>::max(),
         uint64_t{1} << 63, std::numeric_limits<int32_t>::max(), uint32_t{1} << 31},
    };
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(
        db.Exec("CREATE TABLE r(n INTEGER, s TEXT, b BLOB, a INTEGER, c INTEGER, "
                "d INTEGER, e INTEGER)"));
    {
        // Declared before the statement, so at the end of the block the statement is finalised
        // first and the guard commits after it.
        SQLiteTransaction transaction(&db);
        SQLiteStatement insert;
        for (size_t n = 0; n < records.size(); ++n) {
            // True in the first round only; later rounds bind the same statement again from its
            // first parameter, where Execute left it.
            if (!insert.IsPrepared())
                insert = SQLiteStatement(&db, "INSERT INTO r VALUES(?,?,?,?,?,?,?)");
            const Record& r = records[n];
            insert.Bind(static_cast<int32_t>(n))
                .Bind(r.text)
                .Bind(r.bytes)
                .Bind(r.i64)
                .Bind(r.u64)
                .Bind(r.i32)
                .Bind(r.u32)
                .Execute();
        }
    }
    ASSERT_FALSE(db.HasError());
    db.Close();
    ASSERT_TRUE(db.Open());
    size_t n = 0;
    for (SQLiteQuery q(&db, "SELECT s, b, a, c, d, e FROM r ORDER BY n"); q != SQLiteQuery::End();
         q.Next(), ++n) {
        // Stops the test before records[n] could be read past its end if the query returned too
        // many rows.
        ASSERT_LT(n, records.size());
        Record got;
        q.Row() >> got.text >> got.bytes >> got.i64 >> got.u64 >> got.i32 >> got.u32;
        EXPECT_EQ(got.text, records[n].text);
        EXPECT_EQ(got.bytes, records[n].bytes);
        EXPECT_EQ(got.i64, records[n].i64);
        EXPECT_EQ(got.u64, records[n].u64);
        EXPECT_EQ(got.i32, records[n].i32);
        EXPECT_EQ(got.u32, records[n].u32);
    }
    // Without this count a query that returned no rows would pass, since the checks in the loop
    // would never run.
    EXPECT_EQ(n, records.size());
}

TEST_F(SQLiteTest, NullTextReadsEmptyAndAnEmptyRowLeavesTargetsAlone) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    SQLiteStatement select(&db, "SELECT NULL, NULL");
    // The targets start with values, so the test can tell a NULL column, which empties them, from
    // a missing row, which must leave them as they are.
    std::string text = "kept";
    ByteVector bytes(3, 7);
    select.Step() >> text >> bytes;
    EXPECT_EQ(text, "");
    EXPECT_TRUE(bytes.empty());

    SQLiteStatement none(&db, "SELECT 1 WHERE 0");
    text = "kept";
    bytes = ByteVector(3, 7);
    int64_t i64 = 11;
    uint32_t u32 = 12;
    SQLiteRow row = none.Step();
    EXPECT_FALSE(row.HasRow());
    row >> text >> bytes >> i64 >> u32;
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(bytes, ByteVector(3, 7));
    EXPECT_EQ(i64, 11);
    EXPECT_EQ(u32, 12u);
}

TEST_F(SQLiteTest, AQueryFromEmptyTextIsAtItsEnd) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    SQLiteQuery q(&db, "");
    EXPECT_TRUE(q == SQLiteQuery::End());
    EXPECT_FALSE(q.Row().HasRow());
}

TEST_F(SQLiteTest, TableExistsBindsTheName) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE files(path TEXT)"));
    EXPECT_TRUE(db.TableExists("files"));
    EXPECT_FALSE(db.TableExists("missing"));
    // Put into the SQL text, this name would match every table.
    EXPECT_FALSE(db.TableExists("x' OR '1'='1"));
    // Pasted into the SQL text, this name would close its quote after files and comment out the
    // rest, and so find the table that does exist.
    EXPECT_FALSE(db.TableExists("files'--"));
    EXPECT_FALSE(db.HasError());
}

TEST_F(SQLiteTest, TransactionCommitsAndAnInnerGuardDoesNothing) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    {
        SQLiteTransaction outer(&db);
        EXPECT_TRUE(outer.IsActive());
        {
            SQLiteTransaction inner(&db);
            // SQLite has no nested BEGIN, so a guard made inside an open transaction stays
            // inactive and leaves the commit to the outer one.
            EXPECT_FALSE(inner.IsActive());
            Insert(&db, 1);
        }
        // The inner guard committed nothing: the outer transaction is still open.
        EXPECT_EQ(sqlite3_get_autocommit(db.GetHandle()), 0);
        Insert(&db, 2);
    }
    EXPECT_FALSE(db.HasError());
    db.Close();
    EXPECT_EQ(RowsOnDisk(), (std::vector<int64_t>{1, 2}));
}

TEST_F(SQLiteTest, AFailureInsideATransactionRollsBackTheWorkBeforeIt) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    Insert(&db, 1);
    {
        SQLiteTransaction transaction(&db);
        Insert(&db, 2);
        // SQLite undoes just the clashing statement by itself and keeps the transaction open. Row
        // 2 disappears because the guard finds the latched failure at the end of its scope and
        // rolls back. Row 1 was committed before the guard and stays.
        Insert(&db, 1);  // clash
        Insert(&db, 3);
    }
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_NE(sqlite3_get_autocommit(db.GetHandle()), 0) << "no transaction left open";
    db.Close();
    EXPECT_EQ(RowsOnDisk(), std::vector<int64_t>{1});
}

TEST_F(SQLiteTest, AFailedCommitIsLatchedAndNothingReachesTheFile) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    // Foreign keys are enforced per connection and are normally off in SQLite; without this the
    // COMMIT below would succeed.
    ASSERT_TRUE(db.Exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(db.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(
        db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY REFERENCES p(id) "
                "DEFERRABLE INITIALLY DEFERRED)"));
    {
        SQLiteTransaction transaction(&db);
        Insert(&db, 9);  // no parent: only the COMMIT finds out
        EXPECT_FALSE(db.HasError());
    }
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT_FOREIGNKEY);
    // SQLite leaves the transaction open when a COMMIT fails on a deferred key, so the guard has
    // to roll it back as well.
    EXPECT_NE(sqlite3_get_autocommit(db.GetHandle()), 0);
    db.Close();
    EXPECT_TRUE(RowsOnDisk().empty());
}

TEST_F(SQLiteTest, ATransactionOnALatchedConnectionDoesNotBegin) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    EXPECT_FALSE(db.Exec("nonsense"));
    // The guard sends no BEGIN on a latched connection. Autocommit is still on afterwards, which
    // means that no transaction was opened.
    SQLiteTransaction transaction(&db);
    EXPECT_FALSE(transaction.IsActive());
    EXPECT_NE(sqlite3_get_autocommit(db.GetHandle()), 0);
}

// Exclusive locking: the write-ahead log keeps its index in the connection's
// memory (no "-shm" file), and the file is the connection's alone.
TEST_F(SQLiteTest, WriteAheadLogIsExclusiveWithoutSharedMemoryFile) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    Insert(&db, 1);
    ASSERT_FALSE(db.HasError());
    EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));

    SQLiteDB second(path_);
    // Opening succeeds although the file is locked. The lock is met by the first statement that
    // reads the database, which is why the failure is expected from Exec. The mask 0xff reduces an
    // extended result code to its primary one.
    ASSERT_TRUE(second.Open());
    EXPECT_FALSE(second.Exec("SELECT count(*) FROM t"));
    EXPECT_EQ(second.GetLastResult() & 0xff, SQLITE_BUSY);
    EXPECT_FALSE(second.Exec("SELECT 1")) << "the busy failure is latched";
    second.Close();

    db.Close();
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
    // Opening again clears the latched busy code, and the first connection has let go of its lock
    // by now.
    ASSERT_TRUE(second.Open());
    EXPECT_TRUE(second.Exec("SELECT count(*) FROM t"));
}

TEST_F(SQLiteTest, NewDatabaseAndItsLogAreOwnerOnly) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x)"));
    // Checked while the connection is open, because the log is normally deleted when the last
    // connection closes. The mask 0777 leaves out the file type bits.
    for (const std::string& file : {path_, path_ + "-wal"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

// The failures an owner must turn into a folder error: each is latched on
// the connection by the first statement that meets it.
TEST_F(SQLiteTest, CorruptedReadOnlyAndBusyDatabasesLatch) {
    struct Case {
        const char* label;
        int expected;  // primary result code
    };
    const Case cases[] = {
        {"corrupted", SQLITE_NOTADB}, {"read-only", SQLITE_READONLY}, {"busy", SQLITE_BUSY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir_ + "/" + c.label + ".db";
        SQLiteDB holder(path);  // the busy case: another connection in use
        SQLiteDB db(path);
        const std::string label = c.label;
        if (label == "corrupted") {
            Put(path, std::string(8192, 'x'));
            // Open succeeds even on garbage, since SQLite reads the header only when a statement
            // needs the file. The failure therefore belongs to the INSERT below.
            ASSERT_TRUE(db.Open());
        } else {
            ASSERT_TRUE(holder.Open());
            ASSERT_TRUE(holder.Exec("CREATE TABLE t(x)"));
            if (label == "read-only") {
                // Closed so that its lock is gone and read-only is the reason left for the
                // failure. In the busy case the holder stays open throughout.
                holder.Close();
                ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READONLY, nullptr));
            } else {
                ASSERT_TRUE(db.Open());
            }
        }
        EXPECT_FALSE(db.Exec("INSERT INTO t VALUES(1)"));
        EXPECT_EQ(db.GetLastResult() & 0xff, c.expected);
        EXPECT_FALSE(db.GetErrorMessage().empty());
        // SELECT 1 needs no table and no file, so it fails here because of the latch.
        EXPECT_FALSE(db.Exec("SELECT 1"));
    }
}

// A connection that lets go of its lock a moment later (a replaced folder
// controller ending its last job) does not fail the next one's open.
TEST_F(SQLiteTest, ALockLetGoOfSoonIsWaitedFor) {
    SQLiteDB holder(path_);
    ASSERT_TRUE(holder.Open());
    ASSERT_TRUE(holder.Exec("CREATE TABLE t(x)"));
    ASSERT_TRUE(holder.Exec("INSERT INTO t VALUES(1)"));
    // The holder keeps its lock for about 300 ms while the main thread already opens and writes.
    // That thread uses the holder alone until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Close();
    });
    SQLiteDB db(path_);
    EXPECT_TRUE(db.Open());
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES(2)")) << db.GetErrorMessage();
    release.join();
    db.Close();
    EXPECT_EQ(RowsOnDisk(), (std::vector<int64_t>{1, 2}));
}

TEST_F(SQLiteTest, OpenOfAnUnusablePathLatches) {
    SQLiteDB db(dir_ + "/no/such/folder/x.db");
    EXPECT_FALSE(db.Open());
    EXPECT_EQ(db.GetLastResult() & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(db.Exec("SELECT 1"));
    EXPECT_FALSE(db.TableExists("t"));
}

// Every file in the folder with its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
    // Keyed by file name, so comparing two of these maps reveals files that were added, removed or
    // changed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// A database in write-ahead-log form, closed cleanly: a copy as another
// device left it.
void MakeLoggedDatabase(const std::string& path) {
    // Closed by its destructor on return, which moves the logged rows into the main file and
    // removes the log. A failing ASSERT ends this helper but not the test that called it.
    SQLiteDB db(path);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(1),(2),(3)"));
}

TEST_F(SQLiteTest, AnImmutableOpenReadsTheFileAsItIsAndChangesNothingBesideIt) {
    SQLiteVFS::Init();
    struct Case {
        const char* name;
        const char* vfs;
    };
    // In a URI, ? begins the parameters, # begins a fragment and %41 stands for A. A path passed
    // on without escaping would therefore name another file than the second case made.
    const Case cases[] = {
        {"plain.db", nullptr},
        {"what a URI would cut: ?x=1#y%41.db", nullptr},
        {"read whole into memory.db", SQLiteVFS::kName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        MakeLoggedDatabase(path);
        const auto before = FolderBytes(dir_);
        {
            SQLiteDB db(path);
            ASSERT_TRUE(db.OpenImmutable(c.vfs)) << db.GetErrorMessage();
            int64_t count = 0;
            SQLiteStatement(&db, "SELECT count(*) FROM t").Step() >> count;
            EXPECT_EQ(count, 3);
            EXPECT_FALSE(db.Exec("INSERT INTO t VALUES(4)"));
            EXPECT_EQ(db.GetLastResult() & 0xff, SQLITE_READONLY);
        }
        // Compared after the connection has closed, so files left behind by the close would be
        // found too.
        EXPECT_EQ(FolderBytes(dir_), before);
    }
    // A file that is not there is not made.
    SQLiteDB missing(dir_ + "/missing.db");
    EXPECT_FALSE(missing.OpenImmutable());
    EXPECT_EQ(missing.GetLastResult() & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing.db"));
}

TEST_F(SQLiteTest, AnImmutableOpenIsRefusedWhileWritesWaitBesideTheFile) {
    const std::string kJournalMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    struct Case {
        const char* label;
        const char* suffix;  // the file beside the database, null for none
        std::string bytes;
        bool unfinished;
    };
    // Both 512-byte journals have the same size, so size alone can't decide: the one with its
    // header counts as unfinished and the zeroed one does not.
    const Case cases[] = {
        {"nothing beside it", nullptr, "", false},
        {"a log with frames", "-wal", std::string(4096, 'w'), true},
        {"an empty log", "-wal", "", false},
        {"a journal with its header", "-journal", kJournalMagic + std::string(504, '\0'), true},
        {"a persisted journal, header zeroed", "-journal", std::string(512, '\0'), false},
        {"an empty journal", "-journal", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder is emptied in each round; otherwise a log or journal from the previous case
        // would still lie beside the new database.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        MakeLoggedDatabase(path_);
        const std::string beside = c.suffix ? path_ + c.suffix : std::string();
        // Written after the database has been closed, so the connection that made it can't use or
        // delete this file.
        if (c.suffix) Put(beside, c.bytes);
        EXPECT_EQ(UnfinishedWriteBeside(path_), c.unfinished ? beside : std::string());
        SQLiteDB db(path_);
        EXPECT_EQ(db.OpenImmutable(), !c.unfinished);
        EXPECT_EQ(db.GetLastResult(), c.unfinished ? SQLITE_CANTOPEN : SQLITE_OK);
    }
}

TEST_F(SQLiteTest, MovedStatementIsFinalisedOnce) {
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    SQLiteStatement kept;
    {
        SQLiteStatement insert(&db, "INSERT INTO t(x) VALUES(?)");
        // The source gives up its handle here. When insert is destroyed at the end of the block it
        // must finalise nothing, or the Execute through kept below would use a dead handle.
        kept = std::move(insert);
        EXPECT_FALSE(insert.IsPrepared());
    }
    kept.Bind(int64_t{4}).Execute();
    SQLiteStatement moved(std::move(kept));
    moved.Bind(int64_t{5}).Execute();
    EXPECT_FALSE(db.HasError());
    EXPECT_FALSE(kept.IsPrepared());
}

// Every folder keeps its databases open while it is shared: a small one
// holds the few pages it read, not a first batch of twenty whatever it needs.
TEST_F(SQLiteTest, ASmallDatabaseHoldsOnlyThePagesItRead) {
    if (!SQLiteDB::TakeCachePagesOneByOne()) {
        GTEST_SKIP() << "this process used SQLite before its first connection";
    }
    {
        SQLiteDB db(path_);
        ASSERT_TRUE(db.Open());
        // Comes before the first table, because the page size is fixed once the database has been
        // written. Closing this connection keeps its own cache out of the measurement.
        ASSERT_TRUE(db.Exec("PRAGMA page_size = 16384"));
        ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER)"));
    }
    sqlite3_int64 before = 0, after = 0, high = 0;
    // Memory use is counted for the whole process, so the difference between two readings is
    // taken. The limit below, 204800 bytes, is about twelve pages of 16 KiB.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &high, 0);
    SQLiteDB db(path_);
    ASSERT_TRUE(db.Open());
    EXPECT_TRUE(db.TableExists("t"));
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &after, &high, 0);
    if (after == 0) GTEST_SKIP() << "this SQLite counts no memory";
    // A batch of twenty 16 KiB pages alone is over 320 KiB.
    EXPECT_LT(after - before, 200 * 1024);
}

// The program names SQLite's temporary folder before it opens a database;
// the page cache setting must survive that, in a process of its own.
TEST(SQLiteStartTest, NamingTheTemporaryFolderFirstKeepsThePageCacheSetting) {
    // In this style the child process starts the test program anew instead of just forking, so
    // SQLite has not been used there by earlier tests. The child's exit code carries the answer: 0
    // if the setting was taken, 1 if not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetStoragePath(TempFolder().path());
            SetSQLiteTempDirectory();
            std::_Exit(SQLiteDB::TakeCachePagesOneByOne() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
