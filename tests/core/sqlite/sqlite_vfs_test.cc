/*
 * Checks a read-only SQLite file system that copies a whole database file into memory at open and
 * serves reads from that copy. The tests work at two levels: some call the file operations
 * directly through a raw handle, the others open databases through the project's connection class
 * and compare rows, errors and the files left on disk. The fixture registers the file system
 * before each test and points at one path in a temporary folder. Generated content is the same on
 * every run, so expected bytes come from the same string that was written.
 */
#include "sync/core/sqlite/sqlite_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "tests/support/temp_folder.h"

namespace {

// Steps a linear congruential generator whose unsigned 32-bit state wraps on overflow, and keeps
// the top byte, because the low bits of such a generator repeat quickly. The first state is
// 3554416254, so the first byte is 0xD3. With the fixed seed, a shorter pattern is a prefix of a
// longer one.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// One file opened straight through the file system's own open operation, so
// that its operations can be called as SQLite would call them.
class RawFile {
public:
    // result_ stays SQLITE_ERROR when the file system is not registered, so a test must check
    // open_result() before it uses methods() or Read().
    explicit RawFile(const std::string& path) {
        vfs_ = sqlite3_vfs_find(SQLiteVFS::kName);
        if (!vfs_) return;
        // Rounds szOsFile up to whole max_align_t units, which also gives the handle suitable
        // alignment. With 16-byte units, 100 bytes need (100 + 15) / 16 = 7 units, or 112 bytes.
        storage_.resize((vfs_->szOsFile + sizeof(max_align_t) - 1) / sizeof(max_align_t));
        // SQLite hands file systems names with zero bytes around them.
        name_.assign(4, '\0');
        name_ += path;
        name_.append(4, '\0');
        int out = 0;
        // Adding 4 skips the leading zero bytes and lands on the path. SQLite's contract lets a
        // file system keep this pointer until xClose, so the string must live as long as the
        // handle and is a member.
        result_ = vfs_->xOpen(vfs_, name_.c_str() + 4, file(),
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out);
    }
    ~RawFile() {
        if (result_ == SQLITE_OK) file()->pMethods->xClose(file());
    }
    // A copy would duplicate the handle's bytes, and both destructors would then close the same
    // open file.
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    int open_result() const { return result_; }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
    const sqlite3_io_methods* methods() { return file()->pMethods; }

    // Reads into a buffer first filled with 0xAA, so that zero-filling shows.
    std::pair<int, std::string> Read(int amount, int64_t offset) {
        std::string out(amount, '\xAA');
        const int result = methods()->xRead(file(), out.data(), amount, offset);
        return {result, out};
    }

private:
    sqlite3_vfs* vfs_ = nullptr;
    std::vector<max_align_t> storage_;
    std::string name_;
    int result_ = SQLITE_ERROR;
};

class SQLiteVFSTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // This runs before each test, so Init() must also succeed when the file system is already
        // registered in this process.
        ASSERT_EQ(SQLiteVFS::Init(), SQLITE_OK);
        path_ = dir_ + "/data.db";
    }

    // A database of `count` rows, written normally in write-ahead-log mode
    // and closed.
    void MakeDatabase(int count) {
        // A failed ASSERT here returns from this helper only; the calling test carries on. Callers
        // that depend on the rows check their number themselves.
        SQLiteDB db(path_);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
        ASSERT_TRUE(db.Exec("CREATE TABLE files(path TEXT PRIMARY KEY, data BLOB)"));
        // Locals are destroyed in reverse order: the statement, then the transaction, then the
        // connection. The transaction therefore ends while its connection still exists.
        SQLiteTransaction transaction(&db);
        SQLiteStatement insert(&db, "INSERT INTO files(path, data) VALUES(?,?)");
        for (int i = 0; i < count; ++i) {
            const std::string path = "folder/file" + std::to_string(i);
            // Sizes run from 50 to 349 bytes and then start over: row 299 gets 349 bytes, row 300
            // gets 50 again.
            const std::string data = Pattern(50 + i % 300);
            const ByteVector bytes(data.data(), data.size());
            insert.Bind(path).Bind(bytes).Execute();
        }
    }

    static std::vector<std::pair<std::string, ByteVector>> ReadAll(SQLiteDB* db) {
        std::vector<std::pair<std::string, ByteVector>> rows;
        // The fixed order lets two results be compared with ==. It is text order, so file10 comes
        // before file2. The loop alone cannot tell a failed query from a finished one, hence the
        // HasError() checks after calls.
        for (SQLiteQuery q(db, "SELECT path, data FROM files ORDER BY path");
             q != SQLiteQuery::End(); q.Next()) {
            rows.emplace_back();
            q.Row() >> rows.back().first >> rows.back().second;
        }
        return rows;
    }

    std::string path_;
};

