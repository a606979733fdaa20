/*
 * Feeds timed samples to a round trip tracker and checks the figures it derives. AddSample sorts a
 * sample by its time into one of the buckets of a sliding window, index 0 being the newest; a
 * later time slides the window and moves buckets that fall out into a history. Estimate then
 * combines bucket means, not single samples, with that history.
 */
#include "sync/utp/utp3_rtt_tracker.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kPeriod = 500000;

Utp3::RttTracker Tracker() {
    Utp3::RttTracker tracker;
    // 5000000 / 500000 makes the window ten buckets long.
    tracker.Init(kPeriod, 5000000);
    return tracker;
}

TEST(Utp3RttTracker, OneBucketSummarisesItsSamples) {
    Utp3::RttTracker tracker = Tracker();
    ASSERT_EQ(tracker.buckets().size(), 10u);
    for (double sample : {10.0, 30.0, 20.0}) tracker.AddSample(7 * kPeriod + 1, sample);
    EXPECT_TRUE(tracker.buckets()[0].SameAs(Utp3::RttStats{3, 10, 30, 20}));
    // SameAs does not compare the counts, so the count is checked on its own.
    EXPECT_EQ(tracker.buckets()[0].count, 3u);
}

TEST(Utp3RttTracker, WindowMeanWeighsBucketsEqually) {
    Utp3::RttTracker tracker = Tracker();
    tracker.AddSample(1 * kPeriod, 10);
    tracker.AddSample(1 * kPeriod, 10);
    tracker.AddSample(1 * kPeriod, 10);
    tracker.AddSample(2 * kPeriod, 30);
    const Utp3::RttEstimate estimate = tracker.Estimate();
    ASSERT_TRUE(estimate.valid);
    EXPECT_EQ(estimate.window_count, 2u);
    // The bucket means 10 and 30 give 20. Weighing the four samples alike would give 60 / 4 = 15.
    EXPECT_DOUBLE_EQ(estimate.window_mean, 20);
    EXPECT_DOUBLE_EQ(estimate.window_min, 10);
    EXPECT_DOUBLE_EQ(estimate.window_max, 30);
    // No history yet: the overall values are the window's.
    EXPECT_EQ(estimate.count, 2u);
    EXPECT_DOUBLE_EQ(estimate.mean, 20);
}

TEST(Utp3RttTracker, LateSamplesLandInTheirBucketOrAreDropped) {
    Utp3::RttTracker tracker = Tracker();
    tracker.AddSample(20 * kPeriod, 50);
    tracker.AddSample(17 * kPeriod, 70);  // three buckets back
    EXPECT_EQ(tracker.buckets()[3].count, 1u);
    // The indexes run from 0 to 9, so ten back is the first period too old. Had the 1000 been
    // kept, the maximum below would show it.
    tracker.AddSample(10 * kPeriod, 1000);  // ten back: outside the window
    tracker.AddSample(5 * kPeriod, 1000);
    uint64_t total = 0;
    for (const auto& bucket : tracker.buckets()) total += bucket.count;
    EXPECT_EQ(total, 2u);
    EXPECT_DOUBLE_EQ(tracker.Estimate().window_max, 70);
}

TEST(Utp3RttTracker, SlidingMovesBucketsIntoHistory) {
    Utp3::RttTracker tracker = Tracker();
    tracker.AddSample(0, 10);
    tracker.AddSample(kPeriod, 30);
    tracker.AddSample(11 * kPeriod, 100);  // both earlier buckets leave
    const Utp3::RttEstimate estimate = tracker.Estimate();
    EXPECT_EQ(estimate.window_count, 1u);
    EXPECT_DOUBLE_EQ(estimate.window_mean, 100);
    EXPECT_EQ(tracker.history().count, 2u);  // buckets, not samples
    EXPECT_DOUBLE_EQ(tracker.history().mean, 20);
    EXPECT_EQ(estimate.count, 2u);
    // The history as a whole weighs as much as the window's one bucket, giving 60. Three equal
    // buckets would give 140 / 3, about 46.7.
    EXPECT_DOUBLE_EQ(estimate.mean, (100 + 20) / 2.0);
    EXPECT_DOUBLE_EQ(estimate.min, 10);
    EXPECT_DOUBLE_EQ(estimate.max, 100);
}

TEST(Utp3RttTracker, GapLongerThanTheWindowEmptiesEveryBucket) {
    Utp3::RttTracker tracker = Tracker();
    for (uint64_t p = 0; p < 10; ++p) tracker.AddSample(p * kPeriod, static_cast<double>(p));
    tracker.AddSample(1000 * kPeriod, 42);
    EXPECT_EQ(tracker.buckets()[0].count, 1u);
    for (size_t i = 1; i < tracker.buckets().size(); ++i) EXPECT_TRUE(tracker.buckets()[i].empty());
    // The ten filled buckets moved over with a mean of 45 / 10 = 4.5; the empty periods of the gap
    // are not counted.
    EXPECT_EQ(tracker.history().count, 10u);
    EXPECT_DOUBLE_EQ(tracker.history().mean, 4.5);
}

TEST(Utp3RttTracker, NoSamplesIsInvalid) {
    EXPECT_FALSE(Tracker().Estimate().valid);
}

TEST(Utp3RttTracker, ZeroPeriodFromTheSettingsStillWorks) {
    Utp3::RttTracker tracker;
    tracker.Init(0, 0);
    tracker.AddSample(5, 10);
    tracker.AddSample(6, 20);
    EXPECT_TRUE(tracker.Estimate().valid);
    // A mean of 20 and not 15 shows that time 6 opened a new bucket and that the window holds just
    // that one.
    EXPECT_DOUBLE_EQ(tracker.Estimate().window_mean, 20);
}

TEST(Utp3RttStats, CompareWithinATolerance) {
    // Counts of 1 and 9 do not matter here. A difference of 0.0005 passes and one of 0.01 does
    // not.
    EXPECT_TRUE((Utp3::RttStats{1, 1.0, 2.0, 1.5}).SameAs({9, 1.0005, 2.0, 1.5}));
    EXPECT_FALSE((Utp3::RttStats{1, 1.0, 2.0, 1.5}).SameAs({1, 1.0, 2.01, 1.5}));
}

}  // namespace
