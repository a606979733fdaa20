// Worker threads and the jobs they run.
//
// Long work of the core (hashing, scans, database reads, encryption of
// connection traffic, DNS look-ups) runs as a Worker::Job on a worker thread.
// A worker only runs jobs: every job whose Run asks for completion is handed
// to the worker's Completer, which delivers it to the thread that owns the
// job's data; that thread calls Complete.
//
// Threads: QueueJob, Signal, GetLoad and Stop are safe from any thread. A job
// is touched by one thread at a time: its owner until it is queued, the worker
// during Run, the draining thread from the completion queue on.
//
// Locks: each worker's queue mutex guards only its queue; nothing is called
// out while it is held (jobs, monitors, completers all run without it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

#include "sync/posix/wincompat.h"

class JobActivityMonitor;

class Worker {
public:
    class Job;
    class OrderedJob;
    struct JobSequence;
    class Completer;
    class ThreadState;

    // How long Stop waits for the thread to finish its current job before it
    // leaves the thread behind.
    static constexpr std::chrono::milliseconds kDefaultStopTimeout{30000};
    // A worker looks at its queue at least this often, even unsignalled.
    static constexpr std::chrono::milliseconds kDefaultWakeInterval{5000};

    // The completer is not owned and must outlive the worker's thread.
    // Subclasses with their own thread body call Stop in their destructor,
    // before their own members go.
    explicit Worker(Completer* completer);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    virtual ~Worker();

    // Starts the thread. A stopped worker cannot be started again.
    virtual void Start();
    // Stops the thread and destroys the jobs still queued without running them.
    // Waits at most the stop timeout for the current job; a thread still busy
    // after that is left behind: it drops whatever it holds without touching
    // the worker again, and the stop is logged.
    void Stop();

    // The job must name a completion queue (a job without one stops the
    // process). With signal false the job waits until the worker next looks
    // at its queue (its next wake-up, or the end of its current batch).
    void QueueJob(std::unique_ptr<Job> job, bool signal);
    void Signal();
    // Jobs queued plus jobs taken in the current batch and not yet handed on.
    int64_t GetLoad() const;
    // The thread is awake and takes a job queued now without a signal.
    bool IsAwake() const;
    void SetStopTimeout(std::chrono::milliseconds timeout) { stop_timeout_ = timeout; }
    // Before Start: the thread reads the interval once, when it starts.
    void SetWakeInterval(std::chrono::milliseconds interval) { wake_interval_ = interval; }
    std::chrono::milliseconds GetWakeInterval() const { return wake_interval_; }

    // Tells the job's monitor that it started, then runs it.
    static bool RunJob(Job& job);
    // Thread entry; the argument is the worker.
    static int Thread(void* argument);

protected:
    // The thread body. Bodies of subclasses must reach the worker's data only
    // through a copy of GetThreadState() taken on entry, and return at once
    // when ThreadState::ProcessJob answers false.
    virtual void Run();

    const std::shared_ptr<ThreadState>& GetThreadState() const { return state_; }

private:
    void JoinThread();

    std::shared_ptr<ThreadState> state_;
    std::thread thread_;
    bool started_ = false;
    std::chrono::milliseconds stop_timeout_ = kDefaultStopTimeout;
    std::chrono::milliseconds wake_interval_ = kDefaultWakeInterval;
};

// The part of a worker that its thread shares with it. The thread holds it by
// shared reference, so a thread left behind by Stop can still finish safely.
class Worker::ThreadState {
public:
    using JobList = std::list<std::unique_ptr<Job>>;

    // Creates the events; a failure is logged under `worker`'s name and
    // leaves the state unable to run a thread (HasEvents answers false).
    ThreadState(Completer* completer, const void* worker);
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    bool HasEvents() const { return wake_event_ && exit_event_; }
    bool KeepRunning() const { return keep_running_.load(); }
    // Sets or clears the keep-running flag; returns its old value.
    bool ExchangeKeepRunning(bool value) { return keep_running_.exchange(value); }

