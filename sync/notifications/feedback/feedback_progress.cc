/*
 * Keeps a done and a total count under one mutex and reports the percentage when it moves. Set and
 * Advance compare the value before and after storing, so steps too small to change it stay silent.
 * The callback runs with the mutex held; being recursive, it lets the callback call GetPercent on
 * the same thread.
 */
#include "sync/notifications/feedback/feedback_progress.h"

#include <algorithm>
#include <utility>

uint32_t FeedbackProgress::PercentLocked() const {
    if (total_ == 0) return 100;
    // done never exceeds total once set through Advance; Set may be handed
    // anything, so the result is held at 100.
    const uint64_t done = std::min(done_, total_);
    return static_cast<uint32_t>(done * 100 / total_);
}

void FeedbackProgress::Set(uint64_t done, uint64_t total) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const uint32_t before = PercentLocked();
    done_ = done;
    total_ = total;
    const uint32_t after = PercentLocked();
    if (callback_ && after != before) callback_(after);
}

void FeedbackProgress::Advance(uint64_t n) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const uint32_t before = PercentLocked();
    // Compares n with what is left, so done_ + n cannot wrap: at 90 of 100, n = 20 exceeds 10 and
    // gives 100.
    done_ = n > total_ - std::min(done_, total_) ? total_ : done_ + n;
    const uint32_t after = PercentLocked();
    if (callback_ && after > before) callback_(after);
}

uint32_t FeedbackProgress::GetPercent() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return PercentLocked();
}

void FeedbackProgress::Replace(FeedbackProgress&& other) {
    // Takes both mutexes without risk of deadlock when two threads lock them in opposite order;
    // the callback is not called for the new percentage.
    std::scoped_lock hold(mutex_, other.mutex_);
    total_ = other.total_;
    done_ = other.done_;
    callback_ = std::move(other.callback_);
}
