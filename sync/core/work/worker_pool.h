// The core's fixed pool of worker threads, and the wrappers that let a
// connection layer count its jobs in flight.
//
// The core makes one WorkerPool at start-up and keeps it by shared reference.
// The pool is its workers' completer: finished jobs come back to it and wait
// in the completion queue they name until that queue's owner drains it.
//
// Threads: every call is safe from any thread. Jobs queued through QueueJob
// need the default completion queue, which the core message thread sets when
// it registers its queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/core/work/work_completer.h"
#include "sync/core/work/worker.h"

struct GeneralSettings;
struct RunContext;

class WorkerPool : public WorkCompleter {
public:
    // Sizes the pool from the core's setting "worker_threads_count", read once.
    explicit WorkerPool(const GeneralSettings& general);
    // Sizes the pool from a count given as that setting gives it.
    explicit WorkerPool(int32_t worker_threads_count);
    ~WorkerPool() override;

    // The setting when it is not 0, else the hardware threads; at least 1.
    static size_t WorkerCountFor(int32_t worker_threads_count, unsigned hardware_threads);
    size_t GetWorkerCount() const { return workers_.size(); }

    // Queues on the default completion queue; a job the pool does not take
    // (the pool is stopped) is destroyed.
    void QueueJob(std::unique_ptr<Worker::Job> job);
    // Takes the job out of `job` and queues it; a stopped pool leaves it there.
    void QueueJobOnWorker(std::unique_ptr<Worker::Job>& job, int32_t completion_queue);
    // Queues jobs made ready together on the default completion queue, with
    // fewer wake-ups than one QueueJob each: idle workers that are awake take
    // one job each, and a sleeping one that is woken takes up to
    // kJobsPerWake, since waking a thread costs the caller about as much as
    // a small job costs the worker. A stopped pool takes none (`jobs` is
    // left as it was); else `jobs` is emptied.
    void QueueJobs(std::vector<std::unique_ptr<Worker::Job>>& jobs);
    static constexpr size_t kJobsPerWake = 4;
    // Runs `work` on a worker and `completion` on the default completion
    // queue's thread. Both must be set.
    void RunAsync(std::function<void()> work, std::function<void()> completion);
    // Runs `function` once on a worker; the future holds its result, or the
    // exception it threw, which never leaves the worker. A stopped pool drops
    // the job, and the future reports a broken promise.
    template <class R>
    std::future<R> RunAsync(std::function<R()> function);
    // Stops every worker; returns whether the pool was running.
    bool Stop();
    bool IsRunning() const { return running_.load(); }

    void SetDefaultCompletionQueue(int32_t id) { default_completion_queue_.store(id); }
    int32_t GetDefaultCompletionQueue() const { return default_completion_queue_.load(); }

    class Batch;

private:
    Worker& PickWorker(const Worker::Job& job) const;

    std::atomic<bool> running_{true};
    std::vector<std::shared_ptr<Worker>> workers_;
    std::atomic<int32_t> default_completion_queue_{-1};
};

template <>
std::future<void> WorkerPool::RunAsync<void>(std::function<void()> function);

// Jobs that one thread hands to the pool one after another, gathered and
// queued together (QueueJobs): a thread that would otherwise wake a worker
// for every small job pays one wake-up for several. The jobs go to the pool
// once kJobsPerWake of them wait, or when the owner flushes, which it does
// before it waits for work of its own, so that no job waits on a thread
// that sleeps.
//
// Threads: one thread owns a batch; the pool is reached as QueueJobs allows.
class WorkerPool::Batch {
public:
    Batch() = default;
    // Flushes what is left.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Takes the job out of `job` for the pool's default completion queue
    // (a null job or pool changes nothing). Jobs gathered for another pool
    // are queued on it first.
    void Add(const std::shared_ptr<WorkerPool>& pool, std::unique_ptr<Worker::Job>& job);
    // Queues every gathered job. Jobs that a stopped pool refuses are
    // destroyed unrun, as the pool's stop destroys the ones it holds.
    void Flush();
    // Lets go of the gathered jobs without queuing or destroying them, for a
    // thread that was left behind: their owners may be gone.
    void Release();
    size_t GetSize() const { return jobs_.size(); }

private:
    // Not kept alive by a thread that happens to hold jobs for it.
    std::weak_ptr<WorkerPool> pool_;
    std::vector<std::unique_ptr<Worker::Job>> jobs_;
};

// Counts the jobs a connection layer has in flight on the core pool, so that
// the layer can wait for them before it stops. The count is shared with the
// jobs, so a layer that gives up waiting may go while jobs still run.
class PendingJobCounter {
public:
    static constexpr std::chrono::milliseconds kDefaultWaitLimit{30000};

    explicit PendingJobCounter(std::shared_ptr<RunContext> context);
    PendingJobCounter(const PendingJobCounter&) = delete;
    PendingJobCounter& operator=(const PendingJobCounter&) = delete;

    bool IsIdle() const;
    int64_t GetPending() const;
    // Returns true once no job is pending; false (logged) when jobs are still
    // pending after `limit`.
    bool WaitIdle(std::chrono::milliseconds limit = kDefaultWaitLimit) const;

    const std::shared_ptr<RunContext>& GetRunContext() const { return context_; }

private:
    friend class PendingJobReference;

    struct Count {
        std::mutex mutex;
        std::condition_variable idle;
        int64_t pending = 0;
    };

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<Count> count_;
};

// One unit of a PendingJobCounter's count, held for the life of a job.
class PendingJobReference {
public:
    explicit PendingJobReference(const PendingJobCounter& counter);
    ~PendingJobReference();
    PendingJobReference(const PendingJobReference&) = delete;
    PendingJobReference& operator=(const PendingJobReference&) = delete;

private:
    std::shared_ptr<PendingJobCounter::Count> count_;
};

// Wraps a job and counts it on a PendingJobCounter while it lives.
class RefCountingJob : public Worker::Job {
public:
    RefCountingJob(const PendingJobCounter& counter, std::unique_ptr<Worker::Job> job);

    bool Run() override { return job_->Run(); }
    void Complete() override { job_->Complete(); }
    int32_t GetWorkerIndex() const override { return job_->GetWorkerIndex(); }

    // False when the counter's pool is gone (the job stays in `job`).
    // Otherwise queues the wrapped job on `completion_queue` and returns true;
    // a stopped pool's refusal destroys it at once, which ends its count.
    static bool Queue(const PendingJobCounter& counter, std::unique_ptr<Worker::Job>& job,
                      int32_t completion_queue);

private:
    // Declared first so the count ends after the wrapped job is gone.
    PendingJobReference reference_;
    std::unique_ptr<Worker::Job> job_;
};

// Wraps a job that must complete in the order of its sequence, counting it on
// a PendingJobCounter while it lives.
class RefCountingOrderedJob : public Worker::OrderedJob {
public:
    RefCountingOrderedJob(const PendingJobCounter& counter, std::unique_ptr<Worker::Job> job,
                          std::shared_ptr<Worker::JobSequence> sequence);

    bool Run() override { return job_->Run(); }
    void Complete() override { job_->Complete(); }

    // As RefCountingJob::Queue, on the pool's default completion queue.
    static bool Queue(const PendingJobCounter& counter, std::unique_ptr<Worker::Job>& job,
                      std::shared_ptr<Worker::JobSequence> sequence);

private:
    PendingJobReference reference_;
    std::unique_ptr<Worker::Job> job_;
};
