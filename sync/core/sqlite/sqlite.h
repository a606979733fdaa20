// The one access layer over SQLite that every database of the system goes
// through: a connection (SQLiteDB), a prepared statement (SQLiteStatement), a
// reader of a result row (SQLiteRow), an iterator over the rows of a SELECT
// (SQLiteQuery) and a transaction scope (SQLiteTransaction).
//
// Every failing SQLite call is logged with the connection's name, the SQL text
// and SQLite's own message, and the failing result code stays latched on the
// connection: SQLiteDB::Exec refuses to run while a code is held, owners test
// SQLiteDB::HasError before each operation, and only Open or OpenV2 clears
// it. The first failure thus freezes a database in a known state until its
// owner reopens it.
//
// Every connection runs in exclusive locking mode (set right after opening,
// before the owner chooses its journal mode): one connection per database
// file, and a write-ahead log keeps its index in the connection's own memory,
// so no "-shm" file ever appears. A second connection to a file in use fails
// at once with SQLite's busy code; no busy handler is installed.
//
// Threads: no locks. A connection, its statements and its queries are used by
// one thread at a time; the owners guarantee it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/env.h"

struct sqlite3;
struct sqlite3_stmt;
class SQLiteEnvVfs;

class SQLiteDB {
public:
    explicit SQLiteDB(const char* name);
    explicit SQLiteDB(std::string name);
    ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // Opens the named file read-write, creating it (owner-only, 0600) when
    // missing, and sets exclusive locking. Clears the latched code first; a
    // failure is latched and answered false.
    bool Open();
    // The same through sqlite3_open_v2 with the given flags and VFS (null: the
    // default one). A new file is created only when the flags ask for it.
    bool OpenV2(int flags, const char* vfs);
    // Opens the named file only to read it, as a file nothing changes while
    // it is open (SQLite's immutable mode): no lock is taken and no journal,
    // log or shared-memory file is looked for or made beside it, so neither
    // the file nor its folder changes, and read-only media serve. A log or
    // journal beside the file that holds writes (UnfinishedWriteBeside) would
    // go unread: the open is refused then, with SQLITE_CANTOPEN latched.
    bool OpenImmutable(const char* vfs = nullptr);
    // True when a connection was open. The latched code stays.
    bool Close();
    // Makes SQLite take the pages of every connection's cache one by one as
    // it fills, instead of a batch at once; done before the library's first
    // use by every open and file-system registration. False when the process
    // used SQLite before (the batches stay then).
    static bool TakeCachePagesOneByOne();

    // The file calls of the connections opened from now on (the owner's Env;
    // Env::Default() until set). A connection opened without a named file
    // system then makes its file calls through it; one opened on a named file
    // system keeps that one's.
    void SetEnv(Env& env) { env_ = &env; }
    Env& GetEnv() const { return *env_; }

    // Runs the SQL text (no rows read). Refused (false, nothing run) while a
    // code is latched; a failure is latched.
    bool Exec(const char* sql);
    bool Exec(const std::string& sql) { return Exec(sql.c_str()); }

    // Whether a table of that name exists. The name is bound as a parameter,
    // never put into the SQL text. Runs even while a code is latched (a
    // failure to prepare then leaves the latched code alone).
    bool TableExists(const std::string& table);

    bool HasError() const { return last_result_ != 0; }
    // 0, or the extended result code of the latched failure.
    int32_t GetLastResult() const { return last_result_; }
    // SQLite's text of the connection's most recent error.
    std::string GetErrorMessage() const;

    const std::string& GetName() const { return name_; }
    bool IsOpen() const { return handle_ != nullptr; }
    sqlite3* GetHandle() const { return handle_; }

private:
    friend class SQLiteStatement;
    friend class SQLiteTransaction;

    // Common tail of both opens: latches a failure, else turns on extended
    // codes and exclusive locking.
    bool FinishOpen(int result, const char* what);
    // Latches a failure that a statement hands back. 0 never clears a code.
    void Latch(int32_t code) {
        if (code != 0) last_result_ = code;
    }
    // Runs SQL whatever is latched and logs a failure; the code is returned,
    // not latched.
    int RunUnlatched(const char* sql);
    // The name of the file system over the owner's Env; null for the default.
    const char* EnvVfsName();

    sqlite3* handle_ = nullptr;
    std::string name_;
    int32_t last_result_ = 0;
    bool in_transaction_ = false;
    Env* env_ = &Env::Default();
    // The file system over a non-default Env, made at the first open on it.
    std::unique_ptr<SQLiteEnvVfs> env_vfs_;
};

// The current row of a statement, read column after column with >>. An empty
// reader (no row) reads nothing: every target keeps its value.
class SQLiteRow {
public:
    SQLiteRow() = default;
    explicit SQLiteRow(sqlite3_stmt* statement) : statement_(statement) {}

    bool HasRow() const { return statement_ != nullptr; }

