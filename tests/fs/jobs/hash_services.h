// The core's services for hashing files, in small: a worker pool for the
// hash jobs, the disk pools for the read jobs, and a thread that drains both
// completion queues as the core message thread would. Shared by the tests and
// the hashing benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"

class HashServices {
public:
    // `workers` hash workers; 0 for one per hardware thread.
    explicit HashServices(int32_t workers) {
        context_ = std::make_shared<RunContext>();
        pool_ = std::make_shared<WorkerPool>(workers);
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context_->worker_pool = pool_;
        context_->disk_io = disk_;
        pool_queue_ = pool_->RegisterCompletionQueue([this] { Poke(); });
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk_->RegisterCompletionQueue([this] { Poke(); });
        pump_ = std::thread([this] { Pump(); });
    }
    ~HashServices() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        woke_.notify_all();
        pump_.join();
        disk_->Stop();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(pool_queue_);
        disk_->UnregisterCompletionQueue(disk_queue_);
    }
    HashServices(const HashServices&) = delete;
    HashServices& operator=(const HashServices&) = delete;

    const std::shared_ptr<RunContext>& Context() const { return context_; }
    const std::shared_ptr<DiskIO>& Disk() const { return disk_; }
    // The queue disk jobs complete on.
    int32_t DiskQueue() const { return static_cast<int32_t>(disk_queue_); }

private:
    void Poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        poked_ = true;
        woke_.notify_all();
    }
    void Pump() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            woke_.wait_for(lock, std::chrono::milliseconds(10), [this] { return poked_ || stop_; });
            poked_ = false;
            lock.unlock();
            pool_->ProcessCompleted(pool_queue_);
            disk_->ProcessCompleted(disk_queue_);
            lock.lock();
        }
    }

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<DiskIO> disk_;
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
    std::mutex mutex_;
    std::condition_variable woke_;
    bool poked_ = false, stop_ = false;
    std::thread pump_;
};
