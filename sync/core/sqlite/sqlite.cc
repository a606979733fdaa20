#include "sync/core/sqlite/sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "sync/core/sqlite/sqlite_env_vfs.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"

namespace {

// How long a statement waits for a lock another connection holds.
constexpr int kBusyWaitMs = 5000;

const char* ErrorText(sqlite3* handle) {
    // sqlite3_errmsg answers a fixed text for a null handle.
    return sqlite3_errmsg(handle);
}

// SQLite makes new databases 0644 and gives their journal and log files the
// database's mode; the folder databases hold keys and file lists, so a new
// file is made owner-only before SQLite sees it. Names that are not plain
// paths (":memory:", "", URIs) are left to SQLite.
void CreateOwnerOnlyFile(const std::string& name, Env& env) {
    if (name.empty() || name == ":memory:" || name.rfind("file:", 0) == 0) return;
    const int fd = OpenCreatingAt(AT_FDCWD, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, env);
    if (fd >= 0) env.Close(fd);
}

// A file name as an SQLite URI: every byte but the plain ones is %-escaped,
// so that '?', '#' and '%' in a name stay part of it. An absolute path gets
// an empty authority ("file:///..."), so that a path starting "//" is not
// read as a host.
std::string ImmutableUri(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = name.starts_with("/") ? "file://" : "file:";
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || (c != '\0' && strchr("/-._~", c) != nullptr);
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 15];
        }
    }
    return uri + "?immutable=1";
}

// A rollback journal whose header was zeroed (persisted, or truncated to
// nothing) is finished; one with a header still has pages to put back. One
// that cannot be read may have them.
bool JournalHoldsWrites(const std::string& path, Env& env) {
    const int fd = env.Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    unsigned char header[8] = {};
    const ssize_t count = env.Read(fd, header, sizeof header);
    env.Close(fd);
    for (ssize_t i = 0; i < count; ++i)
        if (header[i] != 0) return true;
    return false;
}

}  // namespace

std::string UnfinishedWriteBeside(const std::string& path, Env& env) {
    struct stat status;
    const std::string log = path + "-wal";
    // A log is removed by the last connection that closes cleanly.
    if (env.Lstat(log.c_str(), &status) == 0 && status.st_size > 0) return log;
    const std::string journal = path + "-journal";
    if (env.Lstat(journal.c_str(), &status) == 0 && status.st_size > 0 &&
        JournalHoldsWrites(journal, env))
        return journal;
    return std::string();
}

// ---------------------------------------------------------------------------
// SQLiteDB

SQLiteDB::SQLiteDB(const char* name) : name_(name ? name : "") {}

SQLiteDB::SQLiteDB(std::string name) : name_(std::move(name)) {}

SQLiteDB::~SQLiteDB() {
    Close();
}

// SQLite hands every new connection's page cache a first batch of twenty
// pages at once, whatever the database needs; a folder keeps three small
// databases open for as long as it is shared, and those batches were a
// tenth of what each folder cost. Pages are taken one by one instead, as
// the cache fills. The setting is the library's own and must come before
// its first use; a process that used it before (SQLITE_MISUSE) keeps the
// batches.
bool SQLiteDB::TakeCachePagesOneByOne() {
    static const bool configured =
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    return configured;
}

const char* SQLiteDB::EnvVfsName() {
    if (env_ == &Env::Default()) {
        env_vfs_.reset();
        return nullptr;
    }
    if (!env_vfs_ || &env_vfs_->GetEnv() != env_) env_vfs_ = std::make_unique<SQLiteEnvVfs>(*env_);
    return env_vfs_->GetName();
}

