/*
 * Carries data, states and calls between the two threads of a connection stack. Each half pushes
 * spans into its own queue on one thread and posts a task that empties it on the other; states and
 * calls wait under the mutex until one posted signal collects them. Every such task is counted
 * while in flight, and stopping a half relies on that count: the layers below stop first, then the
 * count must reach zero, and only then is the rest of the queue dropped. The byte counters beside
 * the queues limit how far a writer can run ahead.
 */
#include "sync/net/cross_thread_data_pipe.h"

#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"

// ---------------------------------------------------------------------------
// CrossThreadDataPipe

CrossThreadDataPipe::CrossThreadDataPipe(size_t initial_capacity, size_t max_capacity,
                                         std::shared_ptr<DataPipeThreadConfig> config)
    : DataPipe(std::move(config)), queue_(initial_capacity, max_capacity) {}

CrossThreadDataPipe::~CrossThreadDataPipe() = default;

bool CrossThreadDataPipe::PostTask(std::function<void()> task) {
    // Counted before posting, since the task may finish before the post returns. The count falls
    // only after the task has run, so a task that posts another never lets it touch zero in
    // between.
    tasks_in_flight_.fetch_add(1, std::memory_order_acq_rel);
    bool posted = PostToOtherThread([this, task = std::move(task)] {
        task();
        tasks_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!posted) tasks_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    return posted;
}

// Several changes share one signal: three options set before the far thread gets to run lead to
// one ProcessSignal with three calls. The mutex is released before posting.
void CrossThreadDataPipe::SendSignal(std::unique_lock<std::mutex>& lock) {
    if (signal_pending_) {
        lock.unlock();
        return;
    }
    signal_pending_ = true;
    lock.unlock();
    PostTask([this] { ProcessSignal(); });
}

void CrossThreadDataPipe::StorePending(State state, const DataPipeError& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // States only move upwards. Storing the same state again keeps the first error.
    if (state > pending_state_) {
        pending_state_ = state;
        pending_error_ = error;
    }
    SendSignal(lock);
}

std::pair<DataPipe::State, DataPipeError> CrossThreadDataPipe::TakePending() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::pair<State, DataPipeError> pending(pending_state_, std::move(pending_error_));
    pending_state_ = INITIAL;
    pending_error_ = DataPipeError();
    // Cleared under the same lock that takes the state, so whatever is stored after this posts a
    // new signal.
    signal_pending_ = false;
    return pending;
}

void CrossThreadDataPipe::LogSlowHits() {
    if (queue_.slow_hits() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_slow_log_ <= std::chrono::seconds(1)) return;
    last_slow_log_ = now;
    DebugLog(kPipeLogCategory, "%S[%p]: 999 slowHits=%d", TypeName().c_str(),
             static_cast<void*>(this), queue_.TakeSlowHits());
}

void CrossThreadDataPipe::StopLowerStack(CleanupList& cleanups, Stack& stack) {
    stopping_.store(true, std::memory_order_release);
    DropQueued();
    CheckStoppable();
    if (DataPipe* below = lower()) below->StopStackWorkers(cleanups, stack);
}

void CrossThreadDataPipe::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    // Pushed before the layers below add their steps and therefore run after them, when they no
    // longer hand data up into this half.
    stack.Push([this, &stack] {
        stack.Await();
        EnsureCallbacksFinished(stack);
    });
    StopLowerStack(cleanups, stack);
}

void CrossThreadDataPipe::Wait(std::shared_ptr<std::promise<void>> promise, Stack& stack) {
    auto future = std::make_shared<std::shared_future<void>>(promise->get_future().share());
    // Returning without Done leaves the step in place for the next pass. The step holds the
    // promise itself: if a dropped task held the last reference, the broken promise would make the
    // future ready and look as if it had been kept.
    stack.Push([this, promise, future, &stack] {
        const bool kept = future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        // A far thread that no longer runs will never keep it.
        if (!kept && IsOtherThreadRunning()) return;
        stack.Done();
    });
}

