/*
 * Turns running byte totals into smoothed speeds: the meter passes on samples at least a second
 * apart, and each sampler averages up to three rates.
 */
#include "sync/net/pipe_speed_meter.h"

void RateSampler::Update(uint64_t total, uint64_t elapsed_us) {
    uint64_t last = last_total_;
    // Stored before the check, so a reset counter becomes the next baseline.
    last_total_ = total;
    if (total <= last) {
        rates_[0] = rates_[1] = rates_[2] = 0;
        return;
    }
    rates_[2] = rates_[1];
    rates_[1] = rates_[0];
    // 3,000,000 new bytes over 1,500,000 us give 2,000,000 bytes per second; the meter's interval
    // check keeps elapsed_us above zero.
    rates_[0] = static_cast<uint32_t>((total - last) * 1000000 / elapsed_us);
}

uint32_t RateSampler::Get() const {
    if (rates_[0] == 0) return 0;
    if (rates_[1] == 0) return rates_[0];
    if (rates_[2] == 0) {
        return static_cast<uint32_t>((uint64_t{rates_[0]} + rates_[1]) / 2);
    }
    return static_cast<uint32_t>((uint64_t{rates_[0]} + rates_[1] + rates_[2]) / 3);
}

void PipeSpeedMeter::Update(uint64_t now_us, uint64_t total_sent, uint64_t total_received) {
    if (now_us < last_sample_us_ || now_us - last_sample_us_ < kSampleIntervalUs) return;
    uint64_t elapsed = now_us - last_sample_us_;
    upload_.Update(total_sent, elapsed);
    download_.Update(total_received, elapsed);
    last_sample_us_ = now_us;
}
