// Outdated jobs. A job made for an entry must not run once the tree has
// moved on: without an entry it was made for a path the tree did not hold, so
// an entry there now makes it outdated; an entry that was replaced or removed
// makes it outdated too. A strict job was made from a path as it was spelled
// on disk, so it is also outdated when an ancestor of its entry now has
// another name on disk than the one in the job's path: the whole name is
// compared, since a folder renamed to a name of the same length (a change of
// letter case) moves the job's path just as much.
#include "sync/fs/jobs/entry_job.h"

#include <cstring>
#include <exception>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_worker.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/logging/pnlog.h"

const char* JobPhaseToString(int32_t phase) {
    switch (phase) {
        case kJobSkip:
            return "SKIP";
        case kJobPerform:
            return "PERFORM";
        case kJobPerformDisk:
            return "PERFORM_DISK";
        case kJobComplete:
            return "COMPLETE";
        default:
            return "UNKNOWN";
    }
}

// ---------------------------------------------------------------------------
// FilesControllerJob

FilesControllerJob::~FilesControllerJob() {
    // A job that was not given a controller has no place to free. The derived parts are already
    // destroyed here, so the queue can rely only on the fields of this base class.
    if (controller_) controller_->GetJobQueue().UnregisterJob(this);
}

// Answers true when the job is finished on this thread, false when the step gave it away. A
// missing controller or a throw also gives true, so the job moves on with its error set: a Perform
// that throws "disk full" leaves "Perform threw: disk full".
template <class Step>
bool FilesControllerJob::RunStep(const char* what, Step step) {
    if (!controller_) {
        SetError(std::string(what).append(" without a controller"));
        return true;
    }
    try {
        return step(*controller_);
    } catch (const std::exception& e) {
        SetError(std::string(what).append(" threw: ").append(e.what()));
    } catch (...) {
        SetError(std::string(what).append(" threw an unknown exception"));
    }
    LogMessage(LOG_FS, "FC[%O]: Entry job \"%s\" for path \"%s\": %s", &controller_->GetLogKey(),
               GetName().c_str(), GetPathText().c_str(), error_.c_str());
    return true;
}

bool FilesControllerJob::Run() {
    // A step that hands the job to another pool may see it destroyed there
    // before it returns: nothing of the job is touched after a false answer.
    return RunStep("Perform", [this](EntryJobController& c) { return Perform(c); });
}

bool FilesControllerJob::FinishAsync() {
    return RunStep("FinishAsync", [this](EntryJobController& c) { return FinishAsync(c); });
}

void FilesControllerJob::Complete() {
    if (controller_) Complete(*controller_);
}

bool FilesControllerJob::FinishAsync(EntryJobController&) {
    return true;
}

void FilesControllerJob::OnOutdated(EntryJobController&) {}

// The base class accepts any controller; the check for outdated jobs is added by BaseEntryJob.
bool FilesControllerJob::Attach(std::shared_ptr<EntryJobController> controller) {
    controller_ = std::move(controller);
    return true;
}

// ---------------------------------------------------------------------------
// BaseEntryJob

BaseEntryJob::BaseEntryJob() = default;

// Finding no entry is remembered as a null reference, which Attach later reads as "the path was
// free when the job was made". The job stays strict, as the member's default says.
BaseEntryJob::BaseEntryJob(EntryJobController& controller, const std::string& path)
    : path_(controller.ParseLocalPath(path)) {
    entry_.Reset(controller.FindEntryByPathVector(path_));
}

BaseEntryJob::BaseEntryJob(const SyncFileEntry& entry) : strict_(false) {
    SetEntry(entry);
}

BaseEntryJob::BaseEntryJob(const std::string& path, const SyncFileEntryRef& entry)
    : path_(path, '/'), strict_(false), entry_(entry) {}

BaseEntryJob::BaseEntryJob(const PathEntryRecord& record) : path_(record.path) {
    entry_.Reset(record.entry);
}

