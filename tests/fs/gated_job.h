// A gate that holds jobs until the test opens it, and the entry job that
// waits at it on a disk thread: a running job a test can keep running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sync/fs/jobs/entry_job.h"

// Holds the jobs that wait on it until it is opened.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitForWaiters(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// A job on a path of its own whose disk work waits at the gate.
class GatedJob : public BaseEntryJob {
public:
    GatedJob(const std::string& path, std::shared_ptr<Gate> gate, std::atomic<int>* done = nullptr)
        : BaseEntryJob(path, SyncFileEntryRef()), gate_(std::move(gate)), done_(done) {}
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController&) override {
        gate_->Wait();
        return true;
    }
    void Complete(EntryJobController&) override {
        if (done_) ++*done_;
    }

private:
    std::shared_ptr<Gate> gate_;
    std::atomic<int>* done_;
};