bool SQLiteDB::Open() {
    TakeCachePagesOneByOne();
    // Owners close before reopening; the old handle is closed all the same so
    // that it is not lost.
    SOFT_ASSERT(handle_ == nullptr);
    Close();
    last_result_ = 0;
    CreateOwnerOnlyFile(name_, *env_);
    const char* vfs = EnvVfsName();
    if (vfs) {
        const int result = sqlite3_open_v2(name_.c_str(), &handle_,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
        return FinishOpen(result, "sqlite3_open");
    }
    const int result = sqlite3_open(name_.c_str(), &handle_);
    return FinishOpen(result, "sqlite3_open");
}

bool SQLiteDB::OpenV2(int flags, const char* vfs) {
    TakeCachePagesOneByOne();
    SOFT_ASSERT(handle_ == nullptr);
    Close();
    last_result_ = 0;
    if (flags & SQLITE_OPEN_CREATE) CreateOwnerOnlyFile(name_, *env_);
    if (!vfs) vfs = EnvVfsName();
    const int result = sqlite3_open_v2(name_.c_str(), &handle_, flags, vfs);
    return FinishOpen(result, "sqlite3_open_v2");
}

bool SQLiteDB::OpenImmutable(const char* vfs) {
    TakeCachePagesOneByOne();
    SOFT_ASSERT(handle_ == nullptr);
    Close();
    last_result_ = 0;
    const std::string unfinished = UnfinishedWriteBeside(name_, *env_);
    if (!unfinished.empty()) {
        LogMessage(LOG_DB, "SQLITE[%s]: not opened to read: %s holds unfinished writes",
                   name_.c_str(), unfinished.c_str());
        last_result_ = SQLITE_CANTOPEN;
        return false;
    }
    const int result = sqlite3_open_v2(ImmutableUri(name_).c_str(), &handle_,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
    return FinishOpen(result, "sqlite3_open_v2");
}

bool SQLiteDB::FinishOpen(int result, const char* what) {
    if (result != SQLITE_OK) {
        if (handle_) result = sqlite3_extended_errcode(handle_);
        LogMessage(LOG_DB, "SQLITE[%s]: %s failed - %d: %s", name_.c_str(), what, result,
                   ErrorText(handle_));
        last_result_ = result;
        return false;
    }
    sqlite3_extended_result_codes(handle_, 1);
    // A folder's databases are reopened when its controller is replaced (a
    // move put back, a reload) while the old controller, already stopped,
    // lets go of them only as its last job ends: a short wait for that lock
    // spares the folder a database error it would keep until restarted.
    sqlite3_busy_timeout(handle_, kBusyWaitMs);
    // Debian's library does not default to exclusive locking; it must be set
    // before the owner picks its journal mode, or a write-ahead log would use
    // a shared-memory index file.
    return Exec("PRAGMA locking_mode=EXCLUSIVE");
}

bool SQLiteDB::Close() {
    if (!handle_) return false;
    // Statements must have ended before; sqlite3_close then always succeeds.
    const int result = sqlite3_close(handle_);
    if (result != SQLITE_OK) {
        LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_close failed - %d: %s", name_.c_str(), result,
                   ErrorText(handle_));
        sqlite3_close_v2(handle_);
    }
    handle_ = nullptr;
    in_transaction_ = false;
    return true;
}

bool SQLiteDB::Exec(const char* sql) {
    if (last_result_ != 0) return false;
    last_result_ = RunUnlatched(sql);
    return last_result_ == SQLITE_OK;
}

int SQLiteDB::RunUnlatched(const char* sql) {
    const int result =
        handle_ ? sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (result != SQLITE_OK) {
        LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_exec failed for '%s' - %d: %s", name_.c_str(), sql,
                   result, ErrorText(handle_));
    }
    return result;
}

bool SQLiteDB::TableExists(const std::string& table) {
    SQLiteStatement statement(this, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    statement.Bind(table);
    SQLiteRow row = statement.Step();
    std::string name;
    row >> name;
    return row.HasRow() && !name.empty();
}

std::string SQLiteDB::GetErrorMessage() const {
    return ErrorText(handle_);
}

// ---------------------------------------------------------------------------
// SQLiteStatement

SQLiteStatement::SQLiteStatement(SQLiteDB* db, const char* sql)
    : db_(db), sql_(sql ? sql : ""), db_name_(db ? db->GetName() : std::string()) {
    sqlite3* handle = db ? db->handle_ : nullptr;
    int result = SQLITE_MISUSE;
    if (handle) result = sqlite3_prepare_v2(handle, sql_.c_str(), -1, &statement_, nullptr);
    if (result != SQLITE_OK) {
        if (handle) result = sqlite3_extended_errcode(handle);
        LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_prepare_v2 failed for '%s' - %d: %s",
                   db_name_.c_str(), sql_.c_str(), result, ErrorText(handle));
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        last_result_ = result;
    }
}

SQLiteStatement::~SQLiteStatement() {
    Finalize();
}