// The base is built afresh, so the copy has no controller, no error and no place in the job tree;
// sharing the place would have two destructors unregister it. The copy is valid even if the other
// job is not.
BaseEntryJob::BaseEntryJob(const BaseEntryJob& other)
    : FilesControllerJob(),
      path_(other.path_),
      lock_path_(other.lock_path_ ? std::make_unique<PathVector>(*other.lock_path_) : nullptr),
      strict_(other.strict_),
      valid_(true),
      entry_(other.entry_) {}

std::string BaseEntryJob::GetDescription() const {
    SyncFileEntry* entry = entry_.Get();
    return entry ? entry->GetFullPath() : std::string();
}

// Only an entry with a tree node is referenced. For one outside the tree just the path is kept,
// and the null reference makes the job outdated if an entry is found at that path on Attach.
void BaseEntryJob::SetEntry(const SyncFileEntry& entry) {
    path_ = entry.GetPathVector();
    entry_.Reset(entry.GetNode() ? const_cast<SyncFileEntry*>(&entry) : nullptr);
}

// Changes only where the job is registered; GetPath and the check for outdated jobs go on using
// the job's own path.
void BaseEntryJob::SetPath(const PathVector& lock_path) {
    lock_path_ = std::make_unique<PathVector>(lock_path);
}

// With no path of its own the job asks its entry for the current one. If that entry is gone too,
// the result is empty, which as a lock path means the whole folder.
PathVector BaseEntryJob::GetPath() const {
    if (path_.empty() && !entry_.IsNull()) {
        if (SyncFileEntry* entry = entry_.Get()) return entry->GetPathVector();
    }
    return path_;
}

PathVector BaseEntryJob::GetLockPath() const {
    if (lock_path_) return *lock_path_;
    return GetPath();
}

// The controller is stored even for an outdated job, since OnOutdated receives it and the
// destructor needs it to unregister. The reference is cleared before OnOutdated, so the handler
// does not find the stale entry there.
bool BaseEntryJob::Attach(std::shared_ptr<EntryJobController> controller) {
    FilesControllerJob::Attach(std::move(controller));
    EntryJobController& attached = *GetController();
    if (!IsEntryOutdated(attached, entry_, path_, strict_)) return true;
    entry_.Reset(nullptr);
    OnOutdated(attached);
    return false;
}

bool IsEntryOutdated(const EntryJobController& controller, const SyncFileEntryRef& entry,
                     const PathVector& path, bool strict) {
    // A job without a path is not tied to an entry, so no tree change makes it outdated. This
    // return also keeps size() - 1 below from wrapping.
    if (path.empty()) return false;
    if (entry.IsNull()) {
        return (strict ? controller.FindEntryByDiskPath(path)
                       : controller.FindEntryByPathVector(path)) != nullptr;
    }
    const SyncFileEntry* live = entry.Get();
    // The reference was set once but its entry no longer exists, unlike the null reference above,
    // which stands for no entry from the start.
    if (!live) return true;
    if (!strict || live->HasAbsolutePath()) return false;
    const SyncFileEntry* ancestor = live->GetParent();
    // For the path a/B/c.txt, i = 2 compares the parent with "B" and i = 1 the grandparent with
    // "a". A parent now named "b" on disk makes the job outdated. The entry's own name is not
    // compared, and the walk ends with whichever runs out first, ancestors or path.
    for (size_t i = path.size() - 1; ancestor && i > 0; --i) {
        if (ancestor->GetNameOnDisk() != path[i - 1]) return true;
        ancestor = ancestor->GetParent();
    }
    return false;
}

// ---------------------------------------------------------------------------
// BaseEntryMessage

int32_t BaseEntryMessage::Setup(EntryJobController& controller) {
    Process(controller);
    return kJobSkip;
}

// ---------------------------------------------------------------------------
// BaseFileEntryJob

BaseFileEntryJob::BaseFileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                                   std::shared_ptr<EntryOrigin> origin)
    : BaseFileEntryJob(controller, entry,
                       entry.GetNode() ? nullptr : std::make_unique<SyncFileEntry>(entry),
                       std::move(origin)) {}

