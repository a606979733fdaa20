/*
 * Spreads jobs over a fixed set of worker threads and tracks work that is still pending. A job
 * gets its completion queue, then goes to a worker chosen by load and by whether its thread is
 * awake; finished jobs come back through the pool, which is each worker's completer. Batches
 * gather jobs so that one wake-up serves several, and the reference-counting wrappers tie a job's
 * lifetime to a counter that can be waited on. Once the pool is stopped it takes no more jobs, and
 * those it refuses are destroyed unrun or stay with the caller.
 */
#include "sync/core/work/worker_pool.h"

#include <algorithm>
#include <thread>

#include "sync/core/run_context.h"
#include "sync/core/work/function_job.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"

// ---------------------------------------------------------------------------
// WorkerPool

WorkerPool::WorkerPool(const GeneralSettings& general)
    : WorkerPool(general.worker_threads_count.load()) {}

WorkerPool::WorkerPool(int32_t worker_threads_count) {
    size_t count = WorkerCountFor(worker_threads_count, std::thread::hardware_concurrency());
    workers_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto worker = std::make_shared<Worker>(this);
        worker->Start();
        workers_.push_back(std::move(worker));
    }
}

WorkerPool::~WorkerPool() {
    // Workers may be shared beyond the pool; their threads must not post to
    // a pool that is gone.
    Stop();
}

// Zero means one worker per hardware thread, and the result is never below one, which PickWorker
// relies on. With 8 hardware threads, 0 gives 8, 3 gives 3 and -2 gives 1; an unknown hardware
// count of 0 also gives 1.
size_t WorkerPool::WorkerCountFor(int32_t worker_threads_count, unsigned hardware_threads) {
    int64_t count = worker_threads_count != 0 ? static_cast<int64_t>(worker_threads_count)
                                              : static_cast<int64_t>(hardware_threads);
    return static_cast<size_t>(std::max<int64_t>(count, 1));
}

void WorkerPool::QueueJob(std::unique_ptr<Worker::Job> job) {
    QueueJobOnWorker(job, default_completion_queue_.load());
}

void WorkerPool::QueueJobOnWorker(std::unique_ptr<Worker::Job>& job, int32_t completion_queue) {
    // A refused job stays in the caller's pointer, so the caller can tell and still owns it.
    // QueueJob holds it by value, so there it is destroyed on return.
    if (!job || !running_.load()) return;
    job->SetCompletionQueue(completion_queue);
    Worker& worker = PickWorker(*job);
    worker.QueueJob(std::move(job), true);
}

// Idle awake workers get one job each, idle sleeping ones are filled up to kJobsPerWake in turn,
// and the rest go through PickWorker. Were kJobsPerWake 4, seven jobs with one worker awake and
// two asleep would split 1, 4 and 2, for two wake-ups. A stopped pool leaves the vector untouched.
void WorkerPool::QueueJobs(std::vector<std::unique_ptr<Worker::Job>>& jobs) {
    if (!running_.load()) return;
    const int32_t completion_queue = default_completion_queue_.load();
    // A snapshot: a worker that changes state meanwhile costs at most a wake
    // more or a job that waits behind another.
    std::vector<Worker*> awake;
    std::vector<Worker*> sleeping;
    for (const auto& worker : workers_) {
        if (worker->GetLoad() != 0) continue;
        (worker->IsAwake() ? awake : sleeping).push_back(worker.get());
    }
    size_t next_awake = 0;
    size_t next_sleeping = 0;
    size_t given = 0;
    std::vector<Worker*> to_wake;
    for (std::unique_ptr<Worker::Job>& job : jobs) {
        if (!job) continue;
        job->SetCompletionQueue(completion_queue);
        const bool any_worker = job->GetWorkerIndex() == -1;
        if (any_worker && next_awake < awake.size()) {
            awake[next_awake++]->QueueJob(std::move(job), true);
            continue;
        }
        if (any_worker && next_sleeping < sleeping.size()) {
            Worker* worker = sleeping[next_sleeping];
            worker->QueueJob(std::move(job), false);
            // Only the first job given to a sleeper lists it, so each is signalled once however
            // many jobs it gets.
            if (given++ == 0) to_wake.push_back(worker);
            if (given == kJobsPerWake) {
                ++next_sleeping;
                given = 0;
            }
            continue;
        }
        Worker& worker = PickWorker(*job);
        worker.QueueJob(std::move(job), true);
    }
    jobs.clear();
    // Signalling waits until everything is queued, so a woken worker finds its whole share at
    // once. Without it these jobs would sit until the worker's next timed wake-up.
    for (Worker* worker : to_wake) worker->Signal();
}