TEST_F(SQLiteVFSTest, InitRegistersOnceUnderItsNameAndNotAsDefault) {
    EXPECT_EQ(SQLiteVFS::Init(), SQLITE_OK);
    sqlite3_vfs* vfs = sqlite3_vfs_find(SQLiteVFS::kName);
    ASSERT_NE(vfs, nullptr);
    // A null name asks SQLite for its default file system.
    EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);
    EXPECT_STREQ(vfs->zName, "vantrel-vfs");
}

TEST_F(SQLiteVFSTest, ReadsComeFromTheCopyAndShortReadsAreZeroFilled) {
    const std::string content = Pattern(10000);
    Put(path_, content);
    RawFile raw(path_);
    ASSERT_EQ(raw.open_result(), SQLITE_OK);
    sqlite3_int64 size = -1;
    EXPECT_EQ(raw.methods()->xFileSize(raw.file(), &size), SQLITE_OK);
    EXPECT_EQ(size, 10000);

    // The copy is taken at open: later changes on disk are not seen.
    Put(path_, std::string(10000, 'z'));

    // For a file of 10000 bytes, a read of 100 at 9950 finds 50 bytes; the other 50 must be zero,
    // as SQLite requires after a short read.
    struct Case {
        const char* label;
        int amount;
        int64_t offset;
        int result;
        size_t copied;  // bytes of the file at the head of the output; the rest zero
    };
    const Case cases[] = {
        {"inside", 100, 0, SQLITE_OK, 100},
        {"up to the end", 100, 9900, SQLITE_OK, 100},
        {"past the end", 100, 9950, SQLITE_IOERR_SHORT_READ, 50},
        {"at the end", 10, 10000, SQLITE_IOERR_SHORT_READ, 0},
        {"far past the end", 10, 50000, SQLITE_IOERR_SHORT_READ, 0},
    };
    // The expected head, bounded by the file's end.
    auto head = [&](const Case& c) {
        // substr throws when the start lies beyond the string, as offset 50000 does here, so cases
        // that copy nothing skip it.
        return c.copied == 0 ? std::string() : content.substr(c.offset, c.copied);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto [result, out] = raw.Read(c.amount, c.offset);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out.substr(0, c.copied), head(c));
        EXPECT_EQ(out.substr(c.copied), std::string(c.amount - c.copied, '\0'));
    }
}

TEST_F(SQLiteVFSTest, WritesAndTruncationAreRefusedAndTheFileIsUntouched) {
    const std::string content = Pattern(4096);
    Put(path_, content);
    RawFile raw(path_);
    ASSERT_EQ(raw.open_result(), SQLITE_OK);
    const std::string other(512, 'w');
    EXPECT_EQ(raw.methods()->xWrite(raw.file(), other.data(), 512, 0), SQLITE_FULL);
    // Truncating to 0 must leave the copy at its full length too; otherwise the read of 512 bytes
    // below would come back short.
    EXPECT_EQ(raw.methods()->xTruncate(raw.file(), 0), SQLITE_FULL);
    auto [result, out] = raw.Read(512, 0);
    EXPECT_EQ(result, SQLITE_OK);
    EXPECT_EQ(out, content.substr(0, 512));
    EXPECT_EQ(Get(path_), content);
}

