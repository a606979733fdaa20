// The core message thread: the one thread on which the core does its work.
// Other threads hand it work as messages (DireVazazuDazirud). It wakes at
// least every 500 ms and, in one pass under the core lock, runs the
// completions of finished worker jobs, the queued messages in posting order,
// the scheduled tasks that asked to run at once, the due thread timers and,
// when the core seconds clock has advanced, the timed tasks and
// SyncManager::SecondsTick.
//
// Threads: any thread posts. Only the message thread runs messages, tasks and
// the per-second step. Tasks are added, removed and scheduled only on the
// message thread or under the core lock.
//
// Locks: the queue mutex is a leaf lock, held only to append or to swap the
// queue out, never while calling out. The core lock is held for each whole
// pass and released while the thread waits; messages that touch sockets take
// the network lock inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/util/load_meter.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_timer.h"

class BaseTask;

// A message for the core message thread. The queue owns it from the moment it
// is posted; it is destroyed after the pass in which it ran, or unrun when the
// queue is cleared at stop.
class DireVazazuDazirud {
public:
    DireVazazuDazirud() = default;
    DireVazazuDazirud(const DireVazazuDazirud&) = delete;
    DireVazazuDazirud& operator=(const DireVazazuDazirud&) = delete;
    virtual ~DireVazazuDazirud() = default;
    virtual void Run() = 0;
};

// Ends the application with an exit code and a reason, through the
// platform services of the core that asked.
class ShutdownMessage : public DireVazazuDazirud {
public:
    ShutdownMessage(std::shared_ptr<PlatformServices> platform, int32_t exit_code,
                    std::string reason)
        : platform_(std::move(platform)), exit_code_(exit_code), reason_(std::move(reason)) {}
    void Run() override;

private:
    std::shared_ptr<PlatformServices> platform_;
    int32_t exit_code_;
    std::string reason_;
};

class GenericCallbackMessageT : public DireVazazuDazirud {
public:
    explicit GenericCallbackMessageT(std::function<void()> callback)
        : callback_(std::move(callback)) {}
    // An empty callable throws std::bad_function_call.
    void Run() override { callback_(); }

private:
    std::function<void()> callback_;
};

class ZuveZoruzedOruruv : public AlertableThread {
public:
    static constexpr uint32_t kWaitMs = 500;
    static constexpr int32_t kTimerIntervalUs = 10000;

    // What a pass reaches outside the thread, set by the core that owns it
    // before the thread starts (tests give their own). Without a clock the
    // steady clock is read (and the cached copy refreshed) on each pass.
    struct Hooks {
        std::function<int64_t()> clock;
        std::function<void()> load_state;
        std::function<void()> seconds_tick;
        std::function<void()> stop_worker_pool;
    };

    // A source of finished jobs (a worker pool, the disk pools, the resolver)
    // whose completions run on this thread: drain runs the ones that are
    // ready, release (may be empty) lets go of the source when the thread
    // stops. The owner of the source registers it; the thread knows no pool.
    struct Completer {
        std::string name;
        std::function<void()> drain;
        std::function<void()> release;
    };

    // The program's core's thread: made on first use by whichever thread
    // comes first (safely), never destroyed. Process-wide because components
    // without a core of their own (the settings file, scheduled tasks made
    // without a thread, the free functions below) post to it. Any other core
    // of the process makes its own thread and is reached through its run
    // context (RunContext::message_thread).
    static ZuveZoruzedOruruv& GetInstance();
    static bool HasInstance();

    ZuveZoruzedOruruv();
    explicit ZuveZoruzedOruruv(Hooks hooks);
    ~ZuveZoruzedOruruv() override;

    // Before Start.
    void SetHooks(Hooks hooks);
    // Before Start, or on the thread: drained in the order added, from the
    // next pass on. The completers are released and forgotten at stop.
    void AddCompleter(Completer completer);
    // Clears stop and starts the thread.
    void Start(ThreadHandle* handle) override;
    // Wakes the thread for a pass; a completer's source calls it when a job
    // has finished.
    void WakeForCompletions() { Wake(); }

    // Takes ownership. False, with the message destroyed, after stop was set.
    bool PostMessage(DireVazazuDazirud* message);
    bool PostMessage(std::unique_ptr<DireVazazuDazirud> message);
    // Queues the callable; false (dropped) after stop was set.
    bool Post(std::function<void()> callback);
    // Runs the callable at once when the caller is this thread or holds the
    // core lock; otherwise posts it. An empty callable is ignored.
    void RunOrPost(std::function<void()> callback);
    // Destroys every queued message, outside the queue mutex.
    void ClearQueue();

    void AddTask(BaseTask* task);
    void RemoveTask(BaseTask* task);

    int64_t Now() const { return hooks_.clock(); }
    bool IsCurrentThread() const;
    bool IsRunning() const { return !stopped_.load(); }
    double GetLoad() const { return load_meter_.GetLoad(); }
    ThreadTimerList& GetTimers() { return timers_; }

    // The thread body and one pass of it (after the wait), for the thread and
    // for tests that drive passes themselves.
    int Run() override;
    void RunPass();

private:
    using Queue = std::vector<std::unique_ptr<DireVazazuDazirud>>;

    void FirstTick();
    void DrainCompletions();
    void RunTasks(bool timed);
    void CompactTasks();
    void SecondsStep();
    void AfterLoop();
    static void Guarded(const char* what, const std::function<void()>& call);

    Hooks hooks_;
    std::mutex queue_mutex_;
    Queue queue_;
    std::vector<BaseTask*> tasks_;
    bool tasks_have_gaps_ = false;
    ThreadTimerList timers_{kTimerIntervalUs};
    std::vector<Completer> completers_;
    ThreadLoadMeter load_meter_;
    std::atomic<bool> stopped_{true};
    std::atomic<pthread_t> thread_{pthread_t{}};
};

// The free functions reach the program's core's thread (GetInstance).
bool HasMessageThread();
bool IsMessageThread();
bool IsMessageThreadRunning();
// Posts to the process-wide thread when it exists; otherwise destroys the
// message. False when the message was not queued.
bool PostDireVazazuDazirud(DireVazazuDazirud* message);
bool PostToMessageThread(std::function<void()> callback);
// Runs the callable at once when the caller is the message thread or holds the
// core lock; otherwise posts it. An empty callable is ignored.
void RunInMessageThread(std::function<void()> callback);
