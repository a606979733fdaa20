/*
 * Stores one record per file path in SQLite and collects new records in memory until a save writes
 * them as a batch. Add and AddAll append to the pending list under the mutex; Save swaps that list
 * out, writes it, and rewrites the one-row table from the batch's last record. A batch written
 * inside a caller's transaction is also held aside until FinishSave reports the outcome, so
 * FinishSave has to follow such a transaction. Open comes first, because it creates the tables.
 * NoteState then copies the connection's error state into an atomic flag, which queuing threads
 * test without touching the connection.
 */
#include "sync/fs/storage/synced_files_db.h"

#include <sqlite3.h>

#include <algorithm>

#include "sync/fs/storage/delete_db_file.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/strfmt.h"

namespace {

// ReadRecord takes the columns of a SELECT * by position, so hash, type, size, mtime must keep
// this order in both tables. WITHOUT ROWID stores each row in the primary key's own tree, so a
// lookup by digest needs no second index.
const char kCreateSyncedFiles[] =
    "CREATE TABLE IF NOT EXISTS synced_files(hash BLOB PRIMARY KEY, type INTEGER, size INTEGER, "
    "mtime INTEGER) WITHOUT ROWID";
// IF NOT EXISTS leaves a table that is already in the file as it is; a column changed here does
// not reach existing databases.
const char kCreateLastSyncedFile[] =
    "CREATE TABLE IF NOT EXISTS last_synced_file(hash BLOB PRIMARY KEY, type INTEGER, size "
    "INTEGER, mtime INTEGER) WITHOUT ROWID";
const char kSelectLast[] = "SELECT * from last_synced_file";
// A path's newer record replaces the older one: a lookup must answer the
// size and time the file had when it was last synced, not when first seen.
const char kInsertSynced[] =
    "INSERT OR REPLACE INTO synced_files(hash, type, size, mtime) VALUES(?,?,?,?)";

const char kSyncedFilesJournalMode[] = "WAL";

// The "%O" of log lines: the folder's key, or a stub for none.
const StringSerializable* SyncedFilesTag(const std::shared_ptr<FolderKey>& owner) {
    // Static because the function hands out a raw pointer, which must outlive the call. The other
    // result is borrowed from owner and lasts only as long as the key does.
    static const FolderKey::LogStub kNoKey;
    if (owner) return owner.get();
    return &kNoKey;
}

SyncedFileRecord ReadRecord(SQLiteRow& row) {
    SyncedFileRecord record;
    row >> record.hash >> record.type >> record.size >> record.mtime;
    return record;
}

// Both factories end here, so a record made from an entry and one made from a disk file get the
// same key when their relative paths are equal.
SyncedFileRecord RecordOfPath(const std::string& path, const HashProvider& hashes, int32_t type,
                              int64_t size, int64_t mtime) {
    SyncedFileRecord record;
    record.hash = SyncedFileRecord::HashPath(path, hashes);
    record.type = type;
    record.size = size;
    record.mtime = mtime;
    return record;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

ByteVector SyncedFileRecord::HashPath(const std::string& relative_path,
                                      const HashProvider& hashes) {
    // For "a/b" size() is 3 and four bytes are hashed. Leaving the zero out would change every
    // digest, and rows already stored would no longer be found.
    std::unique_ptr<BaseHash> hash = hashes.CreateHash6();
    // The terminating zero byte is part of what is hashed.
    hash->Update(relative_path.c_str(), relative_path.size() + 1);
    return hash->Final();
}

SyncedFileRecord SyncedFileRecord::FromEntry(const SyncFileEntry& entry,
                                             const HashProvider& hashes) {
    return RecordOfPath(entry.GetRelativeDiskPath(), hashes, entry.GetType(), entry.GetSize(),
                        entry.GetRealMTime());
}

SyncedFileRecord SyncedFileRecord::FromFileInfo(const SyncFileInfo& info,
                                                const std::string& base_path,
                                                const HashProvider& hashes) {
    const std::string& path = info.GetPath();
    const std::string relative = base_path.empty() ? path : GetRelativePath(path, base_path);
    return RecordOfPath(relative, hashes, info.GetEntryType(), static_cast<int64_t>(info.GetSize()),
                        info.GetModificationTime());
}

// ---- database --------------------------------------------------------------------------

SyncedFilesDB::SyncedFilesDB(const std::string& db_path, std::shared_ptr<FolderKey> owner)
    : db_(db_path), owner_(std::move(owner)) {}

SyncedFilesDB::~SyncedFilesDB() {
    // Closed before the file is queued for deletion, so that this connection no longer has it
    // open.
    db_.Close();
    if (delete_on_close_) QueueDeleteDBFile(db_.GetName());
}

std::string SyncedFilesDB::GetDbName(const std::string& main_db_path) {
    return SyncDb::SiblingDbName(main_db_path, ".sf.db");
}

bool SyncedFilesDB::Open(const TransferSettings& settings) {
    if (db_.Open()) {
        db_.Exec(
            Strfmt_String("PRAGMA synchronous = %d", settings.Get<int>(TS_db_synchronous_mode)));
        const std::string mode = settings.Get<std::string>(TS_db_journal_mode);
        const char* journal = KnownJournalMode(mode);
        if (!journal) {
            LogMessage(LOG_DB, "SFDB[%O]: unknown journal mode \"%s\", using %s",
                       SyncedFilesTag(owner_), mode.c_str(), kSyncedFilesJournalMode);
            journal = kSyncedFilesJournalMode;
        }
        db_.Exec(Strfmt_String("PRAGMA journal_mode = %s", journal));
        db_.Exec(kCreateSyncedFiles);
        db_.Exec(kCreateLastSyncedFile);
        // Cleared first, so that a reopen which finds no row does not keep the record of the
        // previous open.
        last_synced_ = SyncedFileRecord();
        if (!db_.HasError()) {
            SQLiteQuery query(&db_, kSelectLast);
            if (query != SQLiteQuery::End()) last_synced_ = ReadRecord(query.Row());
        }
    }
    // Also runs when opening failed: the flag then makes Add, Find and Save refuse, and a later
    // successful Open clears it again.
    NoteState();
    ReportError();
    return !db_.HasError();
}

bool SyncedFilesDB::Add(SyncedFileRecord record) {
    // Tested before the lock, as the flag is atomic. If a save fails just after the test, the
    // record is still queued and waits in the list.
    if (Failed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(record));
    return true;
}

bool SyncedFilesDB::AddAll(const std::vector<SyncedFileRecord>& records) {
    if (Failed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert(pending_.end(), records.begin(), records.end());
    return true;
}

// The first member of the result signals failure, not a hit: an unknown digest gives {false, empty
// record}, which the caller recognises with IsEmpty().
std::pair<bool, SyncedFileRecord> SyncedFilesDB::Find(const ByteVector& hash, bool search_pending) {
    if (Failed()) return {true, SyncedFileRecord()};
    if (search_pending) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const SyncedFileRecord& record : pending_)
            if (record.hash == hash) return {false, record};
        return {false, SyncedFileRecord()};
    }
    SyncedFileRecord found;
    {
        // The inner block destroys the statement before the error state is read, so no open cursor
        // outlives the lookup.
        SQLiteStatement select(&db_, "SELECT * from synced_files WHERE hash = ?");
        select.Bind(hash);
        SQLiteRow row = select.Step();
        if (row.HasRow()) found = ReadRecord(row);
    }
    NoteState();
    if (db_.HasError()) {
        ReportError();
        return {true, SyncedFileRecord()};
    }
    return {false, found};
}

bool SyncedFilesDB::Save() {
    if (Failed()) return false;
    std::vector<SyncedFileRecord> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaving here keeps the stored last record as it is, and guarantees that batch.back()
        // below has an element.
        if (pending_.empty()) return true;
        // The swap keeps the lock short: other threads go on queuing into the emptied list while
        // the batch is written.
        batch.swap(pending_);
    }
    {
        SQLiteStatement insert(&db_, kInsertSynced);
        // Queue order matters, since a later row replaces an earlier one with the same key: sizes
        // 10 and then 20 for one path leave 20 stored.
        for (const SyncedFileRecord& record : batch) {
            if (db_.HasError()) break;
            const int64_t type = record.type;
            insert.Bind(record.hash).Bind(type).Bind(record.size).Bind(record.mtime);
            insert.Execute();
        }
    }
    if (db_.HasError()) {
        PutBack(batch);
    } else {
        // The table keeps one row, the newest record; clearing it whole also
        // mends a table that came to hold more, whose keys would otherwise
        // refuse the insert below at every save.
        SQLiteStatement(&db_, "DELETE FROM last_synced_file").Execute();
        const SyncedFileRecord& newest = batch.back();
        SQLiteStatement insertLast(
            &db_, "INSERT INTO last_synced_file(hash, type, size, mtime) VALUES(?,?,?,?)");
        insertLast.Bind(newest.hash).Bind(newest.type).Bind(newest.size).Bind(newest.mtime);
        insertLast.Execute();
        saved_count_ += batch.size();
        DebugLog(LOG_DB, "SFDB[%O]: saved %z records", SyncedFilesTag(owner_),
                 static_cast<uint64_t>(batch.size()));
        // Inside the owner's transaction nothing is on disk before its
        // COMMIT: the batch waits for FinishSave.
        if (db_.IsOpen() && !sqlite3_get_autocommit(db_.GetHandle())) {
            // sqlite3_get_autocommit returns 0 between BEGIN and COMMIT. With autocommit on, each
            // statement was committed by itself and there is nothing to hold. Several saves in one
            // transaction append here in order.
            unconfirmed_.insert(unconfirmed_.end(), batch.begin(), batch.end());
            unconfirmed_count_ += batch.size();
        }
    }
    NoteState();
    ReportError();
    return !db_.HasError();
}

