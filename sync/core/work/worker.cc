#include "sync/core/work/worker.h"

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/logging/pnlog.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/type_name.h"
#include "sync/util/util_helpers.h"

// ---------------------------------------------------------------------------
// Worker::Job

Worker::Job::~Job() {
    ClearActivity();
}

const std::string& Worker::Job::GetName() const {
    if (name_.empty()) {
        name_ = ReadableTypeName(typeid(*this));
        auto at = name_.find("class ");
        if (at != std::string::npos) name_.erase(at, 6);
    }
    return name_;
}

std::shared_ptr<JobActivityMonitor> Worker::Job::LiveMonitor() const {
    if (activity_.load() == kJobActivityNone) return nullptr;
    return monitor_.lock();
}

void Worker::Job::SetActivity(Activity kind, const std::shared_ptr<JobActivityMonitor>& monitor) {
    if (kind == kJobActivityNone || !monitor) return;
    Activity current = activity_.load();
    if (current == kJobActivityNone || current == kJobActivityDetectStuck) {
        // A monitor that is let go of must not keep the job listed: it would
        // hear nothing of the job's end.
        std::shared_ptr<JobActivityMonitor> previous = LiveMonitor();
        if (previous && previous != monitor) previous->OnJobDestroyed(this);
        activity_.store(kind);
        monitor_ = monitor;
        return;
    }
    if (kind == kJobActivityDetectStuck || kind == current) return;
    LogAlways("Attempt to change activity from %s(%d) to %s(%d)",
              JobActivityInfo::Get(current)->display, static_cast<int>(current),
              JobActivityInfo::Get(kind)->display, static_cast<int>(kind));
}

void Worker::Job::ClearActivity() {
    // The monitor is kept: a job queued again for its next step is counted
    // again. Telling it twice (completion, then the destructor) is harmless.
    if (auto monitor = LiveMonitor()) monitor->OnJobDestroyed(this);
}

void Worker::Job::NotifyQueued() {
    if (auto monitor = LiveMonitor()) monitor->OnJobQueued(this);
}

void Worker::Job::NotifyStarted() {
    if (auto monitor = LiveMonitor()) monitor->OnJobStarted(this);
}

void Worker::Job::SetActivityInfo(Activity kind, const std::string& text) {
    if (kind == kJobActivityNone) return;
    if (auto monitor = monitor_.lock()) monitor->SetJobInfo(kind, text);
}

// ---------------------------------------------------------------------------
// Worker::OrderedJob

uint64_t Worker::JobSequence::HandOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_to_hand_out++;
}

bool Worker::JobSequence::Advance(uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!dropped_.empty() && *dropped_.begin() <= next_to_complete) {
        if (*dropped_.begin() == next_to_complete) ++next_to_complete;
        dropped_.erase(dropped_.begin());
    }
    if (number != next_to_complete) return false;
    ++next_to_complete;
    return true;
}

void Worker::JobSequence::Drop(uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (number >= next_to_complete) dropped_.insert(number);
}

Worker::OrderedJob::OrderedJob(std::shared_ptr<JobSequence> sequence)
    : sequence_number_(sequence->HandOut()), sequence_(std::move(sequence)) {}

Worker::OrderedJob::~OrderedJob() {
    if (!completing_) sequence_->Drop(sequence_number_);
}

bool Worker::OrderedJob::CanComplete() {
    if (!sequence_->Advance(sequence_number_)) return false;
    completing_ = true;
    return true;
}

bool Worker::OrderedJob::Precedes(const Job& other) const {
    if (other.GetTypeInfo() != typeid(Worker::OrderedJob)) return false;
    return sequence_number_ < static_cast<const OrderedJob&>(other).sequence_number_;
}

// ---------------------------------------------------------------------------
// Worker::ThreadState

Worker::ThreadState::ThreadState(Completer* completer, const void* worker) : completer_(completer) {
    wake_event_ = CreateEvent(nullptr, false, false, nullptr);
    exit_event_ = wake_event_ ? CreateEvent(nullptr, true, false, nullptr) : nullptr;
    if (!HasEvents()) {
        DebugLog(LOG_FS, "WORKER[%p]: CreateEvent failed, error = %u", worker,
                 static_cast<unsigned>(errno));
    }
}

