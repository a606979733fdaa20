// The process-wide index of file contents: "storage.db" in the storage folder
// maps the hash of a file's content to one folder (by transfer id) and path
// where a complete local copy lives, so that a download can copy the data
// from this device instead of fetching it from peers.
//
// The index follows the core's file events. Every statement runs as a job on
// the database pool of the disk I/O service, one at a time, inside a
// transaction that is always open and is committed after 1000 writes or, on
// the tick, 10 seconds after the last commit.
//
// A failure latches the connection (see sqlite.h). The writes since the last
// commit are kept in memory: the failure is reported as a folder-database
// error, and the tick reopens the file and writes them again until it works,
// which clears the report. A file SQLite calls damaged is copied aside before
// a new index replaces it; a file that cannot be opened or read is left as it
// is and tried again.
//
// A row is only a hint: a lookup uses the copy only when the folder still
// holds the file, downloaded and with the same hash; the copy is then read
// through the folder's held root, block by block, and every block goes to
// the asker with its hash, which the asker checks against its own piece
// hashes before it uses a byte of it.
//
// Threads: events, Stop and lookup completions on the core message thread
// (or under the core lock); all SQL and the members it uses on the database
// pool's one worker; block reads on a disk worker of the copy's drive. The storage is always
// held by shared references (the core's and one per queued job), so it lives
// until its last job has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/error_reporter.h"
#include "sync/fs/global_file_lookup.h"
#include "sync/util/byte_vector.h"

class CoreState;
class DiskIO;
class FolderCopySource;
struct RunContext;

// The scope of the folder databases, under which the index reports.
inline constexpr ErrorScope kFileStorageErrorScope = 4;

