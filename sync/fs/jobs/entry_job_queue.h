// The queue of a files controller's entry jobs. Jobs wait in four priority
// queues (the highest served first, each in order); a job starts only when
//   - fewer than 10 x disk_worker_pool_size jobs of the folder run,
//   - no running job's lock path is an ancestor of its own, equal to it or
//     below it (one job per file, folder and subtree at a time), and
//   - for a job with an empty lock path (the whole folder), no job runs at
//     all; while it runs, nothing else starts.
// The head of the highest non-empty queue that cannot start blocks every
// queue behind it, so jobs are started in the order they were queued.
// Immediate jobs skip all of this and are set up at once.
//
// A started job is attached to the controller (an outdated one is dropped
// with a log line) and set up; its phase decides where it runs (see
// entry_job.h). Its destruction frees its place and asks for the next
// dispatch. Each dispatch starts at most as many jobs as the running limit
// and goes on through a message to the controller thread, so a long queue
// never holds that thread for long. The jobs a dispatch sends to a disk pool
// are handed over together once the dispatch has set them all up, so that a
// disk thread is woken once for them and not once per job.
//
// Threads: SetupEntryJob and QueueEntryJob from any thread (off the
// controller thread they turn into a message); UnregisterJob from any thread
// (jobs die on workers). Jobs are attached, set up and completed on the
// controller thread.
//
// Locks: the queue's mutex guards the queues, the job tree and the counts; it
// is a leaf lock. Under it only a job's lock path and the controller's pool
// size are read; no phase runs and no job is destroyed while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"

class EntryJobQueue {
public:
    static constexpr int32_t kJobsPerDiskWorker = 10;
    // Calls nested this deep turn into a message (a Complete that queues a
    // job that completes at once, and so on).
    static constexpr int32_t kMaxNesting = 10;

    // The controller owns the queue.
    explicit EntryJobQueue(EntryJobController& controller);
    // Jobs still queued are destroyed without Setup.
    ~EntryJobQueue();
    EntryJobQueue(const EntryJobQueue&) = delete;
    EntryJobQueue& operator=(const EntryJobQueue&) = delete;

    // Takes the job (null: only dispatches). `activity` is the kind the job's
    // work is shown under (kJobActivityDetectStuck for most jobs).
    void SetupEntryJob(int32_t activity, std::unique_ptr<FilesControllerJob> job,
                       EntryJobOptions options);
    void QueueEntryJob(std::unique_ptr<FilesControllerJob> job, EntryJobOptions options = {});
    // Frees the job's place; called by the job's destructor.
    void UnregisterJob(FilesControllerJob* job);
    // Posts a dispatch to the controller thread, unless one is on its way.
    void ScheduleDispatch();

    // Destroys every job still waiting in the queues, unstarted (the
    // controller stops). Running and immediate jobs go on.
    void DropWaiting();
    // No job waits, runs or is set up immediately.
    bool IsIdle() const;

    // Jobs started from the queues and not yet destroyed.
    int32_t GetRunningCount() const;
    size_t GetImmediateCount() const;
    size_t GetQueuedCount(FCPriority priority) const;

private:
    struct Queued {
        std::unique_ptr<FilesControllerJob> job;
        int32_t activity;
        int64_t drive_id;
    };
    // A node of the job tree: one per path component of a running job's lock
    // path. A node exists while a job is registered at it or below it.
    struct Node {
        Node* parent = nullptr;
        std::string name;
        bool held = false;
        std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    };

    // A started job bound for a disk pool, held until its round is set up.
    struct DiskBound {
        std::unique_ptr<FilesControllerJob> job;
        int64_t drive_id;
    };
    // The jobs one dispatch started, held until all of them are set up and
    // then handed over together.
    struct Round {
        std::vector<DiskBound> disk;
        std::vector<std::unique_ptr<FilesControllerJob>> pool;
    };

    // Starts the head job when it may start.
    void Dispatch();
    // Under the mutex: takes the head job when it may start now, registered
    // in the job tree and counted as running; false when none may.
    bool TakeStartable(int32_t limit, Queued* item);
    // Under the mutex: the node the lock path registers at, made as needed;
    // null when a running job overlaps the path.
    Node* Reserve(const PathVector& lock_path);
    // Under the mutex: removes nodes left without a job.
    void Prune(Node* node);
    // Attaches the job, sets it up and sends it where its phase says; with
    // `round`, a job for a pool is added there instead, for HandOver to hand
    // over with the others of its round.
    void Start(std::unique_ptr<FilesControllerJob> job, int32_t activity, int64_t drive_id,
               Round* round = nullptr);
    void HandOver(Round& round);
    // Hands the jobs to their drives' pools, one wake-up per disk thread.
    void QueueOnDisk(std::vector<DiskBound>& jobs);
    // Hands the jobs to the core's worker pool in one go.
    void QueueOnPool(std::vector<std::unique_ptr<FilesControllerJob>>& jobs);
    // Complete on this thread, a throw logged; then the job goes.
    void CompleteNow(std::unique_ptr<FilesControllerJob> job);
    void LogSetup(const FilesControllerJob& job, int32_t phase);
    void Post(std::unique_ptr<FilesControllerJob> job, EntryJobOptions options);

    EntryJobController& controller_;
    std::atomic<int32_t> nesting_{0};
    std::atomic<bool> dispatch_posted_{false};

    mutable std::mutex mutex_;
    std::deque<Queued> queues_[kMaxFCPriority + 1];
    Node root_;
    int32_t running_ = 0;
    size_t immediate_ = 0;
};