    // SQL NULL reads as empty text.
    SQLiteRow& operator>>(std::string& value);
    SQLiteRow& operator>>(ByteVector& value);
    // Appends the column's bytes instead of replacing the value with them.
    SQLiteRow& AppendTo(ByteVector& value);
    SQLiteRow& operator>>(int64_t& value);
    SQLiteRow& operator>>(uint64_t& value);
    SQLiteRow& operator>>(int32_t& value);
    SQLiteRow& operator>>(uint32_t& value);

private:
    sqlite3_stmt* statement_ = nullptr;
    int column_ = 0;
};

// One prepared statement, parameters bound in order. Text and byte
// parameters are not copied: the caller's value must outlive the statement's
// run (temporaries are refused at compile time). The connection must outlive
// the statement.
class SQLiteStatement {
public:
    SQLiteStatement() = default;
    SQLiteStatement(SQLiteDB* db, const char* sql);
    SQLiteStatement(SQLiteDB* db, const std::string& sql) : SQLiteStatement(db, sql.c_str()) {}
    // Finalises; a failure the statement holds is latched on the connection.
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Each bind takes the next parameter, whatever the outcome, and its result
    // becomes the statement's code (a good bind sets it back to 0).
    SQLiteStatement& Bind(const std::string& text);
    SQLiteStatement& Bind(const char* text);
    SQLiteStatement& Bind(const ByteVector& bytes);  // empty: SQL NULL
    SQLiteStatement& Bind(int64_t value);
    SQLiteStatement& Bind(uint64_t value);
    SQLiteStatement& Bind(int32_t value);
    SQLiteStatement& Bind(uint32_t value);
    SQLiteStatement& Bind(std::string&&) = delete;
    SQLiteStatement& Bind(ByteVector&&) = delete;

    // Steps once while the statement's code is 0: the row, or an empty reader
    // at the end or on failure (a failure is latched on statement and
    // connection).
    SQLiteRow Step();
    // Runs a statement that yields no rows, then resets it for new bindings
    // (which start again at the first parameter). A failure of the
    // preparation, a bind or the step is latched on the connection.
    void Execute();

    bool IsPrepared() const { return statement_ != nullptr; }
    int32_t GetLastResult() const { return last_result_; }

private:
    void Finalize();
    // A null `what` is a text bind, whose message carries no error text.
    void BindResult(int result, const char* what);

    sqlite3_stmt* statement_ = nullptr;
    SQLiteDB* db_ = nullptr;
    int32_t last_result_ = 0;
    int32_t parameter_ = 1;
    std::string sql_;
    std::string db_name_;
};

// Iterates the rows of a SELECT:
//   for (SQLiteQuery q(&db, sql); q != SQLiteQuery::End(); q.Next()) q.Row() >> a >> b;
// An empty SQL text makes a query that is at its end at once (owners pass one
// while their connection holds a failure).
class SQLiteQuery {
public:
    SQLiteQuery(SQLiteDB* db, const char* sql);
    SQLiteQuery(SQLiteDB* db, const std::string& sql) : SQLiteQuery(db, sql.c_str()) {}
    SQLiteQuery(const SQLiteQuery&) = delete;
    SQLiteQuery& operator=(const SQLiteQuery&) = delete;

    SQLiteRow& Row() { return row_; }
    void Next() { row_ = statement_.Step(); }
    // Equal when neither has a current row: comparing with End tests the end.
    bool operator==(const SQLiteQuery& other) const {
        return !row_.HasRow() && !other.row_.HasRow();
    }
    // The end sentinel of every iteration, made once.
    static const SQLiteQuery& End();

private:
    SQLiteStatement statement_;
    SQLiteRow row_;
};

// Begins a transaction and ends it when the scope ends: COMMIT when the
// connection held no failure, else ROLLBACK, so that the work done before a
// failure is never half kept. A failed COMMIT is latched (the transaction is
// then rolled back) so the owner sees that nothing reached the file. Does not
// nest: a guard on a connection already in a transaction, or holding a
// failure, does nothing.
class SQLiteTransaction {
public:
    explicit SQLiteTransaction(SQLiteDB* db);
    ~SQLiteTransaction();
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

    bool IsActive() const { return active_; }

private:
    SQLiteDB* db_;
    bool active_ = false;
};

// Points SQLite's temporary files at the storage folder. Called once at core
// start, before any connection is opened.
void SetSQLiteTempDirectory();

// The journal mode SQLite knows by this name (any letter case), in upper
// case, or null. A journal-mode setting goes into a PRAGMA, which takes no
// bound values, so only these words may reach the SQL.
const char* KnownJournalMode(const std::string& text);

// The write-ahead log or rollback journal beside the database at `path` when
// it holds writes that are not in the database file yet (a writer stopped
// before it finished, or before its last checkpoint); empty when there is
// none.
std::string UnfinishedWriteBeside(const std::string& path, Env& env = Env::Default());

// The databases kept beside a folder's main database are named after it: its
// final ".db" (when it has one) gives way to `ending`, e.g. ".files.db".
std::string SiblingDbPath(const std::string& main_path, const char* ending);