    // The wake event: auto-reset, so a wait consumes the signal.
    void SetWake();
    void WaitWake(std::chrono::milliseconds timeout);

    void Append(std::unique_ptr<Job> job);
    // Whether jobs wait in the queue; read without the queue's lock.
    bool HasQueued() const { return queued_.load(std::memory_order_acquire) != 0; }
    // For thread bodies that announce when they are awake: sleeps until
    // signalled or `timeout` passed, unless jobs already wait or the worker
    // is stopping; the thread counts as awake from its return on.
    void Sleep(std::chrono::milliseconds timeout);
    // Whether the thread announced that it is awake and takes every job
    // appended now before it sleeps again, so that it needs no signal. A
    // body that never calls Sleep is never taken for awake.
    bool IsAwake() const;
    // Moves the whole queue out and counts it as running.
    JobList TakeBatch();
    // Moves the whole queue out without counting it.
    JobList TakeQueued();
    // For workers that keep asynchronous jobs in flight: takes the whole queue
    // when `room` is set or its first job is not asynchronous, else nothing.
    // The running count becomes the batch plus `in_flight`.
    JobList TakeBatchIf(bool room, size_t in_flight);
    // Returns jobs taken but not run to the front of the queue, in order.
    void PutBack(JobList& jobs);
    int64_t GetLoad() const;

    // Runs one job of a batch and hands it on: to the completer when Run asks
    // for completion, destroyed when Run threw (logged), released when Run
    // took care of itself. Answers false when the worker was left behind: the
    // job has been released and the caller must return without touching the
    // worker. `worker` only names the worker in log lines.
    bool ProcessJob(std::unique_ptr<Job> job, const void* worker);
    // Calls `step` (Run or FinishAsync of the job) and answers what it
    // answered; a throw is logged and sets *failed.
    static bool RunCaught(const std::function<bool()>& step, const Job& job, const void* worker,
                          bool* failed);
    // Hands on a job that ran, as ProcessJob does; false when the worker was
    // left behind (the job has been released).
    bool HandOn(std::unique_ptr<Job> job, bool complete, bool failed);
    // Destroys jobs taken but not run, unless the worker was left behind
    // (then they are released: their owners may be gone).
    void DiscardBatch(JobList& jobs);
    static void Release(JobList& jobs);

    void MarkExited();
    bool WaitExited(std::chrono::milliseconds timeout);
    void Abandon();

private:
    Completer* const completer_;
    std::atomic<bool> keep_running_{false};

    mutable std::recursive_mutex queue_mutex_;
    JobList queue_;
    // queue_.size(), kept under the queue's lock for the lock-free look.
    std::atomic<int64_t> queued_{0};
    std::atomic<int64_t> running_{0};

    EventHandle wake_event_ = nullptr;  // auto-reset
    // Cleared by the thread before it looks at its queue a last time and
    // sleeps; read by QueueJob after it appended a job. Both sides fence, so
    // either the thread sees the job or the queuer sees it asleep.
    std::atomic<bool> awake_{false};

    // Held while the thread touches anything outside this record.
    std::recursive_mutex life_mutex_;
    bool abandoned_ = false;

    EventHandle exit_event_ = nullptr;  // manual reset, set once
    std::atomic<bool> exited_{false};
};

// A unit of work. Run happens on a worker thread; Complete on the thread that
// drains the job's completion queue.
class Worker::Job {
public:
    using Activity = int32_t;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // Tells a live monitor that the job is gone, so that it is never asked
    // about a destroyed job.
    virtual ~Job();

