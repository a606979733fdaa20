// How far a problem report's current phase has come: steps while it is
// prepared, requests while it is sent. The percentage is done * 100 / total,
// 100 for a phase with nothing to do; the callback hears each change.
//
// Threads: any thread; the disk worker advances it while the core thread
// reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

class FeedbackProgress {
public:
    using Callback = std::function<void(uint32_t percent)>;

    FeedbackProgress() = default;
    FeedbackProgress(uint64_t total, Callback callback)
        : total_(total), callback_(std::move(callback)) {}

    // Stores both; the callback hears a changed percentage.
    void Set(uint64_t done, uint64_t total);
    // done = min(done + n, total); the callback hears only a rise.
    void Advance(uint64_t n);
    uint32_t GetPercent() const;
    // Replaces the whole progress, both locks held.
    void Replace(FeedbackProgress&& other);
    std::recursive_mutex& Mutex() const { return mutex_; }

private:
    uint32_t PercentLocked() const;

    uint64_t total_ = 0;
    uint64_t done_ = 0;
    Callback callback_;
    mutable std::recursive_mutex mutex_;
};
