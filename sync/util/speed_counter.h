// A byte-rate meter: callers add the bytes they move as they move them, and
// one sampling thread turns the pending counts into a speed at least every
// 800 ms. The speed is the mean of the last five sample rates, kept up to date
// incrementally so that reading it is one load; a counter that sees no more
// traffic decays to 0 within five samples.
//
// Threads: Add may be called from any thread of a locking counter (the
// pending counts and the sample start are atomics; the mutex only lets Add
// wait out an Update that is swapping the counts). A non-locking counter is
// used by one thread. Update and Reset are called by the one sampling thread;
// the getters read the averages without synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

class SpeedCounter {
public:
    // Samples closer together than this are not taken.
    static constexpr uint32_t kMinSampleMs = 800;
    // Rates averaged.
    static constexpr size_t kWindow = 5;

    // The millisecond clock; tests give their own.
    using Clock = uint64_t (*)();

    explicit SpeedCounter(bool locking, Clock clock = nullptr);
    SpeedCounter(const SpeedCounter&) = delete;
    SpeedCounter& operator=(const SpeedCounter&) = delete;

    void Add(uint64_t download_bytes, uint64_t upload_bytes);
    // Takes a sample when a period has started and at least kMinSampleMs have
    // passed since it began; answers the (download, upload) bytes taken into
    // it, or (0, 0) when no sample was taken (the counts stay pending).
    std::pair<uint64_t, uint64_t> Update();
    // Bytes per second.
    uint64_t GetDownSpeed() const { return download_speed_.load(std::memory_order_relaxed); }
    uint64_t GetUpSpeed() const { return upload_speed_.load(std::memory_order_relaxed); }
    // Bytes added since the last sample.
    int64_t GetPendingDown() const { return pending_download_.load(); }
    int64_t GetPendingUp() const { return pending_upload_.load(); }
    // Forgets every sample and every pending count.
    void Reset();

private:
    uint32_t Now32() const;

    std::recursive_mutex mutex_;
    // (upload rate, download rate) of the last samples, oldest first.
    std::deque<std::pair<uint64_t, uint64_t>> window_;
    std::atomic<uint64_t> download_speed_{0};
    std::atomic<uint64_t> upload_speed_{0};
    std::atomic<int64_t> pending_download_{0};
    std::atomic<int64_t> pending_upload_{0};
    // Low 32 bits of the clock when the current period began; 0: none.
    std::atomic<uint32_t> sample_start_{0};
    const bool locking_;
    const Clock clock_;
};
