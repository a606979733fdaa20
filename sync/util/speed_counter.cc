#include "sync/util/speed_counter.h"

#include "sync/util/posix/thrsync_posix.h"

SpeedCounter::SpeedCounter(bool locking, Clock clock)
    : locking_(locking), clock_(clock ? clock : &GetTickCount64) {}

uint32_t SpeedCounter::Now32() const {
    // 0 marks "no period started"; a clock reading that happens to be 0 in
    // its low bits is moved on by one millisecond.
    uint32_t now = static_cast<uint32_t>(clock_());
    return now == 0 ? 1 : now;
}

void SpeedCounter::Add(uint64_t download_bytes, uint64_t upload_bytes) {
    if (download_bytes == 0 && upload_bytes == 0) return;
    if (locking_) {
        // Waits out an Update that is swapping the counts, so these bytes
        // land wholly in one sample.
        std::lock_guard<std::recursive_mutex> wait(mutex_);
    }
    pending_download_.fetch_add(static_cast<int64_t>(download_bytes));
    pending_upload_.fetch_add(static_cast<int64_t>(upload_bytes));
    uint32_t expected = 0;
    sample_start_.compare_exchange_strong(expected, Now32());
}

std::pair<uint64_t, uint64_t> SpeedCounter::Update() {
    std::unique_lock<std::recursive_mutex> hold(mutex_, std::defer_lock);
    if (locking_) hold.lock();
    const uint32_t now = Now32();
    const uint32_t start = sample_start_.load();
    // The difference is taken modulo 2^32, so sampling goes on when the low
    // 32 bits of the clock wrap (about every 49.7 days).
    if (start == 0 || static_cast<uint32_t>(now - start) < kMinSampleMs) return {0, 0};
    const uint32_t old_start = sample_start_.exchange(now);
    const uint64_t down = static_cast<uint64_t>(pending_download_.exchange(0));
    const uint64_t up = static_cast<uint64_t>(pending_upload_.exchange(0));
    if (hold.owns_lock()) hold.unlock();

    uint64_t up_speed = upload_speed_.load(std::memory_order_relaxed);
    uint64_t down_speed = download_speed_.load(std::memory_order_relaxed);
    if (window_.size() >= kWindow) {
        const uint64_t size = window_.size();
        up_speed -= window_.front().first / size;
        down_speed -= window_.front().second / size;
        window_.pop_front();
    }
    const double elapsed = static_cast<uint32_t>(now - old_start) / 1000.0;
    const auto up_rate = static_cast<uint64_t>(static_cast<double>(up) / elapsed);
    const auto down_rate = static_cast<uint64_t>(static_cast<double>(down) / elapsed);
    window_.emplace_back(up_rate, down_rate);
    // Missing rates of the first samples count as 0: the divisor is always
    // the full window.
    const uint64_t k = window_.size() > kWindow ? window_.size() : kWindow;
    upload_speed_.store(up_speed + up_rate / k, std::memory_order_relaxed);
    download_speed_.store(down_speed + down_rate / k, std::memory_order_relaxed);
    return {down, up};
}

void SpeedCounter::Reset() {
    std::unique_lock<std::recursive_mutex> hold(mutex_, std::defer_lock);
    if (locking_) hold.lock();
    window_.clear();
    pending_download_.store(0);
    pending_upload_.store(0);
    sample_start_.store(0);
    download_speed_.store(0);
    upload_speed_.store(0);
}
