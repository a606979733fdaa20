// Layers and threads for tests of connection stacks: a task queue that plays
// a far thread (run step by step by the test, or by a thread of its own), a
// top layer and a bottom layer that record what reaches them, and the lower
// half of a thread hop bound to a task queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/data_pipe_thread_config.h"

namespace pipetest {

// Tasks in posting order. Stop drops the queued ones and refuses new ones.
class TaskQueue {
public:
    ~TaskQueue() { JoinThread(); }

    bool Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        tasks_.push_back(std::move(task));
        changed_.notify_all();
        return true;
    }
    bool RunOne() {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }
    // Runs until the queue is empty, new tasks included.
    int RunAll() {
        int count = 0;
        while (RunOne()) ++count;
        return count;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        tasks_.clear();
        changed_.notify_all();
    }
    bool IsRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !stopped_;
    }

    // A thread of its own runs the tasks until Stop or JoinThread.
    void StartThread() {
        thread_ = std::thread([this] {
            thread_id_.store(std::this_thread::get_id());
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [this] { return stopped_ || quit_ || !tasks_.empty(); });
                    if (stopped_ || (quit_ && tasks_.empty())) return;
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                task();
            }
        });
    }
    void JoinThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    std::thread::id thread_id() const { return thread_id_.load(); }

    std::shared_ptr<DataPipeThreadConfig> MakeConfig() {
        auto config = std::make_shared<DataPipeThreadConfig>();
        config->Post = [this](std::function<void()> task) { return Post(std::move(task)); };
        config->IsRunning = [this] { return IsRunning(); };
        config->GetCompletionQueue = [] { return -1; };
        return config;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
    bool quit_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
};

// The lower half of a hop whose lower thread is a task queue.
class QueueLowerHalf : public DataPipeFromDifferentThread {
public:
    explicit QueueLowerHalf(TaskQueue* thread)
        : DataPipeFromDifferentThread(kInitialSpans, kMaxSpans), thread_(thread) {}
    bool PostToOtherThread(std::function<void()> task) override {
        return thread_->Post(std::move(task));
    }
    bool IsOtherThreadRunning() override { return thread_->IsRunning(); }

private:
    TaskQueue* thread_;
};

// The lower half of a hop whose lower thread is a core message thread.
class MessageThreadLowerHalf : public DataPipeFromDifferentThread {
public:
    explicit MessageThreadLowerHalf(std::shared_ptr<ZuveZoruzedOruruv> thread)
        : DataPipeFromDifferentThread(kInitialSpans, kMaxSpans), thread_(std::move(thread)) {}
    bool PostToOtherThread(std::function<void()> task) override {
        return thread_->Post(std::move(task));
    }
    bool IsOtherThreadRunning() override { return thread_->IsRunning(); }

private:
    std::shared_ptr<ZuveZoruzedOruruv> thread_;
};

struct StateReport {
    DataPipe::State state;
    int32_t code;
    std::string message;
};

// Records data, states and writable calls from below; counts its deletion.
class RecordingTop : public DataPipe {
public:
    explicit RecordingTop(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
    ~RecordingTop() override {
        if (deleted_ != nullptr) ++*deleted_;
    }
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sources.push_back(source);
        data.append(reinterpret_cast<const char*>(span.data()), span.size());
        ++spans;
    }
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            states.push_back({state, error.code, error.message});
        }
        DataPipe::DataPipeOnState(source, state, error);
    }
    void OnWritable() override { ++writable; }
    bool WriteText(const std::string& text) {
        ArenaSpan span = ArenaSpan::CopyOf(text.data(), text.size());
        return lower()->Write(this, span);
    }
    std::string Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data;
    }
    // What Data().size() would say without copying what arrived: a test
    // that polls a large transfer must not slow the reader it waits for.
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data.size();
    }
    std::vector<StateReport> States() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states;
    }

    std::mutex mutex_;
    std::string data;
    std::vector<DataPipe*> sources;
    int spans = 0;
    std::vector<StateReport> states;
    std::atomic<int> writable{0};

private:
    std::atomic<int>* deleted_;
};

// A socket stand-in: takes at most `accept_limit` bytes per Write, records
// what it took, the calls it got from above, and its stop.
class RecordingBottom : public DataPipe {
public:
    explicit RecordingBottom(std::atomic<int>* deleted = nullptr, bool accepted = false)
        : DataPipe(SockAddr::FromIPv4(0x0A000001, 4000), TRANSPORT_TCP, accepted),
          deleted_(deleted) {}
    ~RecordingBottom() override {
        if (deleted_ != nullptr) ++*deleted_;
    }
    bool Write(DataPipe* /*source*/, ArenaSpan& span) override {
        const uint64_t take = std::min<uint64_t>(span.size(), accept_limit.load());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written.append(reinterpret_cast<const char*>(span.data()), take);
        }
        span.Consume(take);
        return span.empty();
    }
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
        Note("state " + std::to_string(state) + " " + std::to_string(error.code));
        DataPipe::SetState(caller, state, error);
    }
    void SetOpt(int32_t option, int64_t value) override {
        Note("opt " + std::to_string(option) + "=" + std::to_string(value));
    }
    void ConnectionIdle() override { Note("idle"); }
    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override {
        stop_thread = std::this_thread::get_id();
        if (on_stop) on_stop(cleanups);
        DataPipe::StopStackWorkers(cleanups, stack);
    }
    // On the lower thread: the socket's state goes up.
    void Report(State state, const DataPipeError& error = DataPipeError()) {
        DataPipeOnState(this, state, error);
    }
    void Send(const std::string& text) {
        upper()->DataPipeOnData(this, ArenaSpan::CopyOf(text.data(), text.size()));
    }
    void Note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(event);
    }
    std::string Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written;
    }

    std::mutex mutex_;
    std::string written;
    std::vector<std::string> events;
    std::atomic<uint64_t> accept_limit{~uint64_t{0}};
    std::function<void(CleanupList&)> on_stop;
    std::thread::id stop_thread;

private:
    std::atomic<int>* deleted_;
};

// top / message-thread half / lower half / bottom, linked bottom-up.
struct HopStack {
    HopStack(TaskQueue* upper_thread, TaskQueue* lower_thread, std::atomic<int>* deleted = nullptr)
        : top(new RecordingTop(deleted)),
          upper(new DataPipeMessageThread(upper_thread->MakeConfig())),
          lower(new QueueLowerHalf(lower_thread)),
          bottom(new RecordingBottom(deleted)) {
        lower->SetLower(bottom);
        upper->SetLower(lower);
        top->SetLower(upper);
    }
    RecordingTop* top;
    DataPipeMessageThread* upper;
    QueueLowerHalf* lower;
    RecordingBottom* bottom;
};

// Stops the stack on this thread, as the pool would, then deletes it. Steps
// that wait on a far thread that runs are retried until it ran the tasks.
inline void StopAndDelete(DataPipe* top, const std::function<void()>& between = nullptr) {
    DataPipe::CleanupList cleanups;
    DataPipe::Stack stop;
    top->StopStackWorkers(cleanups, stop);
    while (!stop.empty()) {
        stop.progress = false;
        DataPipe::Stack::Step step = stop.steps.back();
        step();
        if (!stop.progress && between) between();
    }
    top->Close();
    delete top;
    for (auto& cleanup : cleanups) cleanup();
}

}  // namespace pipetest