    // True: hand the job to its owner's thread for Complete. False: the job
    // has taken care of itself and the worker releases it without destroying.
    virtual bool Run() = 0;
    // Asked after the job's asynchronous disk request finished; same answer
    // as Run.
    virtual bool FinishAsync() { return true; }
    virtual void Complete() = 0;
    // The ordering family of the job.
    virtual const std::type_info& GetTypeInfo() const { return typeid(Worker::Job); }
    // Order within one batch of a disk worker.
    virtual bool RunsBefore(const Job&) const { return false; }
    virtual void SetCompletionQueue(int32_t id) { completion_queue_ = id; }
    // False keeps the job in its completion queue for a later pass.
    virtual bool CanComplete() { return true; }
    // Order of finished jobs within one completion pass.
    virtual bool Precedes(const Job&) const { return false; }
    // Bit set of the kind of disk operation, for the thread's disk statistics.
    virtual uint32_t GetDiskOperation() const { return 1; }
    // The worker that must run the job; -1 lets the pool choose.
    virtual int32_t GetWorkerIndex() const { return -1; }
    // True when Run started asynchronous disk I/O.
    virtual bool IsAsync() const { return false; }
    // Called when a disk worker stops with the job's I/O still in flight.
    virtual void Abort() {}
    // For stuck-job reports and running-job lists, e.g. the file path.
    virtual std::string GetDescription() const { return std::string(); }
    // The readable name of the job's class.
    virtual const std::string& GetName() const;

    int32_t GetCompletionQueue() const { return completion_queue_; }
    bool IsAsyncDone() const { return async_done_.load(); }
    void SetAsyncDone(bool done) { async_done_.store(done); }
    bool GetDetectStuck() const { return detect_stuck_.load(); }
    void SetDetectStuck(bool detect) { detect_stuck_.store(detect); }

    Activity GetActivity() const { return activity_.load(); }
    // Registers the job under an activity kind. A job registered only under
    // "detect_stuck" may take a more specific kind; any other change is
    // refused and logged.
    void SetActivity(Activity kind, const std::shared_ptr<JobActivityMonitor>& monitor);
    void ClearActivity();
    void NotifyQueued();
    void NotifyStarted();
    void SetActivityInfo(Activity kind, const std::string& text);

private:
    std::shared_ptr<JobActivityMonitor> LiveMonitor() const;

    int32_t completion_queue_ = -1;
    std::atomic<bool> async_done_{false};
    std::atomic<Activity> activity_{0};
    std::weak_ptr<JobActivityMonitor> monitor_;
    mutable std::string name_;
    std::atomic<bool> detect_stuck_{true};
};

// Numbers handed to the ordered jobs of one stream and the number allowed to
// complete next, 64-bit so that they never wrap. A job destroyed without
// completing (dropped by a stopping worker or an unregistered queue) leaves
// its number here, and the sequence steps over it instead of holding every
// later job back.
//
// Threads: the numbers are handed out on the thread that creates the jobs
// and advanced on the one thread that drains them; a dropped job may go on
// any thread. The sequence's mutex guards all three, and nothing is called
// while it is held.
struct Worker::JobSequence {
    uint64_t next_to_hand_out = 0;
    uint64_t next_to_complete = 0;

    uint64_t HandOut();
    // True when `number` is next (advancing past it and any dropped numbers
    // before it); false while an earlier job is still to complete.
    bool Advance(uint64_t number);
    void Drop(uint64_t number);

private:
    std::mutex mutex_;
    std::set<uint64_t> dropped_;
};

// A job that completes strictly in the order its sequence handed out numbers,
// whatever order the workers finish in.
class Worker::OrderedJob : public Worker::Job {
public:
    explicit OrderedJob(std::shared_ptr<JobSequence> sequence);
    // A job that never completed gives its number up, so later jobs go on.
    ~OrderedJob() override;

    const std::type_info& GetTypeInfo() const override { return typeid(Worker::OrderedJob); }
    bool CanComplete() override;
    bool Precedes(const Job& other) const override;

    uint64_t GetSequenceNumber() const { return sequence_number_; }

private:
    uint64_t sequence_number_;
    std::shared_ptr<JobSequence> sequence_;
    bool completing_ = false;
};

// Where a worker hands finished jobs.
class Worker::Completer {
public:
    virtual ~Completer() = default;
    // Takes the job when it can deliver it; otherwise leaves it in `job` and
    // the caller destroys it.
    virtual void PostCompleted(std::unique_ptr<Job>& job) = 0;
};