void SQLiteStatement::Finalize() {
    if (!statement_) return;
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    if (db_) db_->Latch(last_result_);
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(other.db_),
      last_result_(other.last_result_),
      parameter_(other.parameter_),
      sql_(std::move(other.sql_)),
      db_name_(std::move(other.db_name_)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this == &other) return *this;
    Finalize();
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
    last_result_ = other.last_result_;
    parameter_ = other.parameter_;
    sql_ = std::move(other.sql_);
    db_name_ = std::move(other.db_name_);
    return *this;
}

void SQLiteStatement::BindResult(int result, const char* what) {
    last_result_ = result;
    if (result != SQLITE_OK) {
        if (!what) {
            LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_bind_text_tstr failed for '%s' (%d) - %d",
                       db_name_.c_str(), sql_.c_str(), parameter_, result);
        } else {
            LogMessage(LOG_DB, "SQLITE[%s]: %s failed for '%s' (%d) - %d: %s", db_name_.c_str(),
                       what, sql_.c_str(), parameter_, result,
                       ErrorText(db_ ? db_->handle_ : nullptr));
        }
    }
    ++parameter_;
}

SQLiteStatement& SQLiteStatement::Bind(const char* text) {
    const int result =
        statement_ ? sqlite3_bind_text(statement_, parameter_, text ? text : "",
                                       text ? static_cast<int>(strlen(text)) : 0, SQLITE_STATIC)
                   : SQLITE_MISUSE;
    BindResult(result, nullptr);
    return *this;
}

SQLiteStatement& SQLiteStatement::Bind(const std::string& text) {
    const int result = statement_ ? sqlite3_bind_text64(statement_, parameter_, text.data(),
                                                        text.size(), SQLITE_STATIC, SQLITE_UTF8)
                                  : SQLITE_MISUSE;
    BindResult(result, nullptr);
    return *this;
}

SQLiteStatement& SQLiteStatement::Bind(const ByteVector& bytes) {
    const int result = statement_ ? sqlite3_bind_blob64(statement_, parameter_,
                                                        bytes.empty() ? nullptr : bytes.data(),
                                                        bytes.size(), SQLITE_STATIC)
                                  : SQLITE_MISUSE;
    BindResult(result, "sqlite3_bind_blob");
    return *this;
}

SQLiteStatement& SQLiteStatement::Bind(int64_t value) {
    const int result =
        statement_ ? sqlite3_bind_int64(statement_, parameter_, value) : SQLITE_MISUSE;
    BindResult(result, "sqlite3_bind_int64");
    return *this;
}

SQLiteStatement& SQLiteStatement::Bind(uint64_t value) {
    return Bind(static_cast<int64_t>(value));
}

SQLiteStatement& SQLiteStatement::Bind(int32_t value) {
    const int result = statement_ ? sqlite3_bind_int(statement_, parameter_, value) : SQLITE_MISUSE;
    BindResult(result, "sqlite3_bind_int");
    return *this;
}

SQLiteStatement& SQLiteStatement::Bind(uint32_t value) {
    return Bind(static_cast<int32_t>(value));
}

SQLiteRow SQLiteStatement::Step() {
    if (last_result_ != SQLITE_OK || !statement_) return SQLiteRow();
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return SQLiteRow(statement_);
    if (result != SQLITE_DONE) {
        last_result_ = result;
        if (db_) {
            db_->Latch(result);
            LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_step failed for '%s' - %d: %s",
                       db_name_.c_str(), sql_.c_str(), result, ErrorText(db_->handle_));
        }
    }
    return SQLiteRow();
}

void SQLiteStatement::Execute() {
    if (last_result_ == SQLITE_OK && statement_) {
        const int result = sqlite3_step(statement_);
        if (result != SQLITE_ROW && result != SQLITE_DONE) {
            last_result_ = result;
            LogMessage(LOG_DB, "SQLITE[%s]: sqlite3_step failed for '%s' - %d: %s",
                       db_name_.c_str(), sql_.c_str(), result,
                       ErrorText(db_ ? db_->handle_ : nullptr));
        }
    }
    if (statement_) sqlite3_reset(statement_);
    parameter_ = 1;
    if (db_) db_->Latch(last_result_);
}

// ---------------------------------------------------------------------------
// SQLiteRow

