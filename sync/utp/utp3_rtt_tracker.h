// Round-trip times of one stream's acknowledged packets: a sliding window of
// time buckets (bucket 0 the newest) and a summary of the buckets that slid
// out of it. Times are microseconds.
//
// Threads: requires external synchronisation (the send queue's own thread).
#pragma once

#include <cstdint>
#include <vector>

namespace Utp3 {

struct RttStats {
    uint64_t count = 0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;

    static RttStats Of(double value) { return RttStats{1, value, value, value}; }
    void Add(double value);
    // Folds in a whole record: the summary counts records, and its mean is
    // the plain average of their means.
    void Merge(const RttStats& record);
    bool empty() const { return count == 0; }
    // Equal within 0.001 in mean, max and min.
    bool SameAs(const RttStats& other) const;
};

struct RttEstimate {
    bool valid = false;
    // The non-empty buckets of the window; each weighs the same in the mean.
    uint64_t window_count = 0;
    double window_min = 0.0;
    double window_max = 0.0;
    double window_mean = 0.0;
    // The window with the history summary as one more record.
    uint64_t count = 0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
};

class RttTracker {
public:
    // Buckets of `period`, track_period / period of them. A zero period or
    // window from the settings is taken as the smallest that works.
    void Init(uint64_t period, uint64_t track_period);
    void AddSample(uint64_t now, double rtt);
    RttEstimate Estimate() const;

    const std::vector<RttStats>& buckets() const { return buckets_; }
    const RttStats& history() const { return history_; }

private:
    void Slide(uint64_t distance);

    uint64_t current_ = 0;
    uint64_t period_ = 1;
    std::vector<RttStats> buckets_ = std::vector<RttStats>(1);
    RttStats history_;
};

}  // namespace Utp3