Worker& WorkerPool::PickWorker(const Worker::Job& job) const {
    int32_t index = job.GetWorkerIndex();
    if (index != -1) {
        // An index past the end falls to the last worker. The unsigned cast makes other negative
        // values huge, so with 4 workers both 9 and -2 pick worker 3.
        size_t at = std::min<size_t>(static_cast<uint32_t>(index), workers_.size() - 1);
        return *workers_[at];
    }
    // An idle worker that is still awake takes the job without the system
    // call and the wait a sleeping one costs; a sleeping idle one comes
    // next, then the least loaded.
    Worker* best = nullptr;
    Worker* idle = nullptr;
    int64_t best_load = 0;
    for (const auto& worker : workers_) {
        int64_t load = worker->GetLoad();
        if (load == 0) {
            if (worker->IsAwake()) return *worker;
            if (!idle) idle = worker.get();
            continue;
        }
        // The strict comparison keeps the earlier worker on a tie: loads 3, 1, 1 choose the
        // second.
        if (!best || load < best_load) {
            best = worker.get();
            best_load = load;
        }
    }
    // Without an idle worker every load was nonzero, so best is set.
    return idle ? *idle : *best;
}

void WorkerPool::RunAsync(std::function<void()> work, std::function<void()> completion) {
    HARD_ASSERT(work && completion);
    QueueJob(std::make_unique<FunctionJob>(std::move(work), std::move(completion)));
}

namespace {

// The job of RunAsync<void>: the packaged task carries the promise whose
// future the caller waits on.
class AnonJob : public Worker::Job {
public:
    explicit AnonJob(std::packaged_task<void()> task) : task_(std::move(task)) {}
    bool Run() override {
        // A throw is stored in the promise by the packaged task.
        task_();
        // True keeps the job owned on its way to completion; false would make the worker release
        // it undestroyed. The future is ready before Complete is called.
        return true;
    }
    void Complete() override {}

private:
    std::packaged_task<void()> task_;
};

}  // namespace

template <>
std::future<void> WorkerPool::RunAsync<void>(std::function<void()> function) {
    std::packaged_task<void()> task(std::move(function));
    // The future must be taken before the task moves into the job. If the pool is stopped, the job
    // dies unrun and get() on the future throws a broken-promise error.
    std::future<void> result = task.get_future();
    QueueJob(std::make_unique<AnonJob>(std::move(task)));
    return result;
}

bool WorkerPool::Stop() {
    // The flag drops first so that new jobs are turned away while the workers stop. They stop one
    // after another, so their timeouts can add up. A repeated call answers false.
    bool was_running = running_.exchange(false);
    for (const auto& worker : workers_) worker->Stop();
    return was_running;
}

// ---------------------------------------------------------------------------
// WorkerPool::Batch

WorkerPool::Batch::~Batch() {
    Flush();
}

void WorkerPool::Batch::Add(const std::shared_ptr<WorkerPool>& pool,
                            std::unique_ptr<Worker::Job>& job) {
    if (!job || !pool) return;
    // Jobs gathered for another pool must leave before pool_ changes, or they would be queued on
    // the new one.
    if (!jobs_.empty() && pool_.lock() != pool) Flush();
    pool_ = pool;
    jobs_.push_back(std::move(job));
    if (jobs_.size() >= kJobsPerWake) Flush();
}