Worker::ThreadState::~ThreadState() {
    if (wake_event_) CloseEvent(wake_event_);
    if (exit_event_) CloseEvent(exit_event_);
}

void Worker::ThreadState::SetWake() {
    if (wake_event_) SetEvent(wake_event_);
}

void Worker::ThreadState::WaitWake(std::chrono::milliseconds timeout) {
    WaitForEvent(wake_event_, static_cast<uint32_t>(timeout.count()));
}

void Worker::ThreadState::Append(std::unique_ptr<Job> job) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    queue_.push_back(std::move(job));
    queued_.store(static_cast<int64_t>(queue_.size()), std::memory_order_release);
}

void Worker::ThreadState::Sleep(std::chrono::milliseconds timeout) {
    awake_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!HasQueued() && KeepRunning()) WaitWake(timeout);
    awake_.store(true);
}

bool Worker::ThreadState::IsAwake() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return awake_.load();
}

Worker::ThreadState::JobList Worker::ThreadState::TakeBatch() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    JobList jobs;
    jobs.swap(queue_);
    // Counted as running before they leave the queued count, so that a load
    // read in between counts them twice rather than not at all.
    running_.store(static_cast<int64_t>(jobs.size()));
    queued_.store(0, std::memory_order_release);
    return jobs;
}

Worker::ThreadState::JobList Worker::ThreadState::TakeQueued() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    JobList jobs;
    jobs.swap(queue_);
    queued_.store(0, std::memory_order_release);
    return jobs;
}

int64_t Worker::ThreadState::GetLoad() const {
    // Without the queue's lock: the pool asks every worker for each job it
    // places, and a moment's skew between the two counts only shifts a pick.
    return queued_.load(std::memory_order_acquire) + running_.load();
}

Worker::ThreadState::JobList Worker::ThreadState::TakeBatchIf(bool room, size_t in_flight) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    JobList jobs;
    if (room || (!queue_.empty() && !queue_.front()->IsAsync())) jobs.swap(queue_);
    running_.store(static_cast<int64_t>(jobs.size() + in_flight));
    queued_.store(static_cast<int64_t>(queue_.size()), std::memory_order_release);
    return jobs;
}

void Worker::ThreadState::PutBack(JobList& jobs) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    running_.fetch_sub(static_cast<int64_t>(jobs.size()));
    queue_.splice(queue_.begin(), jobs);
    queued_.store(static_cast<int64_t>(queue_.size()), std::memory_order_release);
}

bool Worker::ThreadState::RunCaught(const std::function<bool()>& step, const Job& job,
                                    const void* worker, bool* failed) {
    *failed = true;
    try {
        bool complete = step();
        *failed = false;
        return complete;
    } catch (const std::exception& e) {
        LogAlways("WORKER[%p]: job %s threw: %s", worker, job.GetName().c_str(), e.what());
    } catch (...) {
        LogAlways("WORKER[%p]: job %s threw an unknown exception", worker, job.GetName().c_str());
    }
    return false;
}

bool Worker::ThreadState::ProcessJob(std::unique_ptr<Job> job, const void* worker) {
    bool failed = false;
    Job& ran = *job;
    const bool complete = RunCaught([&ran] { return Worker::RunJob(ran); }, ran, worker, &failed);
    return HandOn(std::move(job), complete, failed);
}

bool Worker::ThreadState::HandOn(std::unique_ptr<Job> job, bool complete, bool failed) {
    std::lock_guard<std::recursive_mutex> life(life_mutex_);
    if (abandoned_) {
        job.release();
        return false;
    }
    // No longer counted once it is being handed on, so a load read after the
    // completer has the job never still includes it.
    running_.fetch_sub(1);
    if (failed) {
        // Before the job's own destructor runs: the monitor may be reading
        // its description from another thread.
        job->ClearActivity();
        job.reset();
    } else if (complete) {
        completer_->PostCompleted(job);
        job.reset();
    } else {
        job.release();
    }
    return true;
}

void Worker::ThreadState::DiscardBatch(JobList& jobs) {
    std::lock_guard<std::recursive_mutex> life(life_mutex_);
    if (abandoned_) {
        Release(jobs);
        return;
    }
    jobs.clear();
    running_.store(0);
}