// `*entry` and `std::move(entry)` can stand in one call because the target takes the pointer by
// rvalue reference: nothing is moved until its body runs. Taking it by value could empty `entry`
// before it is dereferenced. `entry` must not be null.
BaseFileEntryJob::BaseFileEntryJob(EntryJobController& controller,
                                   std::unique_ptr<SyncFileEntry> entry,
                                   std::shared_ptr<EntryOrigin> origin)
    : BaseFileEntryJob(controller, *entry, std::move(entry), std::move(origin)) {}

BaseFileEntryJob::BaseFileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                                   std::unique_ptr<SyncFileEntry>&& carried,
                                   std::shared_ptr<EntryOrigin> origin)
    : BaseEntryJob(entry), origin_(std::move(origin)) {
    if (!carried) {
        local_ = const_cast<SyncFileEntry*>(&entry);
    } else {
        // An entry of the tree is never owned by a job.
        HARD_ASSERT(!carried->GetNode());
        // A carried entry has no node, so the base class left the reference null. If the tree
        // holds an entry at the path, the job must refer to it, or Attach would take that entry
        // for a new arrival and turn the job away.
        local_ = controller.FindEntryByPathVector(path_);
        if (local_) SetEntry(*local_);
        carried_ = std::move(carried);
    }
    controller.OnFileEntryJobCountChanged(1);
    // Held apart from the attached controller, which is set later: the job is counted from
    // construction, and the destructor must lower the count on this same controller.
    counted_ = controller.shared_from_this();
}

BaseFileEntryJob::~BaseFileEntryJob() {
    counted_->OnFileEntryJobCountChanged(-1);
}

std::string BaseFileEntryJob::GetDescription() const {
    if (carried_) return carried_->GetFullPath();
    return BaseEntryJob::GetDescription();
}

