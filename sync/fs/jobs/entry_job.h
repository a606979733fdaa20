// The jobs through which a folder's files controller changes its tree and its
// disk. A job is queued on the controller's EntryJobQueue; on the controller
// thread it is attached and asked by Setup where it goes next: nowhere
// (SKIP), to a thread of the core worker pool (PERFORM), to a disk thread of
// a drive's pool (PERFORM_DISK) or straight to Complete (COMPLETE). After
// Perform it comes back to the controller thread for Complete and is then
// destroyed, which frees its place in the queue's job tree.
//
// A job that throws in Setup or Perform, or records an error there, still
// completes on the controller thread: Complete sees the error (GetError).
//
// Threads: Setup, Attach, OnOutdated and Complete on the controller thread;
// Perform and FinishAsync on a worker or disk thread. A job is touched by one
// thread at a time; it may be destroyed on any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/work/worker.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/folder_disk.h"
#include "sync/fs/jobs/folder_policy.h"
#include "sync/fs/jobs/job_reports.h"
#include "sync/fs/jobs/scan_feedback.h"
#include "sync/fs/jobs/store_traits.h"
#include "sync/fs/jobs/tree_changes.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/files/path_vector.h"

enum JobPhase : int32_t {
    kJobSkip = 0,
    kJobPerform = 1,
    kJobPerformDisk = 2,
    kJobComplete = 3,
};

// "SKIP", "PERFORM", "PERFORM_DISK", "COMPLETE"; "UNKNOWN" for anything else.
const char* JobPhaseToString(int32_t phase);

// How a job is queued.
struct EntryJobOptions {
    // The DiskIO drive for PERFORM_DISK; -1: the folder's drive.
    int64_t drive_id = -1;
    // At the head of its priority queue instead of the tail.
    bool at_front = false;
    // Past the queues, the running limit and the job tree, set up at once.
    bool immediate = false;
    // Always through a message to the controller thread.
    bool post = false;
};

// Priorities of the queues: a higher one is served first.
using FCPriority = int32_t;
inline constexpr FCPriority kMaxFCPriority = 3;

class FilesControllerJob : public Worker::Job {
public:
    FilesControllerJob() = default;
    // Unregisters from the controller's queue, which frees the job's place.
    ~FilesControllerJob() override;

    // Worker::Job: the phases with the controller.
    bool Run() override;
    bool FinishAsync() override;
    void Complete() override;

    // Off the controller thread; true when the job is finished there.
    virtual bool Perform(EntryJobController& controller) = 0;
    virtual bool FinishAsync(EntryJobController& controller);
    virtual void Complete(EntryJobController& controller) = 0;
    virtual FCPriority GetPriority() const { return 2; }
    // Answers the next phase.
    virtual int32_t Setup(EntryJobController& controller) = 0;
    virtual void OnOutdated(EntryJobController& controller);
    virtual bool ShouldLogSetup() const { return true; }

    // Where the job registers in the queue's job tree; empty: the whole folder.
    virtual PathVector GetLockPath() const { return PathVector(); }
    // The path printed in the queue's log lines.
    virtual std::string GetPathText() const { return std::string(); }
    // A job that is no longer valid is dropped without Setup.
    virtual bool IsValid() const { return true; }
    // Takes the controller; false when the job is outdated and must not run.
    virtual bool Attach(std::shared_ptr<EntryJobController> controller);

    const std::shared_ptr<EntryJobController>& GetController() const { return controller_; }
    // An error of the job's work; empty when none. Complete reports it.
    const std::string& GetError() const { return error_; }
    void SetError(std::string error) { error_ = std::move(error); }

protected:
    void SetController(std::shared_ptr<EntryJobController> controller) {
        controller_ = std::move(controller);
    }

private:
    friend class EntryJobQueue;

    // Runs a phase off the controller thread; a throw becomes the job's error
    // and the job goes on to Complete.
    template <class Step>
    bool RunStep(const char* what, Step step);

    std::shared_ptr<EntryJobController> controller_;
    std::string error_;
    // Kept by the queue, under its mutex: where the job is registered.
    void* queue_node_ = nullptr;
    bool immediate_ = false;
};

// A path with the tree entry found for it.
struct PathEntryRecord {
    PathVector path;
    SyncFileEntry* entry = nullptr;
};

class BaseEntryJob : public FilesControllerJob {
public:
    BaseEntryJob();
    BaseEntryJob(EntryJobController& controller, const std::string& path);
    explicit BaseEntryJob(const SyncFileEntry& entry);
    BaseEntryJob(const std::string& path, const SyncFileEntryRef& entry);
    explicit BaseEntryJob(const PathEntryRecord& record);
    BaseEntryJob(const BaseEntryJob& other);
    BaseEntryJob& operator=(const BaseEntryJob&) = delete;

    std::string GetDescription() const override;
    PathVector GetLockPath() const override;
    std::string GetPathText() const override { return GetPath().ToString(); }
    bool IsValid() const override { return valid_; }
    bool Attach(std::shared_ptr<EntryJobController> controller) override;

    void SetEntry(const SyncFileEntry& entry);
    // Registers the job in the job tree under this path instead of its own.
    void SetPath(const PathVector& lock_path);
    PathVector GetPath() const;
    const SyncFileEntryRef& GetEntryRef() const { return entry_; }
    bool IsStrict() const { return strict_; }
    void SetValid(bool valid) { valid_ = valid; }

protected:
    PathVector path_;
    std::unique_ptr<PathVector> lock_path_;
    bool strict_ = true;
    bool valid_ = true;
    SyncFileEntryRef entry_;
};

