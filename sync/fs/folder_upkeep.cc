/*
 * Runs the folder's recurring maintenance: checking its marker, retrying entries with disk errors,
 * dropping redundant nodes of the local files tree, and scanning the trash. StartTasks creates the
 * timers; a run usually builds a job, hands it to the host and arms its timer again. StopTasks
 * destroys the timers, after which the scheduling methods do nothing. A job attached to its timer
 * holds the next run back while it lives. The trash scan has no timer here: a flag allows one at a
 * time, and its results come back through a completion callback.
 */
#include "sync/fs/folder_upkeep.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/jobs/cleanup_jobs.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/periodic_check_jobs.h"
#include "sync/fs/jobs/scan_trash_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/posix/thrsync_posix.h"

namespace {

// The node's path from the tree root.
PathVector NodePath(const SyncNode* node) {
    // Names are gathered from the node upwards and then reversed: for "a/b" the loop collects b,
    // a. The root has no parent and adds no name, so the root or null gives an empty path.
    std::vector<std::string> names;
    for (; node && node->GetParent(); node = node->GetParent()) names.emplace_back(node->GetName());
    std::reverse(names.begin(), names.end());
    return PathVector(names, '/');
}

template <class Visit>
void ForEachNode(SyncNode* root, const Visit& visit) {
    // Walks with its own stack and leaves the root out. A parent is visited before its children
    // and the last child first: with A and B below the root and C below A, the order is B, A, C.
    // The stack holds plain node pointers, so `visit` must not remove nodes; both callers collect
    // first and act afterwards.
    if (!root) return;
    std::vector<SyncNode*> pending{root};
    while (!pending.empty()) {
        SyncNode* node = pending.back();
        pending.pop_back();
        for (uint32_t i = 0; i < node->GetChildCount(); ++i) pending.push_back(node->GetChild(i));
        if (node != root) visit(node);
    }
}

}  // namespace

FolderUpkeep::FolderUpkeep(std::unique_ptr<Host> host) : host_(std::move(host)) {}

FolderUpkeep::~FolderUpkeep() = default;

// ---------------------------------------------------------------------------
// The periodic tasks

void FolderUpkeep::StartTasks(ZuveZoruzedOruruv& thread,
                              std::shared_ptr<TransferSettings> settings) {
    // The setting is read each time the interval is asked for, so a changed value takes effect
    // without new tasks. The inner function shares ownership of the settings and keeps them alive.
    auto interval = [settings](TransferSettingId id) {
        return [settings, id] { return settings->Get<int>(id); };
    };
    check_mutex_ = std::make_unique<ScheduledJob>(
        thread, interval(TS_mutex_file_check_interval), [this] { RunCheckMutex(); }, "CheckMutex");
    recheck_locked_files_ = std::make_unique<ScheduledJob>(
        thread, interval(TS_recheck_locked_files_interval), [this] { RunRecheckLockedFiles(); },
        "RecheckLockedFiles");
    fix_fs_errors_ = std::make_unique<ScheduledJob>(
        thread, interval(TS_sync_fix_fs_errors_interval), [this] { RunFixFSErrors(); },
        "FixFSErrors");
    cleanup_local_files_ = std::make_unique<ScheduledTask>(
        thread, interval(TS_cleanup_local_files_interval),
        new ScheduledTaskCallback<FolderUpkeep, &FolderUpkeep::CleanupLocalFiles>(this),
        "CleanupLocalFiles");
    // The other three are armed once the start job completed: before, they
    // would look at a tree not yet read.
    cleanup_local_files_->Schedule("init");
}

void FolderUpkeep::StubMarkerCheck(ZuveZoruzedOruruv& thread) {
    // The check is replaced by one that does nothing, not cleared: FindTask and
    // ScheduleMarkerCheck still find a task. Before StartTasks or after StopTasks there is nothing
    // to replace.
    if (!check_mutex_) return;
    check_mutex_ = std::make_unique<ScheduledJob>(
        thread, [] { return -1; }, [] {}, "CheckMutexStub");
}