void WorkerPool::Batch::Flush() {
    if (jobs_.empty()) return;
    // Moved out first: a job's destructor or the pool may hand this thread
    // more work.
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    jobs.swap(jobs_);
    // A pool that is gone took its workers with it: the jobs go unrun.
    if (const std::shared_ptr<WorkerPool> pool = pool_.lock()) pool->QueueJobs(jobs);
    // Destroys whatever was not queued because the pool is gone or stopped.
    jobs.clear();
}

// Gives up the jobs without running their destructors, and leaves nothing for the destructor to
// flush.
void WorkerPool::Batch::Release() {
    for (auto& job : jobs_) job.release();
    jobs_.clear();
    pool_.reset();
}

// ---------------------------------------------------------------------------
// PendingJobCounter

PendingJobCounter::PendingJobCounter(std::shared_ptr<RunContext> context)
    : context_(std::move(context)), count_(std::make_shared<Count>()) {}

int64_t PendingJobCounter::GetPending() const {
    std::lock_guard<std::mutex> lock(count_->mutex);
    return count_->pending;
}

bool PendingJobCounter::IsIdle() const {
    return GetPending() == 0;
}

bool PendingJobCounter::WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(count_->mutex);
    // The predicate is checked before sleeping, so an idle counter returns at once, even with a
    // zero limit.
    if (count_->idle.wait_for(lock, limit, [this] { return count_->pending == 0; })) return true;
    LogAlways("PendingJobCounter[%p]: %lld jobs still pending after %u ms, not waiting longer",
              static_cast<const void*>(this), static_cast<long long>(count_->pending),
              static_cast<unsigned>(limit.count()));
    return false;
}

PendingJobReference::PendingJobReference(const PendingJobCounter& counter)
    : count_(counter.count_) {
    std::lock_guard<std::mutex> lock(count_->mutex);
    ++count_->pending;
}

PendingJobReference::~PendingJobReference() {
    std::lock_guard<std::mutex> lock(count_->mutex);
    // The count falls when the wrapping job is destroyed, not when its Run ends. The reference
    // shares the count, so it may outlive the counter.
    if (--count_->pending == 0) count_->idle.notify_all();
}

// ---------------------------------------------------------------------------
// RefCountingJob, RefCountingOrderedJob

namespace {
std::shared_ptr<WorkerPool> LivePool(const PendingJobCounter& counter) {
    // The returned pointer keeps the pool alive while the caller queues on it.
    const auto& context = counter.GetRunContext();
    return context ? context->worker_pool.lock() : nullptr;
}
}  // namespace

RefCountingJob::RefCountingJob(const PendingJobCounter& counter, std::unique_ptr<Worker::Job> job)
    : reference_(counter), job_(std::move(job)) {}

// False leaves the job with the caller. True means it was taken, not that it will run: a stopped
// pool leaves the wrapper here, and its destruction lowers the count again.
bool RefCountingJob::Queue(const PendingJobCounter& counter, std::unique_ptr<Worker::Job>& job,
                           int32_t completion_queue) {
    std::shared_ptr<WorkerPool> pool = LivePool(counter);
    if (!pool) return false;
    std::unique_ptr<Worker::Job> wrapper =
        std::make_unique<RefCountingJob>(counter, std::move(job));
    pool->QueueJobOnWorker(wrapper, completion_queue);
    return true;
}

RefCountingOrderedJob::RefCountingOrderedJob(const PendingJobCounter& counter,
                                             std::unique_ptr<Worker::Job> job,
                                             std::shared_ptr<Worker::JobSequence> sequence)
    : OrderedJob(std::move(sequence)), reference_(counter), job_(std::move(job)) {}

// The order of these calls sets the order of completion, since each wrapper draws its sequence
// number when created. Without a live pool no number is drawn.
bool RefCountingOrderedJob::Queue(const PendingJobCounter& counter,
                                  std::unique_ptr<Worker::Job>& job,
                                  std::shared_ptr<Worker::JobSequence> sequence) {
    std::shared_ptr<WorkerPool> pool = LivePool(counter);
    if (!pool) return false;
    pool->QueueJob(
        std::make_unique<RefCountingOrderedJob>(counter, std::move(job), std::move(sequence)));
    return true;
}
