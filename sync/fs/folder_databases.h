// A folder's two databases, the folder database and its synced-files
// record, and the saving of its changed entries: where they live and what
// they are called, making them for a new folder or finding them from the
// saved state, reading the stored entries into the tree at start (the rows
// are decoded by the folder's batches) and what that read found, the saves,
// and the availability file beside the databases, which keeps what peers had
// of the folder's files from one run to the next.
//
// The databases live in the preferences folder when the folder says so and
// has a root, else in the core's storage folder; with neither (a context of
// no core) the folder keeps no databases.
//
// Saves come in batches: an unforced request writes only once the change
// count, the pending database memory or the time since the last save
// reaches its limit, and at most one asynchronous save runs per folder. A
// save that fails keeps every entry it did not write marked, and the next
// unforced attempt waits for the save interval, so that a full disk is
// tried again now and then, not in a loop. A database that is damaged or
// unreadable at start is kept as it is (a copy aside when it is damaged):
// the folder is not marked loaded, so no save can put an empty database in
// its place.
//
// What the databases need of their folder comes through Host; the entry
// trees are handed to them.
//
// Threads: core message thread or under the core lock; the start job makes
// and reads the databases on a disk thread, and a save job's writing takes
// the core lock on its disk thread. Whether the databases are loaded is
// read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/jobs/db_load_batch.h"
#include "sync/fs/jobs/entry_job.h"

class BencodedDict;
class Env;
class ErrorHandler;
class FolderEntryTrees;
class FolderKey;
class StringSerializable;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncSerializer;
class SyncTrashFolder;
class SyncedFilesDB;
class TransferSettings;
class WorkerPool;

