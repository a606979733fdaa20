// The core message thread as connection stacks see it, for tests and
// benchmarks of whole stacks: one thread that runs posted tasks, the
// completions of a worker pool's encryption jobs and the layers' timers, and
// an optional idle hook after each round.
//
// Threads: Post, IsRunning and Wake from any thread; the tasks, completions
// and the hook run on the loop's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/core/work/worker_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/util/thread_timer.h"

namespace pipetest {

class MessageLoop {
public:
    explicit MessageLoop(std::function<void()> idle = nullptr)
        : pool_(std::make_shared<WorkerPool>(2)), idle_(std::move(idle)) {
        queue_ = pool_->RegisterCompletionQueue([this] { Wake(); });
        config = std::make_shared<DataPipeThreadConfig>();
        const auto queue = static_cast<int32_t>(queue_);
        config->GetCompletionQueue = [queue] { return queue; };
        config->Post = [this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return false;
            tasks_.push_back(std::move(task));
            wake_.notify_all();
            return true;
        };
        config->IsRunning = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return !stopped_;
        };
        // Called on the loop's own thread, as the message thread's timers are.
        config->AddTimer = [this](std::shared_ptr<ThreadTimer> timer) {
            timers_.Add(std::move(timer));
        };
        thread_ = std::thread([this] { Run(); });
    }
    ~MessageLoop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            wake_.notify_all();
        }
        thread_.join();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(queue_);
    }
    void Wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        wake_.notify_all();
    }
    const std::shared_ptr<WorkerPool>& pool() const { return pool_; }
    // Runs `task` on the loop and returns once it has run.
    void RunAndWait(const std::function<void()>& task) {
        std::promise<void> done;
        config->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<DataPipeThreadConfig> config;

private:
    void Run() {
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(1),
                               [this] { return stopped_ || woken_ || !tasks_.empty(); });
                if (stopped_) return;
                woken_ = false;
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            pool_->ProcessCompleted(queue_);
            timers_.RunDue();
            if (idle_) idle_();
        }
    }

    std::shared_ptr<WorkerPool> pool_;
    std::function<void()> idle_;
    ThreadTimerList timers_{0};  // the loop's thread only
    uint32_t queue_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
    bool woken_ = false;
    std::thread thread_;
};

}  // namespace pipetest