void SyncedFilesDB::PutBack(std::vector<SyncedFileRecord>& batch) {
    // Nothing of the batch is known to have reached the file: all of it goes
    // again with the next save, ahead of the records added meanwhile, which
    // are newer and must be written last.
    std::lock_guard<std::mutex> lock(mutex_);
    // With A, B in the batch and C queued meanwhile, the list becomes A, B, C.
    pending_.insert(pending_.begin(), batch.begin(), batch.end());
    batch.clear();
}

void SyncedFilesDB::FinishSave(bool committed) {
    if (!committed) {
        // Takes back what Save counted too early: 5 confirmed and 3 unconfirmed records make 8,
        // and a rollback returns to 5. The min keeps the unsigned counter from wrapping below
        // zero.
        saved_count_ -= std::min<uint64_t>(saved_count_, unconfirmed_count_);
        PutBack(unconfirmed_);
    }
    unconfirmed_.clear();
    unconfirmed_count_ = 0;
}

uint64_t SyncedFilesDB::GetMemoryUsage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return 0;
    // An estimate that applies the first record's digest length to all: 2 records with a 20-byte
    // digest count as 2 * (20 + 56) = 152.
    return pending_.size() * (pending_.front().hash.size() + 56);
}

bool SyncedFilesDB::IsEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The saved count is needed because last_synced_ keeps its value from open and does not show
    // later saves.
    return last_synced_.IsEmpty() && pending_.empty() && saved_count_ == 0;
}

void SyncedFilesDB::ReportError() {
    ErSetError(4, db_.HasError() ? SE_FS_DATABASE_ERROR : SE_NO_ERROR, false, std::string());
}

void SyncedFilesDB::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    // The qualified call reaches the base version; an unqualified one would call this override
    // again without end.
    ErrorReporter<4>::SetErrorHandler(std::move(handler));
    ErSetError(4, db_.HasError() ? SE_FS_DATABASE_ERROR : SE_NO_ERROR, true, std::string());
}