void CrossThreadDataPipe::PostFulfil(std::shared_ptr<std::promise<void>> promise) {
    // Posted directly and not through PostTask, because it would otherwise count itself and post
    // itself again forever. If the post is refused the promise stays unkept, and Wait goes by
    // whether the thread still runs.
    PostToOtherThread([this, promise] {
        if (tasks_in_flight_.load(std::memory_order_acquire) > 0) {
            PostFulfil(promise);
            return;
        }
        promise->set_value();
    });
}

void CrossThreadDataPipe::EnsureCallbacksFinished(Stack& stack) {
    auto promise = std::make_shared<std::promise<void>>();
    PostFulfil(promise);
    // The wait pushed below lies on top of this step and runs first, so no task can still be using
    // the queue when it is dropped.
    stack.Push([this, &stack] {
        DropQueued();
        stack.Done();
    });
    Wait(promise, stack);
}

// ---------------------------------------------------------------------------
// DataPipeToDifferentThread

void DataPipeToDifferentThread::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    // Added before the push: the other thread may pop the span at once, and subtracting first
    // would wrap the unsigned count. The size also has to be read before the span is moved away.
    undelivered_bytes_.fetch_add(span.size(), std::memory_order_acq_rel);
    queue_.Push(std::move(span));
    LogSlowHits();
    TriggerDelivery();
}

void DataPipeToDifferentThread::TriggerDelivery() {
    int32_t idle = 1;
    // 1 means that no delivery is on its way. Only the caller that turns it to 0 posts, and a
    // refused post turns it back so that a later span can try again.
    if (!ready_for_data_.compare_exchange_strong(idle, 0, std::memory_order_acq_rel)) return;
    if (!PostTask([this] { ProcessData(); })) ready_for_data_.store(1, std::memory_order_release);
}

void DataPipeToDifferentThread::DataPipeOnState(DataPipe* /*source*/, State state,
                                                const DataPipeError& error) {
    StorePending(state, error);
}

// No hop here: the lower half's Write runs on this same upper thread and does the queueing.
bool DataPipeToDifferentThread::Write(DataPipe* /*source*/, ArenaSpan& span) {
    DataPipe* below = lower();
    return below != nullptr && below->Write(this, span);
}

void DataPipeToDifferentThread::ProcessSignal() {
    auto [state, error] = TakePending();
    if (state > this->state()) {
        Adopt(state, error);
        if (DataPipe* above = upper()) above->DataPipeOnState(this, state, this->error());
    }
    // Data that arrived before the half opened waits for no further span.
    if (this->state() == OPEN && !queue_.IsEmpty()) TriggerDelivery();
}

void DataPipeToDifferentThread::ProcessData() {
    const bool stopping = stopping_.load(std::memory_order_acquire);
    if (!stopping && state() == OPEN && upper() != nullptr) {
        uint64_t delivered = 0;
        ArenaSpan span;
        while (delivered < kBatchBytes && queue_.Pop(&span)) {
            delivered += span.size();
            undelivered_bytes_.fetch_sub(span.size(), std::memory_order_acq_rel);
            // Read again for each span, as the layer above may have been detached by the previous
            // delivery.
            DataPipe* above = upper();
            if (above == nullptr) break;
            above->DataPipeOnData(this, std::move(span));
        }
        // The limit is checked between spans: with spans of 4 MiB, three go up (12 MiB) before the
        // run gives way to other work on the thread.
        if (delivered >= kBatchBytes) {
            // The flag stays 0: producers post nothing while this run waits.
            if (!PostTask([this] { ProcessData(); })) {
                ready_for_data_.store(1, std::memory_order_release);
            }
            return;
        }
    }
    ready_for_data_.exchange(1, std::memory_order_acq_rel);
    // A span pushed after the last Pop but before the flag went back to 1 posted nothing, so the
    // queue is looked at once more. Before OPEN the spans stay queued and ProcessSignal starts the
    // delivery.
    if (stopping || state() != OPEN || upper() == nullptr || queue_.IsEmpty()) return;
    TriggerDelivery();
}

