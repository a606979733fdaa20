// The end of a core's blocking cloud requests. A folder's job may wait on its
// store for minutes (a send's time-out, then the pauses between ten
// attempts); once the core stops them, such a request sends nothing more,
// its pause ends at once and the exchange in flight is given up, each
// answered with the transport error of a stopping client, so that the job
// finishes and the core's stop does not wait out the store.
//
// Threads: any; one per core, shared by every connection its cloud objects
// make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CloudRequestStop {
public:
    void Stop() {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        woken_.notify_all();
    }
    bool IsStopped() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return stopped_;
    }
    // Waits `ms` milliseconds or until stopped; false once stopped.
    bool Pause(uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        woken_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopped_; });
        return !stopped_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
};