TEST_F(SQLiteVFSTest, LocksAlwaysSucceedAndFetchPointsIntoTheCopy) {
    const std::string content = Pattern(8192);
    Put(path_, content);
    RawFile raw(path_);
    ASSERT_EQ(raw.open_result(), SQLITE_OK);
    EXPECT_EQ(raw.methods()->xLock(raw.file(), SQLITE_LOCK_EXCLUSIVE), SQLITE_OK);
    // Starts at a value the call must overwrite, so the 0 checked below can only come from the
    // file system.
    int reserved = -1;
    EXPECT_EQ(raw.methods()->xCheckReservedLock(raw.file(), &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(raw.methods()->xUnlock(raw.file(), SQLITE_LOCK_NONE), SQLITE_OK);
    EXPECT_EQ(raw.methods()->xSync(raw.file(), SQLITE_SYNC_NORMAL), SQLITE_OK);

    void* page = nullptr;
    // Offset 4096 plus 4096 bytes ends exactly at 8192, the last range of this size that still
    // fits in the copy.
    EXPECT_EQ(raw.methods()->xFetch(raw.file(), 4096, 4096, &page), SQLITE_OK);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(page), 4096), content.substr(4096));
    EXPECT_EQ(raw.methods()->xUnfetch(raw.file(), 4096, page), SQLITE_OK);
    // A non-null start value shows that the call itself clears the pointer. The range would end at
    // 12096, beyond the 8192 bytes held, yet the result is still SQLITE_OK: a null page is no
    // error.
    page = &reserved;
    EXPECT_EQ(raw.methods()->xFetch(raw.file(), 8000, 4096, &page), SQLITE_OK);
    EXPECT_EQ(page, nullptr) << "outside the copy SQLite must fall back to a read";
}

TEST_F(SQLiteVFSTest, AnEmptyFileHasNoBytes) {
    Put(path_, "");
    RawFile raw(path_);
    ASSERT_EQ(raw.open_result(), SQLITE_OK);
    sqlite3_int64 size = -1;
    EXPECT_EQ(raw.methods()->xFileSize(raw.file(), &size), SQLITE_OK);
    EXPECT_EQ(size, 0);
    auto [result, out] = raw.Read(100, 0);
    EXPECT_EQ(result, SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(out, std::string(100, '\0'));
}

// Sizes around the 2 MiB read chunk, and a large file whose copy's memory is
// faulted in by several threads first: every byte up to the last is copied.
TEST_F(SQLiteVFSTest, FilesAroundTheChunkSizeAreCopiedWhole) {
    for (const size_t size :
         {SQLiteVFS::kReadChunk - 1, SQLiteVFS::kReadChunk, SQLiteVFS::kReadChunk + 1,
          2 * SQLiteVFS::kReadChunk + 7, size_t{33} * 1024 * 1024 + 4099}) {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size);
        Put(path_, content);
        RawFile raw(path_);
        ASSERT_EQ(raw.open_result(), SQLITE_OK);
        auto [result, out] = raw.Read(static_cast<int>(size), 0);
        EXPECT_EQ(result, SQLITE_OK);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
        EXPECT_TRUE(out == content);
        // Starts on the last byte and asks for one more, so the result is that byte followed by
        // one zero. This pins the copy's end exactly.
        auto [tail_result, tail] = raw.Read(2, static_cast<int64_t>(size) - 1);
        EXPECT_EQ(tail_result, SQLITE_IOERR_SHORT_READ);
        EXPECT_EQ(tail, content.substr(size - 1) + '\0');
    }
}

TEST_F(SQLiteVFSTest, AMissingFileFailsToOpen) {
    RawFile raw(dir_ + "/missing.db");
    // The mask drops SQLite's extended code in the higher bits: 526 (SQLITE_CANTOPEN_ISDIR)
    // becomes 14, SQLITE_CANTOPEN.
    EXPECT_EQ(raw.open_result() & 0xff, SQLITE_CANTOPEN);
}