void FolderUpkeep::StopTasks() {
    fix_fs_errors_.reset();
    check_mutex_.reset();
    recheck_locked_files_.reset();
    cleanup_local_files_.reset();
}

ScheduledTask* FolderUpkeep::FindTask(const std::string& name) const {
    // The names are those given in StartTasks; OnMarkerChecked relies on this one. A task that is
    // not running yields null, as an unknown name does.
    if (name == "CheckMutex" && check_mutex_) return &check_mutex_->GetTask();
    if (name == "RecheckLockedFiles" && recheck_locked_files_) {
        return &recheck_locked_files_->GetTask();
    }
    if (name == "FixFSErrors" && fix_fs_errors_) return &fix_fs_errors_->GetTask();
    if (name == "CleanupLocalFiles") return cleanup_local_files_.get();
    return nullptr;
}

void FolderUpkeep::ScheduleMarkerCheck(const char* reason) {
    if (check_mutex_) check_mutex_->GetTask().Schedule(reason);
}

void FolderUpkeep::ScheduleLockedRecheck(const char* reason) {
    if (recheck_locked_files_) recheck_locked_files_->GetTask().Schedule(reason);
}

void FolderUpkeep::ScheduleFixes(const char* reason) {
    if (fix_fs_errors_) fix_fs_errors_->GetTask().Schedule(reason);
}

void FolderUpkeep::RecheckLockedFiles() {
    if (recheck_locked_files_) recheck_locked_files_->GetTask().RunNow("Recheck locked files");
}

void FolderUpkeep::RunCheckMutex() {
    auto job = std::make_unique<CheckMutexJob>(host_->GetMarker(), *this);
    // Attached before the job is handed over, because the pointer is empty after the move. This
    // method needs check_mutex_ to exist.
    job->ScheduledJob::Worker::Attach(*check_mutex_);
    host_->SetupJob(std::move(job));
    check_mutex_->GetTask().Schedule(nullptr);
}

void FolderUpkeep::OnMarkerChecked(bool was_in_error) {
    // The host holds the marker's state as it is now, while `was_in_error` is the state before the
    // check. From error to none, watching resumes and a rescan is requested; with no error before
    // or now, watching only resumes; with an error now, watching pauses.
    if (host_->GetMarkerError() == 0) {
        // Not before the folder has loaded its tree: the set-up starts
        // watching itself when it completes.
        if (host_->IsInitialized()) host_->ResumeWatching();
        // While in error every change was dropped unseen: the folder back in
        // place is looked at whole.
        if (was_in_error) host_->RequestRescan();
        return;
    }
    host_->PauseWatching();
    // After StopTasks there is no task left to arm, hence the test.
    if (ScheduledTask* task = FindTask("CheckMutex")) task->Schedule("check failed");
}

void FolderUpkeep::RunRecheckLockedFiles() {
    if (std::unique_ptr<FilesControllerJob> job = MakeRecheckLockedFilesJob()) {
        // A cast to a reference throws when the job is no ScheduledJob::Worker, so whatever
        // MakeRecheckLockedFilesJob returns has to be one.
        dynamic_cast<ScheduledJob::Worker&>(*job).Attach(*recheck_locked_files_);
        host_->SetupJob(std::move(job));
    }
    // Armed even when no job was made: an entry may become locked later, and a later run has to
    // find it.
    recheck_locked_files_->GetTask().Schedule(nullptr);
}

void FolderUpkeep::RunFixFSErrors() {
    ScheduledTask& task = fix_fs_errors_->GetTask();
    // While fixes are held back the whole run is put off, the unloading of outdated pieces
    // included.
    if (host_->AreFixesHeldBack()) {
        task.Schedule("retry later");
        return;
    }
    if (SyncFileEntryTree* tree = host_->GetTree()) {
        // Entries are collected before the first job is made, so that the walk is over before a
        // job's set-up can change the tree.
        std::vector<SyncFileEntry*> pending;
        ForEachNode(tree->GetRoot(), [&pending](SyncNode* node) {
            SyncFileEntry* entry = node->GetEntry();
            if (entry && entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
                pending.push_back(entry);
            }
        });
        for (SyncFileEntry* entry : pending) {
            // The host may make no job for an entry; that entry is skipped and the others still
            // get theirs.
            if (std::unique_ptr<FilesControllerJob> job =
                    MakeFixJob(*entry, fix_fs_errors_.get())) {
                host_->SetupJob(std::move(job));
            }
        }
    }
    host_->UnloadOutdatedPieces();
    task.Schedule(nullptr);
}