void Worker::ThreadState::Release(JobList& jobs) {
    for (auto& job : jobs) job.release();
    jobs.clear();
}

void Worker::ThreadState::MarkExited() {
    exited_.store(true);
    SetEvent(exit_event_);
}

bool Worker::ThreadState::WaitExited(std::chrono::milliseconds timeout) {
    if (!exited_.load()) WaitForEvent(exit_event_, static_cast<uint32_t>(timeout.count()));
    return exited_.load();
}

void Worker::ThreadState::Abandon() {
    std::lock_guard<std::recursive_mutex> life(life_mutex_);
    abandoned_ = true;
}

// ---------------------------------------------------------------------------
// Worker

Worker::Worker(Completer* completer)
    : state_(std::make_shared<ThreadState>(completer, static_cast<const void*>(this))) {
    DebugLog(LOG_FS, "WORKER[%p]: created", static_cast<void*>(this));
}

Worker::~Worker() {
    Stop();
    DebugLog(LOG_FS, "WORKER[%p]: deleted", static_cast<void*>(this));
}

void Worker::Start() {
    if (started_) return;
    started_ = true;
    // Without its events the thread could neither sleep nor be stopped.
    if (!state_->HasEvents()) return;
    InitCpuSocketAffinity();
    state_->ExchangeKeepRunning(true);
    thread_ = std::thread([this, state = state_] {
        EnsureThreadSignalStack();
        Thread(this);
        state->MarkExited();
    });
}

void Worker::Stop() {
    if (!state_->ExchangeKeepRunning(false)) return;
    state_->SetWake();
    JoinThread();
    // Destroyed here, on the stopping thread, where their owners are known
    // to be alive.
    ThreadState::JobList leftovers = state_->TakeQueued();
    leftovers.clear();
}

void Worker::JoinThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A job is stopping its own worker: the thread cannot wait for itself.
        state_->Abandon();
        thread_.detach();
        return;
    }
    if (state_->WaitExited(stop_timeout_)) {
        thread_.join();
        return;
    }
    LogAlways("WORKER[%p]: thread did not stop within %u ms, leaving it behind",
              static_cast<void*>(this), static_cast<unsigned>(stop_timeout_.count()));
    state_->Abandon();
    thread_.detach();
}

void Worker::QueueJob(std::unique_ptr<Job> job, bool signal) {
    HARD_ASSERT(job && job->GetCompletionQueue() != -1);
    // The job is not visible to the thread until appended, so the monitor
    // still hears of it as queued before it hears of it as started.
    job->NotifyQueued();
    state_->Append(std::move(job));
    // An awake worker takes the job before it sleeps: waking it would only
    // cost this thread a system call for every job.
    if (signal && !state_->IsAwake()) state_->SetWake();
}

void Worker::Signal() {
    state_->SetWake();
}

int64_t Worker::GetLoad() const {
    return state_->GetLoad();
}

bool Worker::IsAwake() const {
    return state_->IsAwake();
}

bool Worker::RunJob(Job& job) {
    job.NotifyStarted();
    return job.Run();
}

int Worker::Thread(void* argument) {
    static_cast<Worker*>(argument)->Run();
    return 0;
}

void Worker::Run() {
    const std::shared_ptr<ThreadState> state = state_;
    const void* self = this;
    const std::chrono::milliseconds wake_interval = wake_interval_;
    DebugLog(LOG_FS, "WORKER[%p]: thread start", self);
    while (state->KeepRunning()) {
        // An idle worker sleeps at once instead of watching its queue: on a
        // busy machine the cores it would hold are the ones the threads that
        // queue its jobs need. A signal that came while it was awake stays
        // set, and only makes the next wait return at once.
        state->Sleep(wake_interval);
        ThreadState::JobList jobs = state->TakeBatch();
        if (!state->KeepRunning()) {
            state->DiscardBatch(jobs);
            break;
        }
        while (!jobs.empty()) {
            std::unique_ptr<Job> job = std::move(jobs.front());
            jobs.pop_front();
            if (!state->ProcessJob(std::move(job), self)) {
                ThreadState::Release(jobs);
                return;
            }
        }
    }
    DebugLog(LOG_FS, "WORKER[%p]: thread stop", self);
}
