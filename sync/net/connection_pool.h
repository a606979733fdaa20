// The pool of connection stacks. Top layers of connections are registered
// here and handed out in shared pointers whose deleter gives the stack back;
// the pool's cleanup thread then stops the stack layer by layer (the layers
// below a thread hop on their own thread), deletes it and runs the cleanup
// functions its layers left. It also keeps the set of live connections, for
// network resets and for the release check at shutdown, and the registry of
// in-process pipes. One per core, owned by the manager and reached through
// the run context; made with std::make_shared (connections keep it alive).
//
// Threads: connections are made and dropped on the core message thread (or
// the HTTP client pool's thread); the live set, the cleanup queue and the
// records' finished marks are guarded by the pool mutex. Stop steps run only
// on the cleanup thread, or on the thread calling StopCleanupThread once that
// thread is gone, without the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sync/net/data_pipe.h"

class InProcPipeRegistry;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // Records in the last cleanup pass from which new connections are refused.
    static constexpr uint64_t kThrottleBacklog = 512;

    struct Cleanup {
        DataPipe::Stack stack;
        DataPipe::CleanupList cleanups;
        bool finished = false;  // under the pool mutex
    };

    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void Enable(bool enabled) { enabled_.store(enabled); }
    bool IsEnabled() const { return enabled_.load(); }

    // Registers the top layer; when the last pointer goes, the stack goes to
    // cleanup. The owner sets it CLOSED or FAILED before it lets go.
    template <class T>
    std::shared_ptr<T> MakeConnectionInt(T* top) {
        Register(top);
        std::shared_ptr<ConnectionPool> pool = shared_from_this();
        return std::shared_ptr<T>(top, [pool](T* layer) { pool->Release(layer); });
    }
    // For a CLOSED or FAILED top layer held without a shared pointer.
    void ReleaseConnection(DataPipe* top);
    // Queues the stack for stopping and deletion.
    void AddCleanup(DataPipe* top);

    bool CanAcceptConnections() const {
        return backlog_.load(std::memory_order_acquire) < kThrottleBacklog;
    }
    // Tells every live connection that the network was reloaded.
    void NotifyNetworkReset();
    // The core's hook on a network change and at shutdown.
    void RunCleanups() { NotifyNetworkReset(); }
    // True once no cleanup is queued and no connection is registered. A
    // connection still registered then is named in the log and refused with
    // a soft assertion: its owner never let it go.
    bool CheckReleased() const;
    // Joins the cleanup thread and finishes the queued cleanups here.
    void StopCleanupThread();

    size_t GetLiveCount() const;
    // Queued stacks whose cleanup has not finished yet.
    size_t GetUnfinishedCount() const;
    uint64_t GetBacklog() const { return backlog_.load(std::memory_order_acquire); }
    InProcPipeRegistry& in_proc_pipes() { return *in_proc_pipes_; }

private:
    void Register(DataPipe* top);
    void Release(DataPipe* top);
    // Queues the stack for cleanup, taking it out of the live set when it
    // was registered.
    void Queue(DataPipe* top, bool registered);
    void CleanupLoop();
    // Deletes the finished records. Mutex held.
    void EraseFinished();
    // One pass over the queued records; true when an unfinished one moved.
    bool RunPass(const std::vector<Cleanup*>& records);
    std::vector<Cleanup*> Snapshot();
    // The pause between passes while records wait on other threads.
    static std::chrono::microseconds PassDelay(int waits);

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Cleanup>> queue_;
    std::thread thread_;
    std::condition_variable wake_;
    bool stop_ = true;
    std::unordered_set<DataPipe*> live_;
    std::atomic<uint64_t> backlog_{0};
    std::atomic<bool> enabled_{false};
    std::unique_ptr<InProcPipeRegistry> in_proc_pipes_;
};
