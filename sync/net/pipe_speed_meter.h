// The speed display of one connection: the socket pipe samples its byte
// totals on its periodic tick, at most once a second, and publishes the
// averaged rates into the connection's pipe information.
//
// Threads: one meter belongs to one socket pipe and is used on its thread.
#pragma once

#include <cstdint>

// The rates of one direction: the last total seen and the three most recent
// rates, newest first.
class RateSampler {
public:
    // A total below the last one (a reset counter) and a sample with no new
    // bytes both clear the history, so an idle second reads 0 at once.
    void Update(uint64_t total, uint64_t elapsed_us);
    // Bytes per second: the mean of the rates held, 0 when the newest is 0.
    uint32_t Get() const;

private:
    uint64_t last_total_ = 0;
    uint32_t rates_[3] = {0, 0, 0};
};

class PipeSpeedMeter {
public:
    // Samples closer than this are ignored.
    static constexpr uint64_t kSampleIntervalUs = 1000000;

    // `now_us`: microseconds of the monotonic clock. Nothing changes when
    // less than a second has passed since the last sample or the clock went
    // back.
    void Update(uint64_t now_us, uint64_t total_sent, uint64_t total_received);
    uint32_t GetUpSpeed() const { return upload_.Get(); }
    uint32_t GetDownSpeed() const { return download_.Get(); }

private:
    uint64_t last_sample_us_ = 0;
    RateSampler upload_;
    RateSampler download_;
};
