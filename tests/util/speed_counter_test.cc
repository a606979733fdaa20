/*
 * Checks the arithmetic and timing of SpeedCounter against a clock that the tests move by hand. A
 * test adds bytes, advances the clock, calls Update() to take a sample and then reads the averaged
 * speeds; the order matters because a speed changes with a sample, not with Add(). The fixture
 * tests share one global clock, while the threaded test drives an atomic clock of its own.
 */
#include "sync/util/speed_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

uint64_t g_clock_ms = 0;
uint64_t FakeClock() {
    return g_clock_ms;
}

class SpeedCounterTest : public testing::Test {
protected:
    // counter_ is constructed before SetUp() runs, while the clock still holds 0 or the previous
    // test's last value. The expected rates work out because a period begins with the first
    // traffic, not with construction.
    void SetUp() override { g_clock_ms = 10000; }
    SpeedCounter counter_{true, &FakeClock};
};

// One second at 1000000 B/s contributes a fifth, 200000, while it is among the last five samples.
// Unfilled slots count as zero, so the first reading is already divided by five.
TEST_F(SpeedCounterTest, OneBurstAveragesOverFiveSamplesThenDecaysToZero) {
    counter_.Add(1000000, 0);
    std::vector<uint64_t> speeds;
    for (int second = 1; second <= 6; ++second) {
        g_clock_ms += 1000;
        counter_.Update();
        speeds.push_back(counter_.GetDownSpeed());
        EXPECT_EQ(counter_.GetUpSpeed(), 0u);
    }
    // The burst stays in the window for five samples; the sixth pushes it out.
    EXPECT_EQ(speeds, (std::vector<uint64_t>{200000, 200000, 200000, 200000, 200000, 0}));
}

TEST_F(SpeedCounterTest, UpdateWithin800MsTakesNoSampleAndKeepsTheBytesPending) {
    counter_.Add(500, 40);
    g_clock_ms += 700;
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(0, 0)));
    EXPECT_EQ(counter_.GetDownSpeed(), 0u);
    g_clock_ms += 100;  // 800 ms after the period began
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(500, 40)));
    // 500 bytes in 0.8 s are 625 B/s, a fifth of which is 125.
    EXPECT_EQ(counter_.GetDownSpeed(), 125u);
    EXPECT_EQ(counter_.GetUpSpeed(), 10u);
}

TEST_F(SpeedCounterTest, NoSampleBeforeAnyTrafficAndNoneAfterReset) {
    g_clock_ms += 5000;
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(0, 0)));
    counter_.Add(0, 0);  // nothing moved: no period starts
    g_clock_ms += 5000;
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(0, 0)));

    counter_.Add(10000, 10000);
    g_clock_ms += 1000;
    counter_.Update();
    ASSERT_EQ(counter_.GetDownSpeed(), 2000u);
    // These 777 bytes are still pending when Reset() runs; the zero pair from the Update() below
    // shows that they were dropped together with the window.
    counter_.Add(777, 0);
    counter_.Reset();
    EXPECT_EQ(counter_.GetDownSpeed(), 0u);
    EXPECT_EQ(counter_.GetUpSpeed(), 0u);
    g_clock_ms += 1000;
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(0, 0)));
    // A new burst after the reset counts from an empty window.
    counter_.Add(5000, 0);
    g_clock_ms += 1000;
    EXPECT_EQ(counter_.Update(), (std::pair<uint64_t, uint64_t>(5000, 0)));
    EXPECT_EQ(counter_.GetDownSpeed(), 1000u);
}

TEST_F(SpeedCounterTest, SpeedIsTheMeanOfTheLastFiveRates) {
    // Rates per sample (bytes over one second each) and the expected average
    // after it: the sum of the last five rates, each a fifth, truncated.
    struct Step {
        uint64_t bytes;
        uint64_t expected;
    };
    // The 7-byte row adds 1, since 7 / 5 truncates. The row after it pushes the first 5000 out, so
    // the average falls by 1000, from 3501 to 2501.
    const Step steps[] = {
        {5000, 1000}, {10000, 3000}, {0, 3000},  {2500, 3500}, {7, 3501},
        {0, 2501},    {0, 501},      {100, 521}, {0, 21},      {0, 20},
    };
    for (const Step& step : steps) {
        counter_.Add(0, step.bytes);
        g_clock_ms += 1000;
        counter_.Update();
        EXPECT_EQ(counter_.GetUpSpeed(), step.expected) << "after " << step.bytes;
    }
}

TEST_F(SpeedCounterTest, ElapsedTimeOfTheSampleDividesTheBytes) {
    counter_.Add(8000, 0);
    g_clock_ms += 4000;
    counter_.Update();
    EXPECT_EQ(counter_.GetDownSpeed(), 400u);  // 2000 B/s over five samples
}

TEST_F(SpeedCounterTest, SamplingGoesOnWhenTheLow32BitsOfTheClockWrap) {
    g_clock_ms = 0xFFFFFF00ull;
    counter_.Add(1000, 0);
    g_clock_ms = 0x100000000ull + 900;  // 1156 ms later
    EXPECT_EQ(counter_.Update().first, 1000u);
    counter_.Add(1000, 0);
    g_clock_ms += 500;
    EXPECT_EQ(counter_.Update().first, 0u);  // still within 800 ms
    g_clock_ms += 500;
    EXPECT_EQ(counter_.Update().first, 1000u);
}

TEST(SpeedCounterThreadsTest, BytesAddedFromManyThreadsAreEachTakenIntoExactlyOneSample) {
    // Static so that the lambda can read it without a capture and stay convertible to a plain
    // function pointer, which is what the fixture passes.
    static std::atomic<uint64_t> clock_ms{1};
    SpeedCounter counter(true, [] { return clock_ms.load(); });
    std::atomic<bool> done{false};
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kAdds; ++n) counter.Add(3, 1);
        });
    }
    // Plain integers are enough: the sampler thread alone writes them, and they are read after its
    // join().
    uint64_t down = 0, up = 0;
    std::thread sampler([&] {
        while (!done.load()) {
            clock_ms += 1000;
            auto taken = counter.Update();
            down += taken.first;
            up += taken.second;
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    sampler.join();
    // Bytes added after the sampler's last Update() may still be pending. Another 1000 ms lets
    // this sample take them, so the totals reach 3 * 4 * 20000 = 240000 and 80000.
    clock_ms += 1000;
    auto rest = counter.Update();
    EXPECT_EQ(down + rest.first, uint64_t{3} * kThreads * kAdds);
    EXPECT_EQ(up + rest.second, uint64_t{1} * kThreads * kAdds);
}

}  // namespace