bool FolderUpkeep::CleanupLocalFiles() {
    // While the queue has work both trees are left alone, and false tells the caller that the
    // clean-up did not take place.
    if (!host_->IsQueueIdle()) return false;
    SyncFileEntryTree* local = host_->GetLocalFilesTree();
    SyncFileEntryTree* tree = host_->GetTree();
    if (local && tree) {
        std::vector<SyncNode*> cached;
        ForEachNode(local->GetRoot(), [tree, &cached](SyncNode* node) {
            // Only childless nodes that the folder tree also has are redundant. A local folder
            // that loses its last child in this run is not in `cached`; a later run can take it.
            if (node->GetChildCount() == 0 && tree->LookupNode(NodePath(node))) {
                cached.push_back(node);
            }
        });
        // Children come before their parents in `cached` only when both are
        // childless, which a parent is not: no node is removed twice.
        for (SyncNode* node : cached) {
            const PathVector path = NodePath(node);
            DebugLog(LOG_FS, "FC[%O]: Removing cached entry %s from local files tree",
                     &host_->GetLogKey(), path.ToString().c_str());
            local->RemoveNode(node);
        }
    }
    if (cleanup_local_files_) cleanup_local_files_->Schedule(nullptr);
    return true;
}

void FolderUpkeep::OnRemoteEntryApplied(const SyncFileEntry& entry) {
    SyncFileEntryTree* local = host_->GetLocalFilesTree();
    if (!local || !cleanup_local_files_) return;
    const auto* node = local->LookupNode(entry.GetPathVector());
    // The same condition as in CleanupLocalFiles: a node with children would not be removed, so no
    // run is asked for.
    if (node && node->GetChildCount() == 0) cleanup_local_files_->Schedule("got entry from remote");
}

void FolderUpkeep::GetLockedFiles(std::vector<SyncFileEntry*>* out, size_t limit) const {
    SyncFileEntryTree* tree = host_->GetTree();
    if (!tree || out == nullptr) return;
    // The limit is on the size of `out`, entries already in it included: with 3 there and a limit
    // of 5, at most 2 are added.
    for (SyncNode* node = tree->begin(); node != nullptr && out->size() < limit;
         node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        // Every kind of file system error counts here, whereas MakeRecheckLockedFilesJob looks
        // only for kLockErrors.
        if (entry != nullptr && entry->GetFSErrorType() != 0) out->push_back(entry);
    }
}

FilesControllerJob* FolderUpkeep::QueueFixJob(SyncFileEntry& entry) {
    // Made without an owner, so this job does not hold back the periodic fixes.
    std::unique_ptr<FilesControllerJob> job = MakeFixJob(entry, nullptr);
    // The host owns the job after the move; the returned pointer only refers to it and is null
    // when no job was made.
    FilesControllerJob* made = job.get();
    if (job) host_->SetupJob(std::move(job));
    return made;
}

void FolderUpkeep::SetupFixJob(SyncFileEntry& entry) {
    // Tied to the periodic task, unlike the job of QueueFixJob. After StopTasks the owner is null
    // and the job is set up unattached.
    std::unique_ptr<FilesControllerJob> job = MakeFixJob(entry, fix_fs_errors_.get());
    if (job) host_->SetupJob(std::move(job));
}

std::unique_ptr<FilesControllerJob> FolderUpkeep::MakeFixJob(SyncFileEntry& entry,
                                                             ScheduledJob* owner) {
    std::unique_ptr<FilesControllerJob> job = host_->MakeFixJob(entry);
    if (job && owner) dynamic_cast<ScheduledJob::Worker&>(*job).Attach(*owner);
    return job;
}

