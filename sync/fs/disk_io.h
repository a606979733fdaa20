// The per-drive disk I/O pools. Each drive id has its own pool of disk
// threads (DiskIOWorker); jobs queued for a drive run on one of its workers and
// come back through this completer's queues to the thread that owns them.
// Drive id -2 is the pool reserved for the database; an unknown drive id uses
// the default pool.
//
// DiskIO is also the completion target of asynchronous file handles: a
// request started by a job on a disk thread is tied to that worker and job,
// and when the job's last request ends the job is marked done and its worker
// woken, which then finishes the job.
//
// This is the form the core runs on until the disk jobs arrive: one worker
// per pool, pools made on first use; drive types, speeds, loads and virtual
// drives come with them.
//
// Threads: every call is safe from any thread. The pools' mutex guards the
// drive map only; workers are called without it. The requests mutex guards
// the request records; lock order: pools before requests (never both today).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/fs/disk_io_worker.h"
#include "sync/fs/util/async_file_handle.h"
#include "sync/fs/util/work_completer.h"
#include "sync/fs/util/worker.h"

struct RunContext;

class DiskIO : public WorkCompleter, public AsyncIO {
public:
    static constexpr int64_t kDefaultDrive = -1;
    static constexpr int64_t kDatabaseDrive = -2;

    explicit DiskIO(std::weak_ptr<RunContext> context);
    ~DiskIO() override;

    // Takes the job and appends it to a worker of the drive's pool: the one
    // the job names, else the next in turn. With `wake` the worker starts on it
    // at once; otherwise at its next wake-up. The job must name its completion
    // queue. A stopped DiskIO destroys the job.
    void QueueJob(std::unique_ptr<Worker::Job> job, int64_t driveId, bool wake);
    // Jobs queued or running on the drive's workers; 0 for an unknown drive.
    uint64_t GetQueueLength(int64_t driveId) const;
    void OnSecondsTick() {}
    // Stops every worker; queued jobs are destroyed without running.
    void Stop();

    // AsyncIO: ties a request started by a disk job to its worker and job.
    void OnRequestStarted(AsyncRequest* request) override;
    // Marks the job done once its last request ended and wakes its worker.
    void OnRequestCompleted(AsyncRequest* request) override;

private:
    struct Pool {
        std::vector<std::shared_ptr<DiskIOWorker>> workers;
        size_t next = 0;
    };
    struct Request {
        std::weak_ptr<Worker::ThreadState> worker;
        Worker::Job* job;
    };

    Pool& PoolFor(int64_t driveId);
    uint64_t GetInFlightLimit() const;

    std::weak_ptr<RunContext> context_;
    mutable std::mutex mutex_;
    std::map<int64_t, Pool> pools_;
    bool stopped_ = false;

    std::mutex requests_mutex_;
    std::map<const AsyncRequest*, Request> requests_;
    // Requests in flight per job.
    std::map<const Worker::Job*, int> job_requests_;
};