class GlobalFileStorage : public SyncCoreListener,
                          public GlobalFileLookup,
                          public std::enable_shared_from_this<GlobalFileStorage>,
                          public ErrorReporter<kFileStorageErrorScope> {
public:
    // A transaction holds at most this many counted writes.
    static constexpr int32_t kCommitWrites = 1000;
    // A quiet transaction is committed on the first tick this long after the
    // last commit.
    static constexpr int64_t kCommitSeconds = 10;
    // Between two attempts to reopen a failed index.
    static constexpr int64_t kRetrySeconds = 30;
    // Writes kept for a failed index beyond this are dropped (logged): the
    // index is a cache of what the folders know, never the only record.
    static constexpr size_t kMaxPendingWrites = 100000;

    // What the index needs of the core and of the folders. The core fills
    // every member; an empty member means the service is not there, and the
    // index then does without it (no listeners, no copies).
    struct Environment {
        // The index file.
        std::string path;
        // The core's seconds clock.
        std::function<int64_t()> now;
        std::function<bool(const CoreListenerEntry& entry)> add_listener;
        std::function<bool(SyncCoreListener* listener)> remove_listener;
        // The core thread's completion queue.
        std::function<int32_t()> completion_queue;
        // Settings (synchronous and journal modes) and feature switches.
        std::shared_ptr<RunContext> context;
        // Where the index's errors end up: the handler when one is given,
        // else the core's error records.
        std::weak_ptr<ErrorHandler> error_handler;
        CoreState* core_state = nullptr;

        // ---- what the index reads of a folder (core thread) ----
        // The folder's transfer id, the key of its rows; empty: nothing is
        // recorded.
        std::function<uint64_t(BaseTransfer* folder)> folder_id;
        // A transfer job, whose files are not indexed; empty: none is.
        std::function<bool(BaseTransfer* folder)> is_transfer_job;
        // The folder's own deduplication setting; empty: on.
        std::function<bool(BaseTransfer* folder)> deduplicates;
        // The folder's files controller, through which a copy is read;
        // empty: no copy is lent.
        std::function<std::shared_ptr<FolderCopySource>(BaseTransfer* folder)> files_controller;

        // ---- what a lookup asks of the folders (core thread) ----
        std::function<BaseTransfer*(uint64_t transfer_id)> find_transfer;
        // The folder's entry for a path relative to the folder, or null.
        std::function<const SyncFileEntry*(BaseTransfer* folder, const std::string& path)>
            find_entry;
        // The relative path prefix of the folder's archive ("<preferences
        // folder>/Archive/"); empty when the folder has none.
        std::function<std::string(BaseTransfer* folder)> archive_prefix;
    };

    // Opens the index and registers with the core's listeners. Called on the
    // core thread.
    GlobalFileStorage(Environment environment, std::shared_ptr<DiskIO> disk_io);
    // The final commit, then the connection closes.
    ~GlobalFileStorage() override;
    GlobalFileStorage(const GlobalFileStorage&) = delete;
    GlobalFileStorage& operator=(const GlobalFileStorage&) = delete;

    // No more events; queued jobs still run.
    void Stop();

    // ---- the index's operations (core thread) ----
    // OnFileAdded (a core event too): the hash is recorded for the folder's
    // path unless it is empty or deduplication is off for the folder.
    // OnFileRemoved (likewise): the row of the hash goes, whichever folder it
    // names; without a folder only the process-wide switch is asked.
    // A downloaded file of the folder is recorded.
    void OnEntryAdded(const SyncFileEntry* entry, BaseTransfer* folder);
    // The old entry's hash goes (when given), then the new entry is recorded.
    void OnEntryRenamed(const SyncFileEntry* old_entry, const SyncFileEntry* new_entry,
                        BaseTransfer* folder);
    // Every row of the folder goes.
    void RemoveFolder(BaseTransfer* folder);
    // Commits when due; a failed index is reopened when due.
    void Tick();
    // GlobalFileLookup: finds a local copy of the content and reads it in
    // blocks of `block_size`, each hashed by a hasher of `make_hash`. A copy
    // that ends before the callback stops comes with a last block of no
    // buffer and ENODATA.
    void LookupFile(const ByteVector& hash, uint64_t block_size, HashFactory make_hash,
                    BlockCallback done) override;

    // ---- core events ----
    void OnSecondsTick(int64_t now) override;
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    void OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileUpdated(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileEntryUpdated(BaseTransfer* transfer, const SyncFileEntry* old_entry,
                            const SyncFileEntry* new_entry) override;
    void OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                       BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileEntryChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileAdded(BaseTransfer* transfer, const std::string& path, const ByteVector& hash,
                     uint64_t size) override;
    void OnFileRemoved(BaseTransfer* transfer, const ByteVector& hash) override;

    // Runs the function on the database pool with the storage kept alive.
    // The storage must be held by a shared reference. False when there is no
    // pool to run it: the function is dropped.
    bool QueueJob(std::function<void()> work);

    const std::string& GetPath() const { return env_.path; }

private:
    class StorageJob;
    class LookupFileJob;
    class CopyReader;
    class ReadBlockJob;
    class CoreErrorHandler;

    // A write as the index received it, kept until it is committed.
    struct Write {
        enum Kind { kAdd, kRemove, kRemoveFolder } kind;
        ByteVector hash;
        int64_t folder_id = 0;
        std::string path;
    };

    // ---- database pool only ----
    // Opens the file and leaves a transaction open; false (latched) when it
    // cannot. A damaged file is copied aside and replaced by a new index.
    bool OpenIndex();
    bool TryOpen();
    void CommitIfNeeded(bool from_tick);
    void Record(Write write);
    void Apply(const Write& write);
    // Records every write that waits in outgoing_, in the order given.
    void RecordOutgoing();
    // Before the connection closes: its statements go first.
    void CloseIndex();
    // Notes a failure that just latched: reported on the core thread by the
    // job's completion, retried later.
    void NoteFailure();
    void TryReopen();
    // (folder id, path) of the hash's row; (0, "") when there is none.
    std::pair<int64_t, std::string> Find(const ByteVector& hash);

    // ---- core thread ----
    // Hands the write to the database pool. Writes that follow one another
    // go in one job: one hand-over per file indexed would cost a wake-up of
    // the pool and a completion on the core thread for every file.
    void QueueWrite(Write write);
    bool IsGateOpen(BaseTransfer* folder) const;
    bool IsTransferJob(BaseTransfer* transfer) const;
    void ReportPending();
    struct Lookup {
        ByteVector hash;
        uint64_t block_size = 0;
        HashFactory make_hash;
        BlockCallback done;
    };
    void ResolveCopy(Lookup lookup, int64_t folder_id, const std::string& path);
    // Reads the copy's next block (the reader's offset) on its drive.
    void ReadNextBlock(std::shared_ptr<CopyReader> reader);
    int64_t Now() const;

    Environment env_;
    std::shared_ptr<DiskIO> disk_io_;
    std::shared_ptr<CoreErrorHandler> core_handler_;
    bool registered_ = false;

    SQLiteDB db_;
    // Prepared once per connection, for every write of the kind.
    SQLiteStatement insert_;
    SQLiteStatement remove_;
    SQLiteStatement remove_folder_;
    int32_t counted_writes_ = 0;
    int64_t last_commit_time_ = 0;
    // Writes since the last commit, for a failed index to write again.
    std::vector<Write> pending_;
    int64_t next_retry_time_ = 0;

    // Writes handed over by the core thread that no job has taken yet; a
    // job is queued when the first one comes. A stop that drops the job
    // leaves them here, and the destructor records them.
    std::mutex outgoing_mutex_;
    std::vector<Write> outgoing_;

    // What the core thread still has to report: set on the database pool,
    // taken by job completions.
    std::mutex report_mutex_;
    bool report_due_ = false;
    SYNC_ERROR report_code_ = SE_NO_ERROR;
    std::string report_text_;
};
