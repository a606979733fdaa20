#include "sync/fs/disk_io_worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"

namespace {

// The idle I/O class of the Linux block layer: the thread gets disk time
// only when no other program asks for it.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;

// Puts the calling thread's disk I/O into the idle class; false when the
// system refused.
bool ThrottleThreadDiskIO() {
    const int priority = kIoprioClassIdle << kIoprioClassShift;
    return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, priority) == 0;
}

thread_local DiskIOWorker::CurrentJob t_current;
thread_local DiskIOWorker* t_worker = nullptr;
// The jobs the running thread body gathers for the core's worker pool.
thread_local WorkerPool::Batch* t_pool_batch = nullptr;
// The steps the running thread body runs once it is idle.
using IdleSteps = std::vector<std::function<void()>>;
thread_local IdleSteps* t_idle_steps = nullptr;

// Points the thread at the body's batch while the body runs.
class PoolBatchScope {
public:
    explicit PoolBatchScope(WorkerPool::Batch* batch) { t_pool_batch = batch; }
    ~PoolBatchScope() { t_pool_batch = nullptr; }
    PoolBatchScope(const PoolBatchScope&) = delete;
    PoolBatchScope& operator=(const PoolBatchScope&) = delete;
};

// Points the thread at the body's idle steps while the body runs.
class IdleStepsScope {
public:
    explicit IdleStepsScope(IdleSteps* steps) { t_idle_steps = steps; }
    ~IdleStepsScope() { t_idle_steps = nullptr; }
    IdleStepsScope(const IdleStepsScope&) = delete;
    IdleStepsScope& operator=(const IdleStepsScope&) = delete;
};

// Runs the steps gathered so far, in order (a throw is logged); false when
// there were none.
bool RunIdleSteps(IdleSteps& steps, const void* self) {
    if (steps.empty()) return false;
    IdleSteps running;
    running.swap(steps);
    for (auto& step : running) {
        try {
            step();
        } catch (const std::exception& e) {
            LogMessage(LOG_FS, "DISK_WORKER[%p]: idle step threw: %s", self, e.what());
        } catch (...) {
            LogMessage(LOG_FS, "DISK_WORKER[%p]: idle step threw", self);
        }
    }
    return true;
}

// Marks the job as the one the thread runs while it lives.
class RunningJob {
public:
    RunningJob(const std::shared_ptr<Worker::ThreadState>& worker, Worker::Job* job) {
        t_current = DiskIOWorker::CurrentJob{worker, job};
    }
    ~RunningJob() { t_current = DiskIOWorker::CurrentJob{}; }
};

// One job of a batch: records its operation bits while it runs.
bool RunDiskJob(const std::shared_ptr<Worker::ThreadState>& state, ThreadDiskStats* stats,
                Worker::Job& job, const void* self, bool* failed) {
    RunningJob running(state, &job);
    stats->current_operation.store(job.GetDiskOperation());
    const bool complete =
        Worker::ThreadState::RunCaught([&job] { return Worker::RunJob(job); }, job, self, failed);
    stats->accumulated_operations.fetch_or(stats->current_operation.exchange(0));
    return complete;
}

// Hands on the in-flight jobs whose asynchronous part is done: finished and
// completed while the worker runs, destroyed when it stops. False when the
// worker was left behind (everything has been released).
bool FinishDoneJobs(Worker::ThreadState& state, Worker::ThreadState::JobList& in_flight,
                    bool running, const void* self) {
    for (auto it = in_flight.begin(); it != in_flight.end();) {
        if (!(*it)->IsAsyncDone()) {
            ++it;
            continue;
        }
        std::unique_ptr<Worker::Job> job = std::move(*it);
        it = in_flight.erase(it);
        bool failed = true;  // a stopping worker destroys it without completion
        bool complete = false;
        if (running) {
            Worker::Job& finished = *job;
            complete = Worker::ThreadState::RunCaught(
                [&finished] { return finished.FinishAsync(); }, finished, self, &failed);
        }
        if (!state.HandOn(std::move(job), complete, failed)) {
            Worker::ThreadState::Release(in_flight);
            return false;
        }
    }
    return true;
}

}  // namespace

DiskIOWorker::DiskIOWorker(Completer* completer, std::string drive_path, int64_t drive_id,
                           int32_t drive_type, uint64_t in_flight_limit, bool low_priority)
    : Worker(completer),
      drive_path_(std::move(drive_path)),
      drive_id_(drive_id),
      drive_type_(drive_type),
      in_flight_limit_(in_flight_limit > 0 ? in_flight_limit : 1),
      low_priority_(low_priority),
      shared_(std::make_shared<Shared>()) {}

DiskIOWorker::~DiskIOWorker() {
    // Before this object's members go: the thread body reads none of them
    // after it started, but Stop must not run against a half-destroyed worker.
    Stop();
}

DiskIOWorker::CurrentJob DiskIOWorker::GetCurrentJob() {
    return t_current;
}

DiskIOWorker* DiskIOWorker::GetCurrentWorker() {
    return t_worker;
}

bool DiskIOWorker::QueueOnPoolLater(const std::shared_ptr<WorkerPool>& pool,
                                    std::unique_ptr<Job>& job) {
    if (t_pool_batch == nullptr || !pool || !job) return false;
    t_pool_batch->Add(pool, job);
    return true;
}

