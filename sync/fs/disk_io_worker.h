// One disk thread of a drive's pool (DiskIO). It runs the drive's jobs in
// the order their RunsBefore gives within each batch, records each job's
// disk-operation bits in the thread's disk statistics while it runs, and lets
// jobs that started asynchronous I/O (IsAsync after Run) stay in flight, up to
// a limit, until their async-done flag is set; then it calls FinishAsync and
// hands them on. While asynchronous jobs are in flight no synchronous job runs
// back to back with others, so completions are handled promptly. A stopping
// worker calls Abort once on every job still in flight, destroys queued jobs
// unrun, and ends when nothing is in flight any more; a worker that drains on
// stop (the database pool's) instead runs the jobs still queued, completes its
// in-flight jobs as they finish, and then ends.
//
// With the global setting disk_low_priority the thread's disk I/O goes into
// the idle class, so that it yields the disk to every other program.
//
// Threads: the public calls are safe from any thread. The thread body owns
// its batch and its in-flight jobs; asynchronous completions only set a job's
// flag and wake the worker (through DiskIO). Jobs that move on to the core's
// worker pool from a disk thread are handed over a few at a time, with one
// wake-up of a pool worker for several of them; steps jobs leave for when
// the thread is idle (RunWhenIdle) run together, so that work whose cost is
// shared (one disk flush covering several files) is done once for several.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/work/worker.h"
#include "sync/core/work/worker_pool.h"
#include "sync/util/files/disk_stats.h"

class DiskIOWorker : public Worker {
public:
    // The default limit of asynchronous jobs in flight (async_io_max_requests).
    static constexpr uint64_t kDefaultInFlightLimit = 32;

    // What the calling thread runs, when it is a disk worker running a job.
    struct CurrentJob {
        std::weak_ptr<ThreadState> worker;
        Job* job = nullptr;
    };

    // `low_priority`: the thread asks the system for a low disk priority
    // (disk_low_priority of the core's general settings).
    DiskIOWorker(Completer* completer, std::string drive_path, int64_t drive_id, int32_t drive_type,
                 uint64_t in_flight_limit, bool low_priority = false);
    ~DiskIOWorker() override;

    // Folds the thread's byte counts into its averages and rolls its
    // operation bits; the pools call it once a second.
    void SampleStats();
    // The thread's busy share, 0 to 1.
    double GetLoad() const;
    // The thread's statistics; null until the thread started.
    std::shared_ptr<ThreadDiskStats> GetStats() const;
    // Run the queued jobs when stopped instead of destroying them.
    void SetDrainOnStop(bool drain) { shared_->drain_on_stop.store(drain); }
    bool GetDrainOnStop() const { return shared_->drain_on_stop.load(); }

    int64_t GetDriveId() const { return drive_id_; }
    int32_t GetDriveType() const { return drive_type_; }
    const std::string& GetDrivePath() const { return drive_path_; }

    static CurrentJob GetCurrentJob();
    // On a disk worker's thread: takes the job out of `job` and queues it on
    // the pool's default completion queue together with the others this
    // thread hands to the pool (WorkerPool::Batch), at the latest before the
    // thread waits for more work; true. Elsewhere false, `job` untouched.
    static bool QueueOnPoolLater(const std::shared_ptr<WorkerPool>& pool,
                                 std::unique_ptr<Job>& job);
    // On a disk worker's thread: `step` runs on this thread once the jobs it
    // can run at once have run, before it looks for finished asynchronous
    // jobs and before it waits, after the steps handed in before it; true.
    // Elsewhere false, `step` untouched. A running job that hands in a step
    // and answers IsAsync stays in flight until the step sets its async-done
    // flag, so the step always runs before the job goes; a thread left behind
    // by a stop drops its steps unrun.
    static bool RunWhenIdle(std::function<void()>& step);
    // The disk worker whose thread calls; null on other threads. A worker
    // left behind by a stop may be gone: check it against a live owner
    // before use (DiskIO::GetCurrentWorker).
    static DiskIOWorker* GetCurrentWorker();

protected:
    void Run() override;

private:
    // What the thread shares with the worker; the thread keeps its own
    // reference, since a thread left behind by Stop may outlive the worker.
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<ThreadDiskStats> stats;
        std::atomic<bool> drain_on_stop{false};
    };

    const std::string drive_path_;
    const int64_t drive_id_;
    const int32_t drive_type_;
    const uint64_t in_flight_limit_;
    const bool low_priority_;
    const std::shared_ptr<Shared> shared_;
};
