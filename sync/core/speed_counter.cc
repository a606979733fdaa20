/*
 * Add gathers bytes in pending counts; UpdateAt takes them out, divides them by the time since
 * sample_start_ and folds the rates into the averages. The first Add starts the clock, and each
 * sample then starts the next period, so idle periods count as zero rates and pull the averages
 * down. Reset stops the clock until bytes arrive again.
 */
#include "sync/core/speed_counter.h"

#include "sync/util/posix/thrsync_posix.h"

namespace {

// The clock's low 32 bits; 0 stands for "no period", so a reading of 0 counts
// as 1.
uint32_t NowMs() {
    const uint32_t now = static_cast<uint32_t>(GetTickCount64());
    return now != 0 ? now : 1;
}

}  // namespace

void SpeedCounter::Add(uint64_t down, uint64_t up) {
    if (down == 0 && up == 0) return;
    if (locking_) {
        // Waits out an Update that is swapping the counts.
        std::lock_guard<std::recursive_mutex> wait(mutex_);
    }
    pending_down_.fetch_add(static_cast<int64_t>(down));
    pending_up_.fetch_add(static_cast<int64_t>(up));
    uint64_t none = 0;
    // Succeeds only while no period runs, so later calls leave the start alone.
    sample_start_.compare_exchange_strong(none, NowMs());
}

std::pair<uint64_t, uint64_t> SpeedCounter::Update() { return UpdateAt(NowMs()); }

std::pair<uint64_t, uint64_t> SpeedCounter::UpdateAt(uint32_t now_ms) {
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
    if (locking_) lock.lock();
    const uint32_t start = static_cast<uint32_t>(sample_start_.load());
    // The difference of the 32-bit readings survives the clock wrapping.
    if (start == 0 || static_cast<int64_t>(static_cast<uint32_t>(now_ms - start)) < kMinSampleMs) {
        // Pending bytes stay for a later sample.
        return {0, 0};
    }
    sample_start_.store(now_ms);
    const uint64_t down = static_cast<uint64_t>(pending_down_.exchange(0));
    const uint64_t up = static_cast<uint64_t>(pending_up_.exchange(0));
    if (lock.owns_lock()) lock.unlock();

    if (window_.size() >= kWindow) {
        const auto [old_up, old_down] = window_.front();
        const uint64_t count = window_.size();
        // The count is 5 here, so the share taken off equals the rounded share once added: a rate
        // of 5004 came in as 1000 and leaves as 1000.
        up_speed_.fetch_sub(old_up / count);
        down_speed_.fetch_sub(old_down / count);
        window_.pop_front();
    }
    const double elapsed = static_cast<uint32_t>(now_ms - start) / 1000.0;
    const uint64_t up_rate = static_cast<uint64_t>(static_cast<double>(up) / elapsed);
    const uint64_t down_rate = static_cast<uint64_t>(static_cast<double>(down) / elapsed);
    window_.emplace_back(up_rate, down_rate);
    // Divides by 5 even while the window fills, so a first rate of 5000 shows as 1000.
    up_speed_.fetch_add(up_rate / kWindow);
    down_speed_.fetch_add(down_rate / kWindow);
    return {down, up};
}

void SpeedCounter::Reset() {
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
    if (locking_) lock.lock();
    // Window and averages must be cleared together, or later evictions would subtract shares no
    // longer in the sums.
    window_.clear();
    pending_down_.store(0);
    pending_up_.store(0);
    sample_start_.store(0);
    down_speed_.store(0);
    up_speed_.store(0);
}