std::unique_ptr<FilesControllerJob> FolderUpkeep::MakeRecheckLockedFilesJob() {
    // A folder without a marked entry makes no job: it would only skip, and
    // while alive it would hold the next run back.
    SyncFileEntryTree* tree = host_->GetTree();
    if (!tree) return nullptr;
    for (SyncNode* node = tree->begin(); node; node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        // One marked entry is enough, because the job is given this object and not the entry.
        if (entry && entry->HasFSError(RecheckLockedFilesJob::kLockErrors)) {
            return std::make_unique<RecheckLockedFilesJob>(*this);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Clean-up jobs

void FolderUpkeep::QueueCleanTempFiles() {
    host_->QueueJob(host_->MakeCleanTempFilesJob());
}

bool FolderUpkeep::QueueCleanDownloadedFiles() {
    // Takes the core lock itself, which the other methods here do not.
    CoreLock lock;
    DebugLog(LOG_FS, "FC[%O]: Queue clean downloaded files job", &host_->GetLogKey());
    host_->QueueJob(std::make_unique<CleanDownloadedFilesJob>());
    return true;
}

// ---------------------------------------------------------------------------
// The trash scan

bool FolderUpkeep::StartTrashScan() {
    // The trash and the database stay alive as long as the job that uses them.
    std::shared_ptr<SyncTrashFolder> trash = host_->GetTrash();
    std::shared_ptr<DiskIO> disk_io = host_->GetDiskIO();
    const int64_t drive = host_->GetFolderDriveId();
    // A scan already running refuses a second one, and -1 stands for no drive.
    if (host_->IsStopping() || trash_scan_running_ || !trash || !disk_io || drive == -1) {
        return false;
    }
    // A job that names no completion queue may not be queued at all.
    const int32_t completion = disk_io->GetCoreCompletionQueue();
    if (completion < 0) return false;

    // The hashes of the expired items, gathered on the disk thread and handed
    // to the listener once the job is back on this thread.
    struct Removed {
        std::mutex mutex;
        std::vector<ByteVector> hashes;
    };
    // Shared by both callbacks, so the list lives until the last of them is destroyed, whichever
    // thread that is on.
    auto removed = std::make_shared<Removed>();
    const uint64_t start = GetTickCount64();
    std::shared_ptr<SyncDb> db = host_->GetDb();
    auto job = std::make_unique<ScanTrashJob>(
        host_->GetLogKey().ToTString(), trash.get(), db.get(), host_->GetPrefsFolderPath(),
        stream_data_names_,
        [removed](const ByteVector& hash) {
            std::lock_guard<std::mutex> lock(removed->mutex);
            removed->hashes.push_back(hash);
        },
        host_->WhileFolderLives([this, removed, start, trash, db] {
            std::vector<ByteVector> hashes;
            {
                std::lock_guard<std::mutex> lock(removed->mutex);
                // Swapped out under the lock, so that the listener is called without holding it.
                hashes.swap(removed->hashes);
            }
            for (const ByteVector& hash : hashes) host_->GetListener().OnFileRemoved(hash);
            OnTrashScanFinished(start);
        }));
    job->SetCompletionQueue(completion);
    trash_scan_running_ = true;
    DebugLog(LOG_FS, "FC[%O]: started trash scan for \"%s\"", &host_->GetLogKey(),
             host_->GetRootPath().c_str());
    // A job that was not queued never reports back, so the flag is cleared here; left set, it
    // would refuse every later scan.
    if (!disk_io->QueueJob(std::move(job), drive, true)) {
        trash_scan_running_ = false;
        return false;
    }
    return true;
}

void FolderUpkeep::OnTrashScanFinished(uint64_t start_tick) {
    trash_scan_running_ = false;
    // What the scans collect from now on decides the next expiry.
    stream_data_names_.clear();
    const uint64_t now = GetTickCount64();
    // The comparison keeps the unsigned subtraction from wrapping. A start of 1000 and an end of
    // 3500 give 2 whole seconds; an end before the start gives 0.
    const uint64_t seconds = now > start_tick ? (now - start_tick) / 1000 : 0;
    DebugLog(LOG_FS, "FC[%O]: finished trash scan in %ts", &host_->GetLogKey(), seconds);
}
