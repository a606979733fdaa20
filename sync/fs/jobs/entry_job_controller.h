// What the entry jobs and their queue need of a folder's files controller.
//
// The files controller owns an EntryJobQueue and answers the queue's
// questions here: where jobs run, the controller thread, and the tree and
// key every job looks entries up in. The rest a job asks of the folder goes
// through the roles reached from here: what the folder applies
// (FolderPolicy), how its store behaves (StoreTraits), where it lives on
// disk (FolderDisk), what the jobs hand back to the tree (TreeChanges) and
// to the scanner (ScanFeedback), and what they report (JobReports). A job
// uses only the roles it needs, so a test gives it only those.
//
// The jobs hold the controller by shared reference from Attach on, so a
// controller, and the roles it answers for, live as long as any job that
// was set up for it. Tests and benchmarks supply a small controller of
// their own.
//
// Threads: the tree questions only on the controller thread (the core
// message thread, under the core lock); the others from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/util/files/env.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/net/sock_addr.h"

class DiskIO;
class EntryJobQueue;
class FSPathContext;
class FolderDisk;
class FolderKey;
class FolderPolicy;
class JobActivityMonitor;
class JobReports;
class ScanFeedback;
class StoreTraits;
class StringSerializable;
class SyncFileEntry;
class SyncFileEntryTree;
class TreeChanges;
class WorkerPool;
struct GeneralSettings;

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
    // The general settings of the folder's core; null: the process's.
    std::shared_ptr<GeneralSettings> general_settings;
    // The file calls of the folder's core (its run context's).
    Env* env = &Env::Default();
};

// The peer that sent an entry, as far as applying the entry needs it.
class EntryOrigin {
public:
    virtual ~EntryOrigin() = default;
    // The peer holds the folder in its encrypted form.
    virtual bool IsEncrypted() const = 0;
    // The device that sent the entry; unset when it is not known.
    virtual PeerID GetPeerId() const = 0;
    // Where the entries came from, for the log; the unspecified address
    // when it is not known.
    virtual SockAddr GetAddress() const = 0;
};

class EntryJobController : public std::enable_shared_from_this<EntryJobController> {
public:
    virtual ~EntryJobController() = default;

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
    virtual void OnFileEntryJobCountChanged(int delta) = 0;
    virtual void OnIndexingJobCountChanged(int delta) = 0;
    virtual SyncFileEntry* FindEntryByPathVector(const PathVector& components) const = 0;
    // The entry whose spelling on disk is the path.
    virtual SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const = 0;
    // A folder-relative path text split with the folder's separator.
    virtual PathVector ParseLocalPath(const std::string& text) const = 0;
    // The key entries are signed with; IsNewerThan takes it.
    virtual const FolderKey* GetFolderKey() const = 0;
    // The key new entries are signed with, held by the reader and hasher.
    virtual std::shared_ptr<FolderKey> GetSharedFolderKey() const = 0;
    // The folder's tree; null when none is loaded. Controller thread.
    virtual SyncFileEntryTree* GetTree() const = 0;
    // The second tree kept beside the folder tree: what is on disk of a
    // one-off transfer's destination. Null when there is none.
    virtual SyncFileEntryTree* GetLocalFilesTree() const = 0;
    // The entry of the folder that holds the context's path; null for a path
    // directly in the root and for a parent the tree does not hold.
    virtual SyncFileEntry* FindParentEntry(const FSPathContext& context) const = 0;

    // ---- the roles the jobs reach through the controller ----
    virtual FolderPolicy& Policy() = 0;
    virtual StoreTraits& Store() = 0;
    virtual FolderDisk& Disk() = 0;
    virtual TreeChanges& Changes() = 0;
    virtual ScanFeedback& Scans() = 0;
    virtual JobReports& Reports() = 0;
};
