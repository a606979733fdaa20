// A byte-rate meter: callers add byte counts as they move data (transfers,
// peers, the per-thread disk statistics), and a periodic Update turns what
// came in since the last sample into a moving average over the last five
// samples, in bytes per second.
//
// Threads: Add may be called from any thread (the pending counts and the
// sample start are atomic; a locking counter also waits out an Update that is
// swapping the counts). Update and Reset belong to the one thread that samples
// the counter; the getters read the averages without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

class SpeedCounter {
public:
    // How many samples the moving average spans.
    static constexpr size_t kWindow = 5;
    // Update takes no sample before this much of a period has passed.
    static constexpr int64_t kMinSampleMs = 800;

    explicit SpeedCounter(bool locking = false) : locking_(locking) {}
    SpeedCounter(const SpeedCounter&) = delete;
    SpeedCounter& operator=(const SpeedCounter&) = delete;

    // Either may be 0; nothing happens when both are. The first call of a
    // period starts its clock.
    void Add(uint64_t down, uint64_t up);
    // Takes a sample when a period runs and at least kMinSampleMs of it have
    // passed; returns the (down, up) bytes taken into it, or (0, 0).
    std::pair<uint64_t, uint64_t> Update();
    // The same at a reading of the millisecond clock (its low 32 bits).
    std::pair<uint64_t, uint64_t> UpdateAt(uint32_t now_ms);
    void Reset();

    uint64_t GetDownSpeed() const { return down_speed_.load(std::memory_order_relaxed); }
    uint64_t GetUpSpeed() const { return up_speed_.load(std::memory_order_relaxed); }
    // Bytes added since the last sample.
    int64_t GetPendingDown() const { return pending_down_.load(); }
    int64_t GetPendingUp() const { return pending_up_.load(); }
    // The low 32 bits of the clock when the running period began; 0: none.
    uint32_t GetSampleStart() const { return static_cast<uint32_t>(sample_start_.load()); }

private:
    std::recursive_mutex mutex_;
    // (up rate, down rate) of the last samples, oldest first.
    std::deque<std::pair<uint64_t, uint64_t>> window_;
    std::atomic<uint64_t> down_speed_{0};
    std::atomic<uint64_t> up_speed_{0};
    std::atomic<int64_t> pending_down_{0};
    std::atomic<int64_t> pending_up_{0};
    std::atomic<uint64_t> sample_start_{0};
    const bool locking_;
};