class FolderDatabases {
public:
    // What the databases ask of their folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        virtual const TransferSettings& GetSettings() const = 0;
        // Null before the folder has a key: the folder keeps no databases.
        virtual std::shared_ptr<FolderKey> GetKey() const = 0;
        // The folder's root; empty for a folder without one.
        virtual std::string GetRootPath() const = 0;
        // "<root>/<preferences folder>"; empty without a root.
        virtual std::string GetPrefsFolderPath() const = 0;
        // The core's storage folder and file-system layer; empty and null
        // outside a core.
        virtual std::string GetStoragePath() const = 0;
        virtual Env* GetEnv() const = 0;
        // The drive the folder's disk jobs run on.
        virtual int64_t GetFolderDriveId() const = 0;
        // Core-clock seconds.
        virtual int64_t Now() const = 0;
        // Saves are wanted: the folder finished starting and was not removed.
        virtual bool IsSaving() const = 0;
        virtual bool IsStopping() const = 0;
        // Null without a trash.
        virtual std::shared_ptr<SyncTrashFolder> GetTrash() const = 0;
        // Hands an asynchronous save of the changed entries to the folder's
        // queue, which runs it with these options.
        virtual void QueueSaveJob(const EntryJobOptions& options) = 0;
        // The pool that decodes the stored rows at start; null without one.
        virtual std::shared_ptr<WorkerPool> GetWorkerPool() const = 0;
        // What decodes one batch of stored rows and places its entries into
        // `tree` once the batch that `previous` ends is placed; entries with
        // a file-system error go to `error_entries`, the emptied buffer to
        // `shelf`.
        virtual std::function<void()> MakeLoadBatch(std::mutex& tree_lock, SyncFileEntryTree& tree,
                                                    std::vector<SyncFileEntry*>& error_entries,
                                                    DbLoadBatch::Records records,
                                                    std::shared_future<void> previous,
                                                    DbLoadBatch::Shelf* shelf) = 0;
    };

    // `in_prefs_folder`: new databases go to the preferences folder. The
    // trees outlive the databases.
    FolderDatabases(std::unique_ptr<Host> host, FolderEntryTrees& trees, bool in_prefs_folder);
    ~FolderDatabases();
    FolderDatabases(const FolderDatabases&) = delete;
    FolderDatabases& operator=(const FolderDatabases&) = delete;

    // ---- where the databases live ----
    // Where the databases live; empty when the folder keeps none.
    std::string GetFolder() const;
    bool IsInPrefsFolder() const { return in_prefs_folder_; }
    // The database pool (-2) unless the databases live in the preferences
    // folder; then the folder's drive.
    int64_t GetSaveDriveId() const;
    // Where the database jobs go: the save drive, set up at once.
    EntryJobOptions GetJobOptions() const;
    // "<share id in hex>.availability" beside the databases; empty when
    // there is no key or no folder for them.
    std::string GetAvailabilityPath() const;
    // Writes "db_name", "db_sf_name" and "db_locate_in_prefs_folder".
    void SaveState(SyncSerializer* out) const;

    // ---- making, finding and reading the databases ----
    // New databases: "<share id>.<event number>.db" and its ".sf.db"; made
    // again under the same name when the folder database exists.
    void InitDB(std::weak_ptr<ErrorHandler> handler);
    // The databases the saved state names.
    void LoadDB(const BencodedDict& state, std::weak_ptr<ErrorHandler> handler);
    // Reads the folder database into `tree` on the calling (worker) thread;
    // entries loaded with a file-system error are appended to
    // `error_entries` in database order. False when the database is in
    // error (kept aside, reported, never replaced) or the read was aborted.
    bool ReadDB(SyncFileEntryTree& tree, std::vector<SyncFileEntry*>& error_entries);
    // A new iteration's folder database: the old one is deleted, a new one
    // made and opened; the synced-files record stays.
    void RenewFolderDb(std::weak_ptr<ErrorHandler> handler);
    // The folder was removed: the folder database (and the synced-files
    // record when asked) is deleted when closed.
    void DeleteOnClose(bool synced_files_too);
    void Close();

    // ---- saving ----
    // An entry changed: counted, and saved when a limit says so.
    void MarkChanged();
    // Writes the entries changed since the last save when a limit says so
    // (the change count, the pending database memory or the interval), or
    // now with `force`; `async` hands the writing to a save job. Nothing
    // before the databases are loaded or once nothing is to be saved.
    void SaveFiles(bool force, bool async);
    // The writing of one save, under the core lock: the changed entries,
    // then the metadata and the trash records, then the synced-files
    // records. A database that failed is reopened first. Answers the changed
    // entries left unwritten; a failure keeps them marked, logs its reason
    // and is reported as the folder's database error.
    uint32_t WriteChangedFiles();
    // A save job ended (`written`: every transaction committed) with
    // `records_left` changed entries unwritten.
    void OnSaveJobFinished(bool written, uint32_t records_left);
    // A save job went without running: its entries count as changed again.
    void OnSaveJobDropped(uint32_t records_left);
    // A save did not reach the databases: logged with the system's reason,
    // and unforced saves wait for the save interval before trying again.
    void OnSaveFailed(uint32_t kept_entries);

    // ---- questions ----
    const std::shared_ptr<SyncDb>& GetDb() const { return db_; }
    const std::shared_ptr<SyncedFilesDB>& GetSyncedDb() const { return synced_db_; }
    // Either database holds an error the folder reports.
    bool HasError() const;
    // Both databases report their state again.
    void ReportErrors();
    uint32_t GetChangeCount() const { return change_count_; }
    bool IsSaveRunning() const { return save_running_; }
    bool IsLoaded() const { return loaded_; }
    // The synced-files record was made by this start.
    bool IsNew() const { return new_db_; }
    // The row counts of the batches the last ReadDB handed over, in order.
    const std::vector<size_t>& GetLoadBatchSizes() const { return load_batch_sizes_; }
    // The transfer's synced-files query met the last file of the earlier
    // run, or there was no earlier run: nothing more is looked up.
    bool IsSyncedQueryStopped() const { return synced_query_stopped_; }
    void StopSyncedQuery() { synced_query_stopped_ = true; }

    // ---- what the read at start found ----
    // Told by the batches, in database order, under the tree lock.
    void NotePendingDiskOperation() { loaded_pending_disk_op_ = true; }
    void NoteOwnEntryTime(int64_t otime) {
        if (otime > latest_own_otime_) latest_own_otime_ = otime;
    }
    // An entry was stored with a disk operation left pending.
    bool LoadedPendingDiskOperation() const { return loaded_pending_disk_op_; }
    // Latest otime of this device's own entries at load.
    int64_t GetLatestOwnOTime() const { return latest_own_otime_; }

    // ---- the availability file ----
    // Writes the records beside the databases (the folder's destruction).
    void SaveAvailability() const;
    // Reads the file into the records and deletes it; one that is missing,
    // short, of another kind or damaged is logged and kept.
    void LoadAvailability();

    // Databases a test made and opened itself.
    void SetForTest(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncedFilesDB> synced);
    void SetLoadedForTest(bool loaded) { loaded_ = loaded; }

private:
    // Makes the folder database object at `path` for the folder's key.
    std::shared_ptr<SyncDb> MakeDb(const std::string& path,
                                   const std::weak_ptr<ErrorHandler>& handler) const;
    std::shared_ptr<SyncedFilesDB> MakeSyncedDb(const std::string& path,
                                                const std::weak_ptr<ErrorHandler>& handler) const;
    // Rows read from the open folder database, handed to the decoding
    // batches, then the trash records; `end_started` is when the rows were
    // all read. False when the read was aborted.
    bool ReadRows(SyncFileEntryTree& tree, std::vector<SyncFileEntry*>& error_entries,
                  std::chrono::steady_clock::time_point* end_started);

    std::unique_ptr<Host> host_;
    FolderEntryTrees& trees_;
    std::shared_ptr<SyncDb> db_;
    std::shared_ptr<SyncedFilesDB> synced_db_;
    bool in_prefs_folder_ = false;
    uint32_t change_count_ = 0;
    // Core-clock seconds of the last save (or failed save); 0 until the
    // first request, which starts the interval.
    int64_t last_save_time_ = 0;
    // A save failed: unforced saves wait for the save interval, so that a
    // full disk is not retried in a loop.
    bool save_failed_ = false;
    bool save_running_ = false;
    // Set by the start job on a disk thread, read by saves.
    std::atomic<bool> loaded_{false};
    bool new_db_ = false;
    bool synced_query_stopped_ = false;
    std::vector<size_t> load_batch_sizes_;
    bool loaded_pending_disk_op_ = false;
    int64_t latest_own_otime_ = 0;
};
