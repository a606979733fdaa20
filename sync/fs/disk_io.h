// The per-drive disk I/O pools. Each drive id has its own pool of disk
// threads (DiskIOWorker); jobs queued for a drive run on one of its workers and
// come back through this completer's queues to the thread that owns them.
//
// Drive ids: -2 is the database pool, made at construction with one worker
// that drains its queue when stopped, so that queued saves are never lost;
// pools of physical drives (0 to 2^51 - 1) are made by AddDrive from a path
// (the whole disk that holds it, so that folders on one disk do not seek
// against each other); virtual drives (2^51 and above) are private pools made
// by AddVirtualDrive. A job queued for an id without a pool, or with nothing
// to run, is refused when queued and logged.
//
// DiskIO owns a job-activity monitor and checks it for stuck jobs once a
// second (OnSecondsTick); its threshold is detect_stuck_jobs_timeout, read
// once at construction.
//
// DiskIO is also the completion target of asynchronous file handles: a
// request started by a job on a disk thread is tied to that worker and job,
// and when the job's last request ends the job is marked done and its worker
// woken, which then finishes the job.
//
// Threads: every call is safe from any thread. The pools' mutex guards the
// drive map and the round-robin counters; workers are queued to under it
// (they take only their own queue's lock) and called without it otherwise.
// The requests mutex guards the request records; lock order: pools before
// requests (never both today).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/work_completer.h"
#include "sync/core/work/worker.h"
#include "sync/fs/disk_io_worker.h"
#include "sync/fs/handles/async_file_handle.h"

struct RunContext;

class DiskIO : public WorkCompleter, public AsyncIO {
public:
    static constexpr int64_t kDefaultDrive = -1;
    static constexpr int64_t kDatabaseDrive = -2;
    // Ids of virtual drives start here; physical drives lie below.
    static constexpr int64_t kFirstVirtualDrive = int64_t{1} << 51;

    // `clock` is the stuck-job monitor's (the core's seconds clock without).
    explicit DiskIO(std::weak_ptr<RunContext> context, JobActivityMonitor::Clock clock = nullptr);
    ~DiskIO() override;