// Nothing is compared unless there are both a local and a carried entry. Equal signatures rule
// insertion out; the test for a newer local entry also needs an origin and a folder key, and is
// passed over without them. `local_` is a raw pointer, so its entry must still be alive.
bool BaseFileEntryJob::ShouldInsert(EntryJobController& controller) const {
    if (!local_ || !carried_) return true;
    if (memcmp(local_->GetSig(), carried_->GetSig(), SyncFileEntry::kSigSize) == 0) {
        // One line a file when a peer sends entries held here already: a
        // detail.
        DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: won't insert entry %O, equal to local one",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        return false;
    }
    const FolderKey* key = controller.GetFolderKey();
    if (origin_ && key && local_->IsNewerThan(*carried_, *key, origin_->IsEncrypted())) {
        DebugLog(LOG_FS, "FC[%O]: won't insert entry %O, local one became newer than remote",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// BaseIndexingJob and IndexingJob

BaseIndexingJob::BaseIndexingJob(EntryJobController& controller)
    : controller_(controller.shared_from_this()) {
    // Counted after shared_from_this, so a throw there leaves the count unchanged.
    controller_->OnIndexingJobCountChanged(1);
}

BaseIndexingJob::~BaseIndexingJob() {
    controller_->OnIndexingJobCountChanged(-1);
}

IndexingJob::IndexingJob(EntryJobController& controller) : BaseIndexingJob(controller) {}

IndexingJob::IndexingJob(EntryJobController& controller, const std::string& path)
    : BaseEntryJob(controller, path), BaseIndexingJob(controller) {}

IndexingJob::IndexingJob(EntryJobController& controller, const SyncFileEntry& entry)
    : BaseEntryJob(entry), BaseIndexingJob(controller) {}

IndexingJob::IndexingJob(EntryJobController& controller, const PathEntryRecord& record)
    : BaseEntryJob(record), BaseIndexingJob(controller) {}

// Takes the controller explicitly because the counting base cannot be copied; the new job is
// counted on its own.
IndexingJob::IndexingJob(EntryJobController& controller, const IndexingJob& other)
    : BaseEntryJob(other), BaseIndexingJob(controller) {}

// ---------------------------------------------------------------------------
// TridentJob

TridentJob::TridentJob() = default;

// Jobs made without a controller have no services, so a move to either pool ends as a lost pool.
TridentJob::TridentJob(EntryJobController& controller) : services_(controller.GetServices()) {}

TridentJob::TridentJob(EntryJobController& controller, const std::string& path)
    : BaseEntryJob(controller, path), services_(controller.GetServices()) {}

TridentJob::TridentJob(EntryJobController& controller, const SyncFileEntry& entry)
    : BaseEntryJob(entry), services_(controller.GetServices()) {}

TridentJob::TridentJob(EntryJobController& controller, const std::string& path,
                       const SyncFileEntryRef& entry)
    : BaseEntryJob(path, entry), services_(controller.GetServices()) {}

TridentJob::TridentJob(EntryJobController& controller, const PathEntryRecord& record)
    : BaseEntryJob(record), services_(controller.GetServices()) {}

TridentJob::TridentJob(const TridentJob& other) : BaseEntryJob(other), services_(other.services_) {}

// Remembers the first queue given: after ids 5 and then 9 the job uses 9, but Dispatch sets 5
// again before a move to a disk thread.
void TridentJob::SetCompletionQueue(int32_t id) {
    if (first_completion_queue_ == -1) first_completion_queue_ = id;
    BaseEntryJob::SetCompletionQueue(id);
}

int32_t TridentJob::Setup(EntryJobController& controller) {
    next_phase_ = SetupStep(controller);
    return next_phase_;
}

bool TridentJob::Perform(EntryJobController& controller) {
    // The phase still holds the previous step's answer here and selects the step to run. If
    // SetupStep answers PERFORM_DISK, the disk thread runs PerformDiskStep; if that answers
    // PERFORM, Dispatch requeues the job and the next call runs PerformStep.
    next_phase_ =
        next_phase_ == kJobPerformDisk ? PerformDiskStep(controller) : PerformStep(controller);
    return Dispatch(controller);
}

bool TridentJob::FinishAsync(EntryJobController& controller) {
    next_phase_ = FinishAsyncStep(controller);
    return Dispatch(controller);
}

int64_t TridentJob::GetDriveId(EntryJobController& controller) const {
    return controller.GetFolderDriveId();
}

// On true the caller still has the job; on false another pool owns it and no member may be
// touched, not even by the callers up to Run.
bool TridentJob::Dispatch(EntryJobController& controller) {
    switch (next_phase_) {
        case kJobSkip:
            // Only a job waiting for its asynchronous I/O may stay where it is.
            HARD_ASSERT(IsAsync());
            return true;
        case kJobPerform: {
            // The services hold the pools weakly; the locked pointer keeps the pool alive during
            // the handover.
            std::shared_ptr<WorkerPool> pool = services_ ? services_->worker_pool.lock() : nullptr;
            if (pool) {
                std::unique_ptr<Worker::Job> self(this);
                // From a disk thread the job goes with the next few, for one
                // wake-up of a pool worker instead of one each.
                if (!DiskIOWorker::QueueOnPoolLater(pool, self))
                    pool->QueueJobOnWorker(self, pool->GetDefaultCompletionQueue());
                // Taken: the job may already run, or be gone, on another thread.
                if (!self) return false;
                // Neither way of queueing took the job, so it still belongs to the caller; without
                // the release, `self` would delete it on leaving the block.
                self.release();
            }
            lost_pool_ = true;
            return true;
        }
        case kJobPerformDisk: {
            std::shared_ptr<DiskIO> disk = services_ ? services_->disk_io.lock() : nullptr;
            if (!disk) {
                lost_pool_ = true;
                return true;
            }
            SetCompletionQueue(first_completion_queue_);
            // The drive and the wake answer are read before queueing, because the job may run or
            // be destroyed on a disk thread as soon as QueueJob has it.
            const int64_t drive = GetDriveId(controller);
            const bool wake = WakeDiskWorker();
            disk->QueueJob(std::unique_ptr<Worker::Job>(this), drive, wake);
            return false;
        }
        case kJobComplete:
            return true;
        default:
            HARD_ASSERT(false);
            return true;
    }
}