void DataPipeToDifferentThread::DropQueued() {
    queue_.Clear();
    undelivered_bytes_.store(0, std::memory_order_release);
}

void DataPipeToDifferentThread::OnWritable() {
    if (DataPipe* above = upper()) above->OnWritable();
}

void DataPipeToDifferentThread::PostWritable() {
    PostTask([this] { OnWritable(); });
}

// ---------------------------------------------------------------------------
// DataPipeMessageThread

DataPipeMessageThread::DataPipeMessageThread(std::shared_ptr<DataPipeThreadConfig> config)
    : DataPipeToDifferentThread(kInitialSpans, kMaxSpans, std::move(config)) {}

DataPipeMessageThread::~DataPipeMessageThread() {
    const auto& config = thread_config();
    const bool shutting_down = config && config->IsShuttingDown && config->IsShuttingDown();
    if (!shutting_down || state() == CLOSED) return;
    const DataPipeError error(SE_SHUTTING_DOWN);
    if (DataPipe* below = lower()) below->SetState(this, CLOSED, error);
    Adopt(CLOSED, error);
}

// A missing configuration or empty function counts as a refused post, which makes PostTask take
// back its count.
bool DataPipeMessageThread::PostToOtherThread(std::function<void()> task) {
    const auto& config = thread_config();
    return config && config->Post && config->Post(std::move(task));
}

bool DataPipeMessageThread::IsOtherThreadRunning() {
    const auto& config = thread_config();
    return config && config->IsRunning && config->IsRunning();
}

// ---------------------------------------------------------------------------
// DataPipeFromDifferentThread

DataPipeFromDifferentThread::~DataPipeFromDifferentThread() {
    // The stop drops the queue; a stack deleted unstopped is a caller's fault.
    SOFT_ASSERT(queue_.IsEmpty() && held_.empty());
    DropQueued();
}

// The held span has no lock. This runs on the lower thread, or on the stopping thread once that
// thread's tasks have run or it is gone.
void DataPipeFromDifferentThread::DropQueued() {
    queue_.Clear();
    held_.Reset();
    queued_bytes_.store(0, std::memory_order_release);
}

bool DataPipeFromDifferentThread::Write(DataPipe* /*source*/, ArenaSpan& span) {
    // A stack on its way out sends nothing more. A layer above may still
    // write (its thread ran a task posted before the stop): queued after the
    // stop emptied the queue, the bytes would only wait for the deletion.
    if (stopping_.load(std::memory_order_acquire)) return false;
    // The bound is compared with what is already queued, so one span may overshoot it: with a
    // bound of 4 MiB and 3 MiB queued, a span of 2 MiB is still taken whole. A refused span is
    // left untouched with the caller.
    const uint64_t bound = max_queued_bytes_.load();
    if (queued_bytes_.load() >= bound) {
        // The writer sets the flag and then reads the count, while the drain lowers the count and
        // then reads the flag. Both need the default sequentially consistent order; with a weaker
        // one each side could miss the other's change.
        writer_refused_.store(true);
        // Checked again: a drain that lowered the count before it could see
        // the flag would never send OnWritable.
        if (queued_bytes_.load() >= bound) return false;
    }
    queued_bytes_.fetch_add(span.size());
    queue_.Push(std::move(span));
    SignalData();
    LogSlowHits();
    return true;
}

void DataPipeFromDifferentThread::SignalData() {
    PostTask([this] { Drain(); });
}

