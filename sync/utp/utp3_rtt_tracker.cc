/*
 * Condenses round-trip samples into one estimate that weighs time periods rather than samples.
 * AddSample files a sample under its period and slides the window when a newer period begins,
 * folding the buckets that leave into history_. Estimate then combines the window with that
 * history. Init has to run before the first sample for the configured periods to apply.
 */
#include "sync/utp/utp3_rtt_tracker.h"

#include <algorithm>
#include <cmath>

namespace Utp3 {

void RttStats::Add(double value) {
    ++count;
    // The first value sets all three, or the initial zero would stay the minimum for good.
    if (count == 1) {
        min = max = mean = value;
        return;
    }
    min = std::min(min, value);
    max = std::max(max, value);
    const auto n = static_cast<double>(count);
    mean = mean * (n - 1) / n + value / n;
}

void RttStats::Merge(const RttStats& record) {
    ++count;
    if (count == 1) {
        min = record.min;
        max = record.max;
        mean = record.mean;
        return;
    }
    min = std::min(min, record.min);
    max = std::max(max, record.max);
    // A history mean of 100 from one record and a new record of mean 200 give 150, however many
    // samples either had.
    mean += (record.mean - mean) / static_cast<double>(count);
}

bool RttStats::SameAs(const RttStats& other) const {
    return std::fabs(mean - other.mean) < 0.001 && std::fabs(max - other.max) < 0.001 &&
           std::fabs(min - other.min) < 0.001;
}

void RttTracker::Init(uint64_t period, uint64_t track_period) {
    period_ = std::max<uint64_t>(period, 1);
    buckets_.assign(std::max<uint64_t>(track_period / period_, 1), RttStats());
    history_ = RttStats();
    current_ = 0;
}

void RttTracker::Slide(uint64_t distance) {
    const size_t n = buckets_.size();
    const size_t leaving = static_cast<size_t>(std::min<uint64_t>(distance, n));
    for (size_t i = n - leaving; i < n; ++i) {
        if (!buckets_[i].empty()) history_.Merge(buckets_[i]);
    }
    // Copying from the oldest end down keeps a bucket from being overwritten before it has moved.
    // With 4 buckets and a distance of 2, buckets 2 and 3 go to the history, 0 and 1 move to 2 and
    // 3, and 0 and 1 start empty.
    for (size_t i = n; i-- > leaving;) buckets_[i] = buckets_[i - leaving];
    for (size_t i = 0; i < leaving; ++i) buckets_[i] = RttStats();
}

void RttTracker::AddSample(uint64_t now, double rtt) {
    const uint64_t p = now / period_;
    if (p > current_) {
        Slide(p - current_);
        current_ = p;
        buckets_[0].Add(rtt);
        return;
    }
    // A late sample still reaches its own period: with a period of 100 and current_ 12, time 1130
    // goes to bucket 1. Samples older than the window are dropped.
    const uint64_t index = current_ - p;
    if (index < buckets_.size()) buckets_[index].Add(rtt);
}

RttEstimate RttTracker::Estimate() const {
    RttEstimate estimate;
    double mean_sum = 0.0;
    for (const RttStats& bucket : buckets_) {
        if (bucket.empty()) continue;
        if (estimate.window_count == 0) {
            estimate.window_min = bucket.min;
            estimate.window_max = bucket.max;
        }
        ++estimate.window_count;
        estimate.window_min = std::min(estimate.window_min, bucket.min);
        estimate.window_max = std::max(estimate.window_max, bucket.max);
        mean_sum += bucket.mean;
    }
    if (estimate.window_count == 0) return estimate;
    estimate.valid = true;
    const auto window = static_cast<double>(estimate.window_count);
    estimate.window_mean = mean_sum / window;
    estimate.count = estimate.window_count;
    estimate.min = estimate.window_min;
    estimate.max = estimate.window_max;
    estimate.mean = estimate.window_mean;
    if (!history_.empty()) {
        estimate.count = estimate.window_count + 1;
        // The history weighs as much as one bucket: two buckets with a mean of 150 and a history
        // mean of 300 give (2 * 150 + 300) / 3 = 200.
        estimate.mean = (window * estimate.window_mean + history_.mean) / (window + 1);
        estimate.min = std::min(estimate.min, history_.min);
        estimate.max = std::max(estimate.max, history_.max);
    }
    return estimate;
}

}  // namespace Utp3