TEST_F(SQLiteVFSTest, PreloadedDatabaseReadsTheSameRowsAndChangesNothing) {
    MakeDatabase(3000);
    const std::string before = Get(path_);
    std::vector<std::pair<std::string, ByteVector>> plain;
    {
        // The inner scope closes this ordinary connection before the preloaded one opens the same
        // file.
        SQLiteDB db(path_);
        ASSERT_TRUE(db.Open());
        plain = ReadAll(&db);
        ASSERT_FALSE(db.HasError());
    }
    ASSERT_EQ(plain.size(), 3000u);

    SQLiteDB db(path_);
    ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName));
    EXPECT_TRUE(db.TableExists("files"));
    EXPECT_TRUE(ReadAll(&db) == plain);
    EXPECT_FALSE(db.HasError());
    EXPECT_FALSE(db.Exec("INSERT INTO files(path) VALUES('new')"));
    EXPECT_EQ(db.GetLastResult() & 0xff, SQLITE_READONLY);
    // Closing comes before the checks on disk, so that they also cover whatever a close might
    // write or leave behind.
    db.Close();
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
    EXPECT_TRUE(Get(path_) == before);
}

// Even a connection that asks for writing cannot change a preloaded file.
TEST_F(SQLiteVFSTest, AWriteThroughAReadWriteOpenFailsWithDiskFull) {
    MakeDatabase(10);
    const std::string before = Get(path_);
    SQLiteDB db(path_);
    ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READWRITE, SQLiteVFS::kName));
    // The connection may write, so the refusal is not SQLITE_READONLY as above, but the
    // SQLITE_FULL that the file operations return for writes and truncation.
    EXPECT_FALSE(db.Exec("PRAGMA journal_mode=MEMORY; INSERT INTO files(path) VALUES('new')"));
    EXPECT_EQ(db.GetLastResult() & 0xff, SQLITE_FULL);
    db.Close();
    EXPECT_TRUE(Get(path_) == before);
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
}

// What the folder database meets at a first start with preload on.
TEST_F(SQLiteVFSTest, ABrandNewDatabaseOpenedWithPreloadIsNotInitialised) {
    Put(path_, "");
    SQLiteDB empty(path_);
    // SQLite takes a file of zero bytes as a valid database without tables, so the open succeeds
    // and the missing table is not an error.
    ASSERT_TRUE(empty.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName));
    EXPECT_FALSE(empty.TableExists("files"));
    EXPECT_FALSE(empty.HasError());

    SQLiteDB missing(dir_ + "/never-made.db");
    EXPECT_FALSE(missing.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName));
    EXPECT_EQ(missing.GetLastResult() & 0xff, SQLITE_CANTOPEN);
    // The query must also be callable after a failed open, and answer false.
    EXPECT_FALSE(missing.TableExists("files"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/never-made.db"));
}

// A log left behind by a connection that never closed (a crash) holds rows
// the database file does not: the preload must read them too.
TEST_F(SQLiteVFSTest, RowsStillInALeftoverLogAreRead) {
    MakeDatabase(100);
    const std::string copy = dir_ + "/copy.db";
    std::vector<std::pair<std::string, ByteVector>> expected;
    {
        SQLiteDB db(path_);
        ASSERT_TRUE(db.Open());
        // Without automatic checkpoints the new row stays in the log. The file is already in
        // write-ahead-log mode, which SQLite records in the database itself.
        ASSERT_TRUE(db.Exec("PRAGMA wal_autocheckpoint=0"));
        ASSERT_TRUE(db.Exec("INSERT INTO files(path, data) VALUES('only/in/the/log', x'0102')"));
        expected = ReadAll(&db);
        ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
        // Both files are copied while the connection is open, because closing the last one
        // normally moves the log into the database and deletes it. The log's copy must carry the
        // new database name plus -wal for SQLite to find it.
        std::filesystem::copy_file(path_, copy);
        std::filesystem::copy_file(path_ + "-wal", copy + "-wal");
    }
    ASSERT_EQ(expected.size(), 101u);
    SQLiteDB db(copy);
    ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName));
    EXPECT_TRUE(ReadAll(&db) == expected);
    EXPECT_FALSE(db.HasError()) << db.GetErrorMessage();
    EXPECT_FALSE(std::filesystem::exists(copy + "-shm"));
}

}  // namespace
