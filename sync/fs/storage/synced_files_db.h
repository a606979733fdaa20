// A folder's record of the disk files it has already indexed or synchronised:
// one small record per file (a digest of its path, its type, size and
// modification time) in its own SQLite file next to the folder database
// ("<stem>.sf.db"). The files controller asks it whether a file found on
// disk was seen before; the last record of the latest save tells the first
// scan after a restart where the earlier index ended.
//
// New records wait in memory and are written in one batch with the folder's
// save, which the owner runs inside a transaction on GetConnection(). A
// record written again for the same path replaces the stored one, so the
// size and time a lookup answers are always the latest.
//
// Database failures latch on the connection: Add, AddAll and Save then
// refuse, Find answers failed, nothing pending is dropped, and the folder
// error of scope 4 shows "Database error." (SYNC_ERROR 110) until the
// database is reopened.
//
// Threads: Add, AddAll and Find with pending records may come from the
// controller's scan and from jobs on worker threads while a save runs; the
// pending list has its own mutex, held only to take or give back the list.
// The connection is used by one thread at a time (open, save and database
// lookups), which the owner guarantees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/folder_status/error_reporter.h"
#include "sync/util/byte_vector.h"

class FolderKey;
class HashProvider;
class SyncFileEntry;
class SyncFileInfo;
class TransferSettings;

struct SyncedFileRecord {
    // The digest (path hash of the folder's key) of the path relative to the
    // folder root, taken with its terminating zero byte. Empty: no record.
    ByteVector hash;
    int32_t type = 0;
    int64_t size = 0;
    // In the unit entries use.
    int64_t mtime = 0;

    bool IsEmpty() const { return hash.empty(); }

    // The entry's relative disk path, type, size and real modification time.
    static SyncedFileRecord FromEntry(const SyncFileEntry& entry, const HashProvider& hashes);
    // The file's path below base_path (the whole path when base_path is empty),
    // its type, size and modification time.
    static SyncedFileRecord FromFileInfo(const SyncFileInfo& info, const std::string& base_path,
                                         const HashProvider& hashes);
    // The digest of a relative path as records key it.
    static ByteVector HashPath(const std::string& relative_path, const HashProvider& hashes);
};

class SyncedFilesDB : public ErrorReporter<4> {
public:
    // Nothing is opened yet. The owner tag names the folder in log lines.
    SyncedFilesDB(const std::string& db_path, std::shared_ptr<FolderKey> owner);
    // Closes the connection; pending records are dropped. With delete on
    // close set, the file goes too.
    ~SyncedFilesDB() override;
    SyncedFilesDB(const SyncedFilesDB&) = delete;
    SyncedFilesDB& operator=(const SyncedFilesDB&) = delete;

    // The folder database's path without a final ".db", then ".sf.db".
    static std::string GetDbName(const std::string& main_db_path);

    // Opens (creating the file and tables when needed) with the folder's
    // synchronous and journal modes, and reads the last synced record. The
    // state is reported to the error handler.
    bool Open(const TransferSettings& settings);
    bool IsOpen() const { return db_.IsOpen(); }
    void Close() { db_.Close(); }

    // Queue records for the next save; refused (false) while the connection
    // holds a failure.
    bool Add(SyncedFileRecord record);
    bool AddAll(const std::vector<SyncedFileRecord>& records);

    // The record of a path digest: the oldest pending one when search_pending
    // is set, else the stored one (empty when there is none). first: the
    // lookup failed (the connection holds a failure).
    std::pair<bool, SyncedFileRecord> Find(const ByteVector& hash, bool search_pending);

    // Writes every pending record and makes the newest of them the last
    // synced record on disk. A failure puts the whole batch back behind the
    // records added meanwhile and leaves the stored last record unchanged.
    // True when the connection holds no failure afterwards.
    bool Save();

    // After the owner's transaction around Save ended: a batch that did not
    // reach the file is pending again (ahead of newer records), a committed
    // one is dropped.
    void FinishSave(bool committed);

    // Bytes the pending records hold, as the owner counts them towards the
    // folder's save threshold.
    uint64_t GetMemoryUsage() const;
    // Nothing was stored at open, nothing is pending and nothing was saved.
    bool IsEmpty() const;
    // The record read at open; later saves do not change it.
    const SyncedFileRecord& GetLastSyncedRecord() const { return last_synced_; }
    uint64_t GetSavedCount() const { return saved_count_; }
    int32_t GetLastError() const { return db_.GetLastResult(); }

    // 110 to the handler while the connection holds a failure, else 0; only
    // a change goes out.
    void ReportError();
    // Stores the handler and reports the current state to it at once.
    void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) override;
    // The file calls of the connection from its next open on.
    void SetEnv(Env& env) { db_.SetEnv(env); }

    // The folder is removed together with this record: its file goes with it.
    void SetDeleteOnClose(bool on) { delete_on_close_ = on; }
    // For the owner's transaction around Save.
    SQLiteDB* GetConnection() { return &db_; }

private:
    bool Failed() const { return failed_.load(std::memory_order_acquire); }
    // Mirrors the connection's latch for the threads that only queue records.
    void NoteState() { failed_.store(db_.HasError(), std::memory_order_release); }

    void PutBack(std::vector<SyncedFileRecord>& batch);

    SQLiteDB db_;
    std::shared_ptr<FolderKey> owner_;
    // Written inside the owner's transaction, not yet known to be committed;
    // the saving thread's own.
    std::vector<SyncedFileRecord> unconfirmed_;
    uint64_t unconfirmed_count_ = 0;

    mutable std::mutex mutex_;
    std::vector<SyncedFileRecord> pending_;

    SyncedFileRecord last_synced_;
    uint64_t saved_count_ = 0;
    bool delete_on_close_ = false;
    std::atomic<bool> failed_{false};
};