SQLiteRow& SQLiteRow::operator>>(std::string& value) {
    if (!statement_) return *this;
    const unsigned char* text = sqlite3_column_text(statement_, column_);
    const int length = sqlite3_column_bytes(statement_, column_);
    value.assign(text ? reinterpret_cast<const char*>(text) : "", text ? length : 0);
    ++column_;
    return *this;
}

SQLiteRow& SQLiteRow::operator>>(ByteVector& value) {
    if (!statement_) return *this;
    // Blob first, then its length: the order in which SQLite promises no
    // conversion between the two calls.
    const void* bytes = sqlite3_column_blob(statement_, column_);
    const int length = sqlite3_column_bytes(statement_, column_);
    value.resize(bytes ? length : 0);
    if (bytes && length > 0) memcpy(value.data(), bytes, length);
    ++column_;
    return *this;
}

SQLiteRow& SQLiteRow::AppendTo(ByteVector& value) {
    if (!statement_) return *this;
    const void* bytes = sqlite3_column_blob(statement_, column_);
    const int length = sqlite3_column_bytes(statement_, column_);
    if (bytes && length > 0) {
        const auto* first = static_cast<const unsigned char*>(bytes);
        value.insert(value.end(), first, first + length);
    }
    ++column_;
    return *this;
}

SQLiteRow& SQLiteRow::operator>>(int64_t& value) {
    if (!statement_) return *this;
    value = sqlite3_column_int64(statement_, column_++);
    return *this;
}

SQLiteRow& SQLiteRow::operator>>(uint64_t& value) {
    if (!statement_) return *this;
    value = static_cast<uint64_t>(sqlite3_column_int64(statement_, column_++));
    return *this;
}

SQLiteRow& SQLiteRow::operator>>(int32_t& value) {
    if (!statement_) return *this;
    value = sqlite3_column_int(statement_, column_++);
    return *this;
}

SQLiteRow& SQLiteRow::operator>>(uint32_t& value) {
    if (!statement_) return *this;
    value = static_cast<uint32_t>(sqlite3_column_int(statement_, column_++));
    return *this;
}

// ---------------------------------------------------------------------------
// SQLiteQuery

SQLiteQuery::SQLiteQuery(SQLiteDB* db, const char* sql) {
    if (!sql || !*sql) return;
    statement_ = SQLiteStatement(db, sql);
    row_ = statement_.Step();
}

const SQLiteQuery& SQLiteQuery::End() {
    static const SQLiteQuery end(nullptr, "");
    return end;
}

// ---------------------------------------------------------------------------
// SQLiteTransaction

SQLiteTransaction::SQLiteTransaction(SQLiteDB* db) : db_(db) {
    if (!db_ || db_->HasError() || db_->in_transaction_) return;
    active_ = db_->Exec("BEGIN");
    db_->in_transaction_ = active_;
}

SQLiteTransaction::~SQLiteTransaction() {
    if (!active_) return;
    db_->in_transaction_ = false;
    if (!db_->handle_) return;
    if (!db_->HasError()) {
        // A failed COMMIT stays latched: the owner must not take its changes
        // as saved.
        if (db_->Exec("COMMIT")) return;
    }
    // SQLite ends the transaction itself after some failures; rolling back a
    // transaction that is no longer open would only log a second error.
    if (!sqlite3_get_autocommit(db_->handle_)) db_->RunUnlatched("ROLLBACK");
}

// ---------------------------------------------------------------------------

void SetSQLiteTempDirectory() {
    // Its string functions start the library, after which the page cache
    // setting is refused: this runs before the first connection.
    SQLiteDB::TakeCachePagesOneByOne();
    char* previous = sqlite3_temp_directory;
    const char* storage = GetStoragePath();
    // An unsettled (empty) storage path would put temporary files in "/".
    sqlite3_temp_directory = *storage ? sqlite3_mprintf("%s", storage) : nullptr;
    sqlite3_free(previous);
}

std::string SiblingDbPath(const std::string& main_path, const char* ending) {
    std::string path = main_path;
    if (path.ends_with(".db")) path.resize(path.size() - 3);
    return path.append(ending);
}

const char* KnownJournalMode(const std::string& text) {
    static const char* const kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    for (const char* mode : kModes)
        if (strcasecmp(text.c_str(), mode) == 0) return mode;
    return nullptr;
}
