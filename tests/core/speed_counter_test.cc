/*
 * Tests a counter that collects downloaded and uploaded bytes with Add and turns them into speeds
 * when UpdateAt closes a sampling period. The first Add that isn't zero starts a period from the
 * real clock, so the tests compute their times from GetSampleStart instead of sleeping. Speeds are
 * averaged over five samples.
 */
#include "sync/core/speed_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace speed_counter_test {
namespace {

TEST(SpeedCounter, OneBurstShowsAFifthPerSampleAndDecaysWithinFiveSamples) {
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking);
        SpeedCounter counter(locking);
        counter.Add(1000000, 0);
        const uint32_t start = counter.GetSampleStart();
        ASSERT_NE(start, 0u);

        // The burst gives 1000000 bytes per second for one sample, and a fifth of that is 200000.
        // The empty samples of seconds 2 to 5 leave it in the window; the sixth sample pushes it
        // out.
        EXPECT_EQ(counter.UpdateAt(start + 1000), (std::pair<uint64_t, uint64_t>{1000000, 0}));
        EXPECT_EQ(counter.GetDownSpeed(), 200000u);
        EXPECT_EQ(counter.GetUpSpeed(), 0u);
        for (uint32_t second = 2; second <= 5; ++second) {
            counter.UpdateAt(start + second * 1000);
            EXPECT_EQ(counter.GetDownSpeed(), 200000u) << second;
        }
        counter.UpdateAt(start + 6000);
        EXPECT_EQ(counter.GetDownSpeed(), 0u);
    }
}

TEST(SpeedCounter, NoSampleBeforeAPeriodRunsOrWithinItsFirst800Ms) {
    SpeedCounter counter;
    EXPECT_EQ(counter.UpdateAt(5000), (std::pair<uint64_t, uint64_t>{0, 0}));
    counter.Add(0, 0);  // nothing: no period begins
    EXPECT_EQ(counter.GetSampleStart(), 0u);

    counter.Add(10, 300);
    const uint32_t start = counter.GetSampleStart();
    EXPECT_EQ(counter.UpdateAt(start + 799), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(counter.GetPendingUp(), 300);
    // Half a second more than a second: rates are per second of the period.
    EXPECT_EQ(counter.UpdateAt(start + 1500), (std::pair<uint64_t, uint64_t>{10, 300}));
    // 300 bytes in 1500 ms are 200 per second, and spread over five samples the speed is 40.
    EXPECT_EQ(counter.GetUpSpeed(), 300u * 2 / 3 / 5);
    EXPECT_EQ(counter.GetPendingUp(), 0);
}

TEST(SpeedCounter, SamplingGoesOnWhenTheMillisecondClockWraps) {
    SpeedCounter counter;
    counter.Add(1, 0);
    // A sample taken just before the 32-bit clock wraps starts the next
    // period there.
    const uint32_t before_wrap = 0xFFFFFF00u;
    counter.UpdateAt(before_wrap);
    ASSERT_EQ(counter.GetSampleStart(), before_wrap);
    counter.Add(5000, 0);
    const uint32_t after_wrap = before_wrap + 1000;  // wraps to 0x2E8
    ASSERT_LT(after_wrap, before_wrap);
    // The elapsed time must be an unsigned difference: 0x2E8 minus 0xFFFFFF00 is 1000 in 32 bits.
    // A plain test for a later time would refuse this sample.
    EXPECT_EQ(counter.UpdateAt(after_wrap), (std::pair<uint64_t, uint64_t>{5000, 0}));
    EXPECT_EQ(counter.GetSampleStart(), after_wrap);
}

TEST(SpeedCounter, ResetForgetsEverything) {
    SpeedCounter counter(true);
    counter.Add(5000, 7000);
    counter.UpdateAt(counter.GetSampleStart() + 1000);
    // Leaves bytes pending beside the speeds already sampled, so that Reset has both to clear.
    counter.Add(1, 1);
    counter.Reset();
    EXPECT_EQ(counter.GetDownSpeed(), 0u);
    EXPECT_EQ(counter.GetUpSpeed(), 0u);
    EXPECT_EQ(counter.GetPendingDown(), 0);
    EXPECT_EQ(counter.GetSampleStart(), 0u);
}

TEST(SpeedCounter, ConcurrentAddsAreAllCounted) {
    SpeedCounter counter(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10000; ++i) counter.Add(1, 2);
        });
    }
    for (auto& thread : threads) thread.join();
    // No sample is taken, so everything is still pending: 4 threads times 10000 calls give 40000
    // down and twice that up.
    EXPECT_EQ(counter.GetPendingDown(), 40000);
    EXPECT_EQ(counter.GetPendingUp(), 80000);
}

}  // namespace
}  // namespace speed_counter_test