bool DiskIOWorker::RunWhenIdle(std::function<void()>& step) {
    if (t_idle_steps == nullptr || !step) return false;
    t_idle_steps->push_back(std::move(step));
    return true;
}

std::shared_ptr<ThreadDiskStats> DiskIOWorker::GetStats() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stats;
}

void DiskIOWorker::SampleStats() {
    if (std::shared_ptr<ThreadDiskStats> stats = GetStats()) stats->Sample();
}

double DiskIOWorker::GetLoad() const {
    std::shared_ptr<ThreadDiskStats> stats = GetStats();
    return stats ? stats->load.GetLoad() : 0.0;
}

void DiskIOWorker::Run() {
    // Everything the thread needs is copied here, on entry.
    const std::shared_ptr<ThreadState> state = GetThreadState();
    const std::shared_ptr<Shared> shared = shared_;
    const int64_t drive = drive_id_;
    const size_t limit = static_cast<size_t>(in_flight_limit_);
    const bool low_priority = low_priority_;
    const void* self = this;
    t_worker = this;  // only compared, never reached through, by others

    const char* priority = "normal";
    if (low_priority) {
        if (ThrottleThreadDiskIO()) {
            priority = "low";
        } else {
            DebugLog(LOG_FS, "DISK_WORKER[%p]: ioprio_set failed - %d", self, errno);
        }
    }
    DebugLog(LOG_FS, "DISK_WORKER[%p]: diskio thread start, drive_id = %Lu, priority = %s", self,
             static_cast<uint64_t>(drive), priority);
    const std::shared_ptr<ThreadDiskStats> owned = ShareDiskStatsForThread();
    ThreadDiskStats* stats = owned.get();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stats = owned;
    }

    const std::chrono::milliseconds wake_interval = GetWakeInterval();
    ThreadState::JobList in_flight;
    // Jobs on their way to the core's pool; a thread left behind lets go of
    // them with the rest of what it holds.
    WorkerPool::Batch pool_batch;
    const PoolBatchScope batch_scope(&pool_batch);
    IdleSteps idle_steps;
    const IdleStepsScope steps_scope(&idle_steps);
    bool skip_wait = false;
    bool aborted = false;
    for (;;) {
        // Nothing gathered for the pool waits while this thread sleeps.
        pool_batch.Flush();
        // The jobs the steps finish are handed on without a wait.
        const bool stepped = RunIdleSteps(idle_steps, self);
        if (!stepped && !(skip_wait && in_flight.empty())) {
            stats->load.BeginWait();
            state->WaitWake(wake_interval);
            stats->load.EndWait();
        }
        skip_wait = false;
        const bool running = state->KeepRunning();
        // A draining worker goes on as if running until its queue and its
        // in-flight jobs are done.
        const bool draining = !running && shared->drain_on_stop.load();
        const bool active = running || draining;
        if (!active && !aborted) {
            for (auto& job : in_flight) job->Abort();
            aborted = true;
        }
        // First the jobs whose asynchronous part is done, so that the room
        // they leave is used in this very cycle.
        if (!FinishDoneJobs(*state, in_flight, active, self)) {
            pool_batch.Release();
            return;
        }
        if (!active) {
            if (in_flight.empty()) break;
            continue;
        }

        ThreadState::JobList batch = state->TakeBatchIf(in_flight.size() < limit, in_flight.size());
        if (draining && batch.empty() && in_flight.empty()) break;
        // list::sort is stable: jobs that do not order themselves keep their
        // queue order.
        batch.sort([](const std::unique_ptr<Job>& a, const std::unique_ptr<Job>& b) {
            return a->RunsBefore(*b);
        });
        // Whether to go on is asked again after every job: a stop may come
        // in the middle of a batch, and a draining worker finishes it.
        auto go_on = [&state, &shared] {
            return state->KeepRunning() || shared->drain_on_stop.load();
        };
        while (!batch.empty() && go_on()) {
            std::unique_ptr<Job> job = std::move(batch.front());
            batch.pop_front();
            bool failed = false;
            const bool complete = RunDiskJob(state, stats, *job, self, &failed);
            const bool async = complete && !failed && job->IsAsync();
            if (async) {
                in_flight.push_back(std::move(job));
            } else if (!state->HandOn(std::move(job), complete, failed)) {
                pool_batch.Release();
                ThreadState::Release(batch);
                ThreadState::Release(in_flight);
                return;
            }
            // No synchronous job runs back to back with others while
            // asynchronous ones wait for their completion.
            if (in_flight.size() >= limit || (!async && !in_flight.empty())) break;
        }
        if (batch.empty()) {
            // Stopping wakes the thread once: look again without waiting.
            if (!state->KeepRunning() && shared->drain_on_stop.load()) skip_wait = true;
            continue;
        }
        if (go_on()) {
            state->PutBack(batch);
            skip_wait = true;
        } else {
            state->DiscardBatch(batch);  // stopping: destroyed unrun
        }
    }
    pool_batch.Flush();
    DebugLog(LOG_FS, "DISK_WORKER[%p]: diskio thread stop, drive_id = %Lu", self,
             static_cast<uint64_t>(drive));
}
