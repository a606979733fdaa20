/*
 * Takes connection stacks apart in the background. A stack its owner gives up becomes a record
 * with a list of steps, which one thread runs from the back until the list is empty. A step that
 * has to wait for another thread stays in the list and is tried again in the next pass, after a
 * pause that grows while nothing moves. The mutex is released while steps run, since they call
 * into the layers. Stopping joins the thread, then runs the same passes on the caller's thread
 * until no record is left.
 */
#include "sync/net/connection_pool.h"

#include <cmath>

#include "sync/logging/pnlog.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/util/posix/thread_signal_stack.h"

ConnectionPool::ConnectionPool() : in_proc_pipes_(std::make_unique<InProcPipeRegistry>()) {}

ConnectionPool::~ConnectionPool() {
    // The thread uses the members and must be joined first; destroying a std::thread that is still
    // joinable ends the process.
    StopCleanupThread();
}

void ConnectionPool::Register(DataPipe* top) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(top);
}

void ConnectionPool::Release(DataPipe* top) {
    Queue(top, true);
}

void ConnectionPool::ReleaseConnection(DataPipe* top) {
    Register(top);
    Release(top);
}

void ConnectionPool::AddCleanup(DataPipe* top) {
    Queue(top, false);
}

void ConnectionPool::Queue(DataPipe* top, bool registered) {
    auto record = std::make_unique<Cleanup>();
    Cleanup* cleanup = record.get();
    DataPipe::Stack& stack = cleanup->stack;
    // Steps run from the back, so this one, pushed first, runs last: the stack is deleted only
    // after the stop steps have gone, and the cleanup functions run after that, so they must not
    // touch the layers.
    stack.Push([top, cleanup] {
        top->Close();
        delete top;
        for (auto& function : cleanup->cleanups) function();
        cleanup->cleanups.clear();
        cleanup->stack.Done();
    });
    stack.Push([top, cleanup] {
        cleanup->stack.Await();
        top->StopStackWorkers(cleanup->cleanups, cleanup->stack);
    });
    // A released connection leaves the live set and enters the queue in one
    // step: whoever sees it gone from one finds it in the other.
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered) live_.erase(top);
    queue_.push_back(std::move(record));
    if (!thread_.joinable()) {
        stop_ = false;
        thread_ = StartThreadWithSignalStack([this] { CleanupLoop(); });
    }
    wake_.notify_all();
}

// An S-curve in the number of waits: about 1.7 ms at 0, 50.5 ms at 15, and close to 100 ms from
// there on up.
std::chrono::microseconds ConnectionPool::PassDelay(int waits) {
    const double us = 1000.0 + 49500.0 * (1.0 + std::tanh(waits / 6.0 - 2.5));
    return std::chrono::microseconds(static_cast<int64_t>(us));
}

void ConnectionPool::EraseFinished() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        it = (*it)->finished ? queue_.erase(it) : it + 1;
    }
}

// Call with the mutex held. The raw pointers stay valid after it is released: new records only
// move the owning pointers, and records are erased only by the thread that runs the passes.
std::vector<ConnectionPool::Cleanup*> ConnectionPool::Snapshot() {
    EraseFinished();
    std::vector<Cleanup*> records;
    records.reserve(queue_.size());
    for (auto& record : queue_) records.push_back(record.get());
    backlog_.store(records.size(), std::memory_order_release);
    return records;
}

bool ConnectionPool::RunPass(const std::vector<Cleanup*>& records) {
    bool moved = false;
    for (Cleanup* record : records) {
        DataPipe::Stack& stack = record->stack;
        bool progressed = false;
        while (!stack.empty()) {
            stack.progress = false;
            // A copy: the step removes itself from the list.
            DataPipe::Stack::Step step = stack.steps.back();
            step();
            if (!stack.progress) break;
            progressed = true;
        }
        if (stack.empty()) {
            // Other threads count the unfinished records; the steps ran
            // without the mutex, which is free here.
            std::lock_guard<std::mutex> lock(mutex_);
            record->finished = true;
        } else if (progressed) {
            moved = true;
        }
    }
    return moved;
}

void ConnectionPool::CleanupLoop() {
    int waits = 0;
    bool handled = false;
    for (;;) {
        std::vector<Cleanup*> records;
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (handled) {
                // No predicate here: a new record or a stop ends the pause early, and a timeout
                // simply leads to the next try.
                wake_.wait_for(lock, PassDelay(waits));
                ++waits;
            } else {
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            }
            stop = stop_;
            records = Snapshot();
        }
        handled = !records.empty();
        if (RunPass(records)) waits = 0;
        if (stop) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EraseFinished();
}

void ConnectionPool::StopCleanupThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        thread.swap(thread_);
        wake_.notify_all();
    }
    // Joined without the mutex, which the loop needs to take its last snapshot and leave.
    if (thread.joinable()) thread.join();
    int waits = 0;
    for (;;) {
        std::vector<Cleanup*> records;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records = Snapshot();
        }
        if (records.empty()) break;
        if (RunPass(records)) waits = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, PassDelay(waits++));
    }
    backlog_.store(0, std::memory_order_release);
}

void ConnectionPool::NotifyNetworkReset() {
    std::vector<DataPipe*> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy.assign(live_.begin(), live_.end());
    }
    // The mutex is not held during the call, because a reset may release connections and that
    // locks it again. A pipe released by an earlier call in this loop is skipped.
    for (DataPipe* pipe : copy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (live_.count(pipe) == 0) continue;
        }
        pipe->OnNetworkReset();
    }
}

bool ConnectionPool::CheckReleased() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) return false;
    for (DataPipe* pipe : live_) {
        DebugLog(kPipeLogCategory, "%S[%p]: Unreleased pipe %p", "ConnectionPool",
                 static_cast<const void*>(this), static_cast<void*>(pipe));
    }
    SOFT_ASSERT(live_.empty());
    return live_.empty();
}

size_t ConnectionPool::GetLiveCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

size_t ConnectionPool::GetUnfinishedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& record : queue_)
        if (!record->finished) ++count;
    return count;
}
