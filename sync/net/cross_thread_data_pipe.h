// The two halves of a thread hop inside a connection stack. The upper half
// (DataPipeToDifferentThread; DataPipeMessageThread on the core message
// thread) runs on the upper thread, the lower half (DataPipeFromDifferentThread;
// the network and UDP thread halves) directly below it on the lower thread.
// Data going up crosses through the upper half's queue, data going down
// through the lower half's; state changes, options and idle notifications
// cross as coalesced signals. The pair also stops the stack's layers on
// their own thread for the connection pool's cleanup thread.
//
// Threads: the upper thread runs the upper half's SetState, Write,
// ProcessData and ProcessSignal; the lower thread the lower half's
// ProcessSignal, pending calls and drains; the cleanup thread runs
// StopStackWorkers and the stop steps. Each half's mutex guards its pending
// state, error, signal flag and pending calls only; it is never held while
// another layer is called or a task is posted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/net/data_pipe.h"

class CrossThreadDataPipe : public DataPipe {
public:
    // Spans a thread-hop half holds at first and at most in its ring.
    static constexpr size_t kInitialSpans = 1024 / 10;
    static constexpr size_t kMaxSpans = 1024;

    CrossThreadDataPipe(size_t initial_capacity, size_t max_capacity,
                        std::shared_ptr<DataPipeThreadConfig> config = nullptr);
    ~CrossThreadDataPipe() override;

    // Runs the task later on this half's far thread, in posting order;
    // false when the thread is gone (the task is dropped).
    virtual bool PostToOtherThread(std::function<void()> task) = 0;
    virtual void ProcessSignal() = 0;
    virtual void StopLowerStack(CleanupList& cleanups, Stack& stack);
    virtual bool IsOtherThreadRunning() { return true; }

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;

    // Pushes a step that waits, without blocking, until the promise is kept
    // or the far thread no longer runs.
    void Wait(std::shared_ptr<std::promise<void>> promise, Stack& stack);
    // Pushes the steps that make sure every task this half posted has run,
    // then drop what is left in the queue.
    void EnsureCallbacksFinished(Stack& stack);

    bool IsQueueEmpty() const { return queue_.IsEmpty(); }

protected:
    // Posts a task that counts as in flight until it has run.
    bool PostTask(std::function<void()> task);
    // With the mutex held (released here): posts ProcessSignal unless one is
    // already on its way.
    void SendSignal(std::unique_lock<std::mutex>& lock);
    // Keeps a state above the pending one, with its error, for the far
    // thread, and signals it.
    void StorePending(State state, const DataPipeError& error);
    // Takes the pending state and error, leaving none.
    std::pair<State, DataPipeError> TakePending();
    void LogSlowHits();
    // Drops the spans still queued on this side.
    virtual void DropQueued() { queue_.Clear(); }

    CircularBuffer queue_;
    std::mutex mutex_;
    std::atomic<int32_t> ready_for_data_{1};
    State pending_state_ = INITIAL;
    bool signal_pending_ = false;
    DataPipeError pending_error_;
    std::atomic<bool> stopping_{false};

private:
    // Keeps the promise once no task this half posted is still to run.
    void PostFulfil(std::shared_ptr<std::promise<void>> promise);

    std::atomic<int32_t> tasks_in_flight_{0};
    std::chrono::steady_clock::time_point last_slow_log_;
};

class DataPipeToDifferentThread : public CrossThreadDataPipe {
public:
    // Spans delivered up in one run at most, so that one busy connection
    // cannot hold the upper thread.
    static constexpr uint64_t kBatchBytes = 10 * 1024 * 1024;

    using CrossThreadDataPipe::CrossThreadDataPipe;

    // Lower thread.
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    // Upper thread.
    bool Write(DataPipe* source, ArenaSpan& span) override;
    void ProcessSignal() override;
    void ProcessData();
    void OnWritable() override;
    // Lower thread: tells the layers above, on the upper thread, that the
    // lower half takes data again.
    void PostWritable();

    // Bytes that came up and wait for delivery: a socket below reads no
    // further ahead of a stalled reader than its bound allows.
    uint64_t undelivered_bytes() const {
        return undelivered_bytes_.load(std::memory_order_acquire);
    }

protected:
    void DropQueued() override;

private:
    // Posts ProcessData unless a delivery is already on its way.
    void TriggerDelivery();

    std::atomic<uint64_t> undelivered_bytes_{0};
};

// The upper half on the core message thread (or the thread a configuration
// names).
class DataPipeMessageThread : public DataPipeToDifferentThread {
public:
    explicit DataPipeMessageThread(std::shared_ptr<DataPipeThreadConfig> config);
    ~DataPipeMessageThread() override;

    bool PostToOtherThread(std::function<void()> task) override;
    bool IsOtherThreadRunning() override;
};

class DataPipeFromDifferentThread : public CrossThreadDataPipe {
public:
    // Bytes waiting to go down beyond which Write takes no more: a peer that
    // never reads must not make the queue grow without bound. The upper
    // layers hear OnWritable once the drain has halved it.
    static constexpr uint64_t kMaxQueuedBytes = 32 * 1024 * 1024;
    // The same bound once the stack's writes are bounded
    // (kPipeOptBoundedWrites): its writer waits for OnWritable anyway, so
    // more queued here would only be memory.
    static constexpr uint64_t kBoundedQueuedBytes = 4 * 1024 * 1024;

    using CrossThreadDataPipe::CrossThreadDataPipe;
    ~DataPipeFromDifferentThread() override;

    // Upper thread.
    bool Write(DataPipe* source, ArenaSpan& span) override;
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void SetOpt(int32_t option, int64_t value) override;
    void ConnectionIdle() override;
    // Lower thread: straight to the upper half.
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void ProcessSignal() override;
    // The down queue has data: posts a drain to the lower thread.
    virtual void SignalData();
    // Lower thread: the layer below refused a write and will call
    // OnWritable once it takes data again; the drain waits for that call
    // instead of being tried again at once.
    void AwaitWritable() { await_writable_ = true; }
    // Lower thread: the layer below takes data again.
    void OnWritable() override;

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;

    uint64_t queued_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }

protected:
    void DropQueued() override;
    // Lower thread: writes the held rest, then the queued spans, down until
    // the layer below takes one only in part (which SignalData then
    // reports).
    void Drain();

private:
    void AddPendingCall(std::function<void()> call);

    std::vector<std::function<void()>> pending_calls_;
    // The rest of a span the layer below took only in part: it goes first on
    // the next drain. Lower thread only.
    ArenaSpan held_;
    std::atomic<uint64_t> queued_bytes_{0};
    std::atomic<uint64_t> max_queued_bytes_{kMaxQueuedBytes};
    std::atomic<bool> writer_refused_{false};
    // Lower thread only.
    bool await_writable_ = false;
};