void DataPipeFromDifferentThread::Drain() {
    DataPipe* below = lower();
    if (below == nullptr || stopping_.load(std::memory_order_acquire)) return;
    for (;;) {
        if (held_.empty()) {
            held_.Reset();
            if (!queue_.Pop(&held_)) break;
        }
        const uint64_t before = held_.size();
        const bool whole = below->Write(this, held_);
        if (whole) held_.Reset();
        // Counts only what went down: if 16 KiB of a 64 KiB span are taken, 48 KiB stay held and
        // remain in the count.
        queued_bytes_.fetch_sub(before - held_.size());
        if (!whole) {
            // The rest stays at the head for the next drain, at once or
            // when the layer below says it takes data again.
            if (!await_writable_) SignalData();
            await_writable_ = false;
            break;
        }
    }
    // Waiting for half the bound, 16 MiB of 32, keeps a writer from being woken for every small
    // gap. The exchange sends one notice however many writes were refused.
    if (queued_bytes_.load() < max_queued_bytes_.load() / 2 && writer_refused_.exchange(false)) {
        if (auto* above = dynamic_cast<DataPipeToDifferentThread*>(upper())) {
            above->PostWritable();
        }
    }
}

void DataPipeFromDifferentThread::OnWritable() {
    Drain();
}

void DataPipeFromDifferentThread::SetState(DataPipe* /*caller*/, State state,
                                           const DataPipeError& error) {
    StorePending(state, error);
}

void DataPipeFromDifferentThread::AddPendingCall(std::function<void()> call) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_calls_.push_back(std::move(call));
    SendSignal(lock);
}

void DataPipeFromDifferentThread::SetOpt(int32_t option, int64_t value) {
    // The bound changes at once on the writer's thread, where Write reads it, while the option
    // itself travels down as a call. The lifted value is the largest count there is.
    if (option == kPipeOptBoundedWrites)
        max_queued_bytes_.store(value == 1                      ? kBoundedQueuedBytes
                                : value == kBoundedWritesLifted ? ~uint64_t{0}
                                                                : kMaxQueuedBytes);
    AddPendingCall([this, option, value] {
        if (DataPipe* below = lower()) below->SetOpt(option, value);
    });
}

void DataPipeFromDifferentThread::ConnectionIdle() {
    AddPendingCall([this] {
        if (DataPipe* below = lower()) below->ConnectionIdle();
    });
}

void DataPipeFromDifferentThread::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

void DataPipeFromDifferentThread::DataPipeOnState(DataPipe* /*source*/, State state,
                                                  const DataPipeError& error) {
    if (DataPipe* above = upper()) above->DataPipeOnState(this, state, error);
}

void DataPipeFromDifferentThread::ProcessSignal() {
    auto [state, error] = TakePending();
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken after TakePending cleared the signal flag. In the other order, a call added
        // between the two steps would find a signal still pending, post none and stay behind.
        calls.swap(pending_calls_);
    }
    if (state == CLOSED && state > this->state()) {
        // A close, unlike a failure, first hands on what waits here, as a
        // socket sends its queue before it closes; the calls that came with
        // it go first, as they may lift the bound of the layer below.
        for (auto& call : calls) call();
        // Emptied so that the loop at the end does not run them a second time.
        calls.clear();
        Drain();
    }
    if (state > this->state()) {
        if (DataPipe* below = lower()) below->SetState(this, state, error);
        Adopt(state, error);
    }
    for (auto& call : calls) call();
}

void DataPipeFromDifferentThread::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    auto promise = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    CleanupList* list = &cleanups;
    // Runs on the lower thread, so it uses a stack of its own; the caller's belongs to the
    // stopping thread. The mark is set before the promise is kept, so whoever sees the promise
    // kept also sees the mark.
    PostTask([this, list, promise, stopped] {
        Stack own;
        StopLowerStack(*list, own);
        stopped->store(true);
        promise->set_value();
        // Layers below a thread hop stop at once, on their own thread.
        HARD_ASSERT(own.empty());
    });
    stack.Push([this, &stack] {
        stack.Await();
        EnsureCallbacksFinished(stack);
    });
    // Runs after the wait below and before the step above. The wait also ends when the lower
    // thread is gone; if the posted stop never ran, the layers are stopped here instead, and their
    // steps go on the shared stack.
    stack.Push([this, list, stopped, &stack] {
        stack.Await();
        if (!IsOtherThreadRunning() && !stopped->load()) StopLowerStack(*list, stack);
    });
    Wait(promise, stack);
}