    // Takes the job and appends it to a worker of the drive's pool: the one
    // the job names (the last one when it names one past the end), else the
    // next in turn. With `wake` the worker starts on it at once; otherwise at
    // its next wake-up. The job must name its completion queue. A job for a
    // drive without a pool is refused (logged) and, like one queued to a
    // stopped DiskIO, destroyed unrun; false then.
    bool QueueJob(std::unique_ptr<Worker::Job> job, int64_t drive_id, bool wake);
    // QueueJob for every job of `jobs`, in order, with one wake-up per worker
    // that took any: a caller that starts many jobs at once pays one thread
    // switch per worker instead of one per job. `jobs` is left empty; the
    // number of jobs queued is returned (the rest were refused as QueueJob
    // refuses them).
    size_t QueueJobs(std::vector<std::unique_ptr<Worker::Job>>& jobs, int64_t drive_id);
    // Queues on the database pool, completing on the core's completion queue
    // (SetCoreCompletionQueue); without one the job is destroyed unrun.
    void QueueDbJob(std::unique_ptr<Worker::Job> job);
    void SetCoreCompletionQueue(int32_t id) { core_queue_.store(id); }
    // The core thread's completion queue; -1 before it was set.
    int32_t GetCoreCompletionQueue() const { return core_queue_.load(); }
    // Runs `work` on the drive's pool and `completion` on the thread of
    // completion queue 0 (the core's, the first registered). An empty
    // function or an unknown drive is refused (logged): false, and neither
    // runs.
    bool RunAsync(int64_t drive_id, std::function<void()> work, std::function<void()> completion);
    // The drive that holds the path, its pool made or grown to `size` workers
    // (0 counts as 1; a pool never shrinks). -1 when the path's drive cannot
    // be told or DiskIO is stopped.
    int64_t AddDrive(const std::string& path, uint64_t size);
    // Signals every worker of the drive; false when the drive has none.
    bool WakeDrive(int64_t drive_id);
    // Workers of the drive's pool; 0 for an unknown drive.
    size_t GetWorkerCount(int64_t drive_id) const;
    // The drive's workers in the order they were made; empty when unknown.
    std::vector<std::shared_ptr<DiskIOWorker>> GetWorkers(int64_t drive_id) const;
    // Jobs queued or running on the drive's workers; 0 for an unknown drive.
    uint64_t GetQueueLength(int64_t drive_id) const;
    // Per physical drive and the database pool (no virtual drives): the
    // summed busy share of its workers (1.0 is one fully busy worker).
    std::map<int64_t, double> GetDriveLoads() const;
    // The largest of GetDriveLoads; 0 unless it is above 0.01.
    double GetMaxDriveLoad() const;
    double GetDriveLoad(int64_t drive_id) const;
    // (read, write) bytes per second of the drive's workers.
    std::pair<uint64_t, uint64_t> GetDriveSpeeds(int64_t drive_id) const;
    // The OR of the disk-operation bits the drive's workers saw in their last
    // sample period.
    uint32_t GetDriveOperations(int64_t drive_id) const;
    // The type of the drive as the disk layer classified it; 0 when unknown.
    int32_t GetDriveType(int64_t drive_id) const;
    // A drive entry of its own with a pool of `workers` threads, for work
    // that must not wait behind other jobs (scripts); its id is random, not
    // in use, from 2^51 to 2^51 + 2^30 - 1. -1 once stopped.
    int64_t AddVirtualDrive(uint32_t workers);
    // Takes the drive's pool out of the map and stops its workers (jobs
    // still queued are destroyed unrun); an unknown id and the database pool
    // change nothing.
    void RemoveDrive(int64_t drive_id);
    // The disk worker of this DiskIO that runs the calling thread; null on
    // any other thread.
    DiskIOWorker* GetCurrentWorker() const;
    const std::shared_ptr<JobActivityMonitor>& GetActivityMonitor() const { return monitor_; }
    // Samples every worker's disk statistics and looks for stuck jobs; once
    // a second.
    void OnSecondsTick();
    // Stops every worker: the database pool first runs the jobs queued on it;
    // jobs queued on other pools are destroyed without running. Jobs queued
    // after Stop are destroyed unrun.
    void Stop();

    // AsyncIO: ties a request started by a disk job to its worker and job.
    void OnRequestStarted(AsyncRequest* request) override;
    // Marks the job done once its last request ended and wakes its worker.
    void OnRequestCompleted(AsyncRequest* request) override;

private:
    struct Pool {
        std::vector<std::shared_ptr<DiskIOWorker>> workers;
        // Round robin: the first job of a fresh pool goes to worker 1.
        uint64_t next = 0;
    };
    struct Request {
        std::weak_ptr<Worker::ThreadState> worker;
        Worker::Job* job;
    };

    // Under the mutex: the drive's pool grown to `size` workers.
    Pool& MakePool(int64_t drive_id, const std::string& path, int32_t type, uint64_t size);
    // Under the mutex: the worker the job names (the last one when it names
    // one past the end), else the next in turn.
    static size_t PickWorker(Pool& pool, const Worker::Job& job);
    std::vector<std::shared_ptr<DiskIOWorker>> WorkersOf(int64_t drive_id) const;
    uint64_t GetInFlightLimit() const;
    // disk_low_priority of the core's general settings (none: the process's).
    bool IsLowPriority() const;
    uint32_t GetStuckThreshold() const;

    std::weak_ptr<RunContext> context_;
    mutable std::mutex mutex_;
    std::map<int64_t, Pool> pools_;
    bool stopped_ = false;
    std::atomic<int32_t> core_queue_{-1};
    std::shared_ptr<JobActivityMonitor> monitor_;

    std::mutex requests_mutex_;
    std::map<const AsyncRequest*, Request> requests_;
    // Requests in flight per job.
    std::map<const Worker::Job*, int> job_requests_;
};
