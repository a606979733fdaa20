// What the entry jobs and their queue need of a folder's files controller.
//
// The files controller owns an EntryJobQueue and answers these questions for
// it and for the jobs it runs; the jobs hold the controller by shared
// reference from Attach on, so a controller lives as long as any job that was
// set up for it. Tests and benchmarks supply a small controller of their own.
//
// Threads: the tree questions, ResolvePathName and MarkChanged only on the
// controller thread (the core message thread, under the core lock); the
// others from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/util/files/path_vector.h"

class DiskIO;
class EntryJobQueue;
class FilesControllerJob;
class FolderKey;
class FolderRoot;
struct ScanRequest;
class JobActivityMonitor;
class StringSerializable;
class SyncFileEntry;
class SyncFileInfo;
class TransferSettings;
class WorkerPool;

// Where a controller's jobs run and complete. The pools are held weakly: they
// belong to the core, and a job that finds one gone at shutdown completes
// with its lost-pool mark instead.
struct EntryJobServices {
    std::weak_ptr<DiskIO> disk_io;
    std::weak_ptr<WorkerPool> worker_pool;
    // The controller thread's completion queue with DiskIO; jobs that run on
    // a disk thread complete there. Jobs on the worker pool complete on the
    // pool's default queue, which the same thread drains.
    int32_t disk_completion_queue = -1;
};

// The peer that sent an entry, as far as applying the entry needs it.
class EntryOrigin {
public:
    virtual ~EntryOrigin() = default;
    // The peer holds the folder in its encrypted form.
    virtual bool IsEncrypted() const = 0;
};

class EntryJobController : public std::enable_shared_from_this<EntryJobController> {
public:
    virtual ~EntryJobController() = default;

    // ---- the queue and where its jobs run ----
    virtual EntryJobQueue& GetJobQueue() = 0;
    // The object of "FC[%O]: " lines: the folder key.
    virtual const StringSerializable& GetLogKey() const = 0;
    virtual bool IsControllerThread() const = 0;
    // Runs the call later on the controller thread; false when it was dropped
    // (the thread has stopped).
    virtual bool PostToControllerThread(std::function<void()> call) = 0;
    // True once the controller is about to shut down: no job is set up any more.
    virtual bool IsShuttingDown() const = 0;
    virtual std::shared_ptr<EntryJobServices> GetServices() const = 0;
    // Null when the activity of the folder's jobs is not followed.
    virtual std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const = 0;
    // The DiskIO drive of the folder.
    virtual int64_t GetFolderDriveId() const = 0;
    // The setting disk_worker_pool_size; the queue runs ten jobs per worker.
    virtual int32_t GetDiskWorkerPoolSize() const = 0;

    // ---- the tree ----
    virtual SyncFileEntry* FindEntryByPathVector(const PathVector& components) const = 0;
    // The entry whose spelling on disk is the path.
    virtual SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const = 0;
    // A folder-relative path text split with the folder's separator.
    virtual PathVector ParseLocalPath(const std::string& text) const = 0;
    // The key entries are signed with; IsNewerThan takes it.
    virtual const FolderKey* GetFolderKey() const = 0;

    // ---- counts the controller keeps of its live jobs ----
    virtual void OnFileEntryJobCountChanged(int delta) = 0;
    virtual void OnIndexingJobCountChanged(int delta) = 0;

    // ---- conflict names ----
    // The name the entry should have on disk: its canonical name when free,
    // else a conflict name. *fs_error gets the entry's fs error type (128:
    // the path is too long for the file system).
    virtual std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) = 0;
    // One more changed entry to save.
    virtual void MarkChanged() = 0;
    // The folder's root held open; null when it cannot be reached. Every
    // change on disk goes through it, so that no path leaves the folder or
    // follows a link.
    virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;

    // ---- adding files and folders from outside the folder (transfer jobs) ----
    // The folder's own settings layer.
    virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
    // The files limit of an iterative transfer; 0 when none applies.
    virtual uint32_t GetTransferFilesLimit() const = 0;
    // A files limit is set, the tree holds that many entries and the transfer
    // does not run continuously.
    virtual bool IsFilesLimitReached() const = 0;
    // Keeps a job aside until the transfer's next iteration queues it again.
    virtual void PostponeJob(std::unique_ptr<FilesControllerJob> job) = 0;
    // The SyncFileInfo flags for reading paths of the kind.
    virtual uint32_t GetPathFixFlags(int32_t kind) const = 0;
    // A path below the folder (or below the root of an add) the ignore list names.
    virtual bool IsPathIgnored(const std::string& path) const = 0;
    // ACLs are synced: every listed child is read on its own.
    virtual bool IsAclSyncActive() const = 0;
    // False: a scanned item is passed over (a link while links are ignored, a
    // file outside the scanner's age window).
    virtual bool AcceptScannedPath(const SyncFileInfo& info) const = 0;
    // True: an earlier run of the transfer recorded the item as synced.
    virtual bool ResumeSyncedFilesQuery(const SyncFileInfo& info) = 0;
    // Records a fully added folder in the transfer's synced-files records.
    virtual void MarkSynced(SyncFileEntry& folder) = 0;
    // The entry against what the disk shows: true when it changed on disk.
    virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    // Tells the folder's owner that an operation on the path failed.
    virtual void ReportOperationFailed(const std::string& path, int32_t code,
                                       const std::string& text) = 0;

    // ---- named streams found by a folder scan ----
    // 0 while the folder can be worked on; else its error.
    virtual int32_t GetFolderError(bool ignore_databases) const = 0;
    // Applies the stream white list and handles each named stream of the file.
    virtual void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                const ScanRequest& request) = 0;
};
