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

#include "sync/net/sock_addr.h"
#include "sync/util/byte_vector.h"
#include "sync/util/load_meter.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_timer.h"

class BaseTask;
class ApiEventDispatcher;
class SyncApiConnection;
struct RunContext;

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

// Where a received peer packet came from.
struct PacketSource {
    SockAddr from;
    SockAddr local;
    int32_t reserved = 0;
    // Which of the two peer-packet magics the packet starts with: 1 or 2.
    int32_t kind = 0;
};

class SyncProcessPacketThreadMessage : public DireVazazuDazirud {
public:
    SyncProcessPacketThreadMessage(ByteVector packet, const PacketSource& source)
        : packet_(std::move(packet)), source_(source) {}
    void Run() override;

private:
    ByteVector packet_;
    PacketSource source_;
};

// Runs one local-API request; holds the connection until it has run or, when
// the queue is cleared at stop, until the pending web replies went out.
class SyncProcessApiActionMessage : public DireVazazuDazirud {
public:
    explicit SyncProcessApiActionMessage(SyncApiConnection* connection);
    ~SyncProcessApiActionMessage() override;
    void Run() override;

private:
    SyncApiConnection* connection_;
};

class SyncProcessApiEventsMessage : public DireVazazuDazirud {
public:
    explicit SyncProcessApiEventsMessage(ApiEventDispatcher* dispatcher)
        : dispatcher_(dispatcher) {}
    ~SyncProcessApiEventsMessage() override;
    void Run() override;

private:
    ApiEventDispatcher* dispatcher_;
};

// Ends the application with an exit code and a reason.
class ShutdownMessage : public DireVazazuDazirud {
public:
    ShutdownMessage(int32_t exitCode, std::string reason)
        : exit_code_(exitCode), reason_(std::move(reason)) {}
    void Run() override;

private:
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
    enum CompletionQueue { kDiskQueue = 0, kWorkerQueue = 1, kResolverQueue = 2, kQueueCount = 3 };

    // What a pass reaches outside the thread. Tests give their own; the
    // process-wide thread reads the core seconds clock and drives SyncManager.
    struct Hooks {
        std::function<int64_t()> clock;
        std::function<void()> load_state;
        std::function<void()> seconds_tick;
        std::function<void()> stop_worker_pool;
    };

    // The process-wide thread; made on first use, never destroyed. Its first
    // call must come before a second thread can make it.
    static ZuveZoruzedOruruv& GetInstance();
    static bool HasInstance();

    ZuveZoruzedOruruv();
    explicit ZuveZoruzedOruruv(Hooks hooks);
    ~ZuveZoruzedOruruv() override;

    // Clears stop, registers the completion queues and starts the thread.
    void Start(ThreadHandle* handle, std::shared_ptr<RunContext> context);
    using AlertableThread::Start;
    void RegisterCompleteQueues(std::shared_ptr<RunContext> context);

    // Takes ownership. False, with the message destroyed, after stop was set.
    bool PostMessage(DireVazazuDazirud* message);
    bool PostMessage(std::unique_ptr<DireVazazuDazirud> message);
    // Destroys every queued message, outside the queue mutex.
    void ClearQueue();

    void AddTask(BaseTask* task);
    void RemoveTask(BaseTask* task);

    int64_t Now() const { return hooks_.clock(); }
    bool IsCurrentThread() const;
    bool IsRunning() const { return !stopped_.load(); }
    double GetLoad() const { return load_meter_.GetLoad(); }
    ThreadTimerList& GetTimers() { return timers_; }
    int32_t GetCompletionQueueId(int queue) const { return queue_ids_[queue].load(); }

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
    void UnregisterQueue(int queue);
    static void Guarded(const char* what, const std::function<void()>& call);

    Hooks hooks_;
    std::mutex queue_mutex_;
    Queue queue_;
    std::vector<BaseTask*> tasks_;
    bool tasks_have_gaps_ = false;
    ThreadTimerList timers_{kTimerIntervalUs};
    std::atomic<int32_t> queue_ids_[kQueueCount] = {-1, -1, -1};
    std::shared_ptr<RunContext> context_;
    ThreadLoadMeter load_meter_;
    std::atomic<bool> stopped_{true};
    std::atomic<pthread_t> thread_{pthread_t{}};
};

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