// Whether a job made for the entry reference and path must not run any more
// because the tree changed since: see the file comment of entry_job.cc.
bool IsEntryOutdated(const EntryJobController& controller, const SyncFileEntryRef& entry,
                     const PathVector& path, bool strict);

// A job that does all its work in Setup on the controller thread.
class BaseEntryMessage : public BaseEntryJob {
public:
    using BaseEntryJob::BaseEntryJob;

    int32_t Setup(EntryJobController& controller) final;
    bool Perform(EntryJobController&) override { return true; }
    bool FinishAsync(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}
    FCPriority GetPriority() const override { return 3; }

    virtual void Process(EntryJobController& controller) = 0;
};

// A job that applies an entry to the folder.
class BaseFileEntryJob : public BaseEntryJob {
public:
    BaseFileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                     std::shared_ptr<EntryOrigin> origin);
    // The same for an entry outside the tree (one received) that the job
    // takes instead of copying.
    BaseFileEntryJob(EntryJobController& controller, std::unique_ptr<SyncFileEntry> entry,
                     std::shared_ptr<EntryOrigin> origin);
    ~BaseFileEntryJob() override;

    // The job that applies the entry: the root access-list job for the
    // entry that carries the root's ACL, else a file entry job. Throws
    // std::bad_weak_ptr when the controller is not held by a shared
    // reference.
    static std::unique_ptr<BaseFileEntryJob> Create(EntryJobController& controller,
                                                    const SyncFileEntry& entry,
                                                    std::shared_ptr<EntryOrigin> origin);
    // The same, taking an entry outside the tree (a received one).
    static std::unique_ptr<BaseFileEntryJob> Create(EntryJobController& controller,
                                                    std::unique_ptr<SyncFileEntry> entry,
                                                    std::shared_ptr<EntryOrigin> origin);

    std::string GetDescription() const override;
    // Whether the carried entry may go into the tree.
    bool ShouldInsert(EntryJobController& controller) const;

protected:
    SyncFileEntry* local_ = nullptr;
    std::unique_ptr<SyncFileEntry> carried_;
    bool succeeded_ = false;
    bool cancelled_ = false;
    int32_t result_ = 0;
    std::shared_ptr<EntryOrigin> origin_;

private:
    // `carried` is the job's own copy of an entry outside the tree (then
    // `entry` is it), or null for an entry of the tree.
    BaseFileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                     std::unique_ptr<SyncFileEntry>&& carried, std::shared_ptr<EntryOrigin> origin);

    std::shared_ptr<EntryJobController> counted_;
};

// Counts a live indexing job on its controller.
class BaseIndexingJob {
public:
    // Throws std::bad_weak_ptr when the controller is not (or no longer)
    // held by a shared reference.
    explicit BaseIndexingJob(EntryJobController& controller);
    virtual ~BaseIndexingJob();
    BaseIndexingJob(const BaseIndexingJob&) = delete;
    BaseIndexingJob& operator=(const BaseIndexingJob&) = delete;

private:
    std::shared_ptr<EntryJobController> controller_;
};

class IndexingJob : public BaseEntryJob, public BaseIndexingJob {
public:
    explicit IndexingJob(EntryJobController& controller);
    IndexingJob(EntryJobController& controller, const std::string& path);
    IndexingJob(EntryJobController& controller, const SyncFileEntry& entry);
    IndexingJob(EntryJobController& controller, const PathEntryRecord& record);
    IndexingJob(EntryJobController& controller, const IndexingJob& other);

    uint32_t GetDiskOperation() const override { return 2; }
    FCPriority GetPriority() const override { return 1; }
};

// A job that moves itself between the disk and worker pools: each step answers
// where the next one runs, until one answers COMPLETE.
class TridentJob : public BaseEntryJob {
public:
    TridentJob();
    explicit TridentJob(EntryJobController& controller);
    TridentJob(EntryJobController& controller, const std::string& path);
    TridentJob(EntryJobController& controller, const SyncFileEntry& entry);
    TridentJob(EntryJobController& controller, const std::string& path,
               const SyncFileEntryRef& entry);
    TridentJob(EntryJobController& controller, const PathEntryRecord& record);
    TridentJob(const TridentJob& other);

    void SetCompletionQueue(int32_t id) override;
    bool Perform(EntryJobController& controller) override;
    bool FinishAsync(EntryJobController& controller) override;
    void Complete(EntryJobController&) override {}
    FCPriority GetPriority() const override { return 2; }
    int32_t Setup(EntryJobController& controller) override;

    virtual int32_t SetupStep(EntryJobController& controller) = 0;
    virtual int32_t PerformDiskStep(EntryJobController& controller) = 0;
    virtual int32_t FinishAsyncStep(EntryJobController&) { return kJobSkip; }
    virtual int32_t PerformStep(EntryJobController& controller) = 0;
    // Whether the disk worker starts on the job at once when it moves there.
    virtual bool WakeDiskWorker() const = 0;
    virtual int64_t GetDriveId(EntryJobController& controller) const;

    int32_t GetNextPhase() const { return next_phase_; }
    // The pool the job wanted to move to was gone; Complete sees it.
    bool IsPoolLost() const { return lost_pool_; }

private:
    // Sends the job where the last step said; false when another pool took it.
    bool Dispatch(EntryJobController& controller);

    int32_t next_phase_ = kJobSkip;
    std::shared_ptr<EntryJobServices> services_;
    bool lost_pool_ = false;
    int32_t first_completion_queue_ = -1;
};
