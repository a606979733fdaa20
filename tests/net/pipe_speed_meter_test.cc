/*
 * Feeds PipeSpeedMeter a series of clock readings and running byte totals, and checks both speeds
 * after each one. Every case gets a fresh meter, and its samples build on each other, so their
 * order matters.
 */
#include "sync/net/pipe_speed_meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000;

// One Update call and the speeds expected right after it: sent and received are totals since the
// start, up and down are bytes per second.
struct Sample {
    uint64_t now_us;
    uint64_t sent;
    uint64_t received;
    uint32_t up;
    uint32_t down;
};

struct MeterCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char* name;
    std::vector<Sample> samples;
};

class PipeSpeedMeterTest : public testing::TestWithParam<MeterCase> {};

TEST_P(PipeSpeedMeterTest, ReadsTheAveragedRates) {
    PipeSpeedMeter meter;
    for (size_t i = 0; i < GetParam().samples.size(); ++i) {
        const Sample& s = GetParam().samples[i];
        SCOPED_TRACE(i);
        meter.Update(s.now_us, s.sent, s.received);
        EXPECT_EQ(meter.GetUpSpeed(), s.up);
        EXPECT_EQ(meter.GetDownSpeed(), s.down);
    }
}

// The first sample is measured from time 0: 30000 bytes at 10 s give 3000. The next seconds add
// 6000 and 9000, so the means are 4500 and 6000. In the 400 ms case, the sample at 2.2 s covers
// 1.2 s: 12000 / 1.2 = 10000, and the mean with 1000 is 5500. Fractions are cut off. Each
// direction keeps its own history: when sent falls from 8000 to 500, up reads 0 while down still
// averages 8000 and 1000 to 4500.
INSTANTIATE_TEST_SUITE_P(
    Meter, PipeSpeedMeterTest,
    testing::Values(MeterCase{"MeanOfTheLastTwoThenThree",
                              {{10 * kSecond, 30000, 0, 3000, 0},
                               {11 * kSecond, 36000, 0, 4500, 0},
                               {12 * kSecond, 45000, 0, 6000, 0},
                               {13 * kSecond, 45000, 0, 0, 0}}},
                    // Fed every 400 ms, the meter takes a sample only a second after the
                    // last one it took.
                    MeterCase{"FedEvery400Ms",
                              {{1 * kSecond, 1000, 2000, 1000, 2000},
                               {1 * kSecond + 400000, 5000, 5000, 1000, 2000},
                               {1 * kSecond + 800000, 9000, 9000, 1000, 2000},
                               {2 * kSecond + 200000, 13000, 13000, 5500, 5583},
                               {2 * kSecond + 600000, 20000, 20000, 5500, 5583},
                               {3 * kSecond, 20000, 20000, 5500, 5583},
                               {3 * kSecond + 400000, 27000, 27000, 7555, 7610}}},
                    // An idle second reads 0 at once, whatever came before; the next
                    // busy one starts a fresh mean.
                    MeterCase{"IdleSecondReadsZero",
                              {{kSecond, 50000, 50000, 50000, 50000},
                               {2 * kSecond, 150000, 150000, 75000, 75000},
                               {3 * kSecond, 150000, 160000, 0, 53333},
                               {4 * kSecond, 151000, 160000, 1000, 0}}},
                    // A counter that went back (a new connection's) clears the history.
                    MeterCase{"CounterGoingBackClears",
                              {{kSecond, 8000, 8000, 8000, 8000},
                               {2 * kSecond, 500, 9000, 0, 4500},
                               {3 * kSecond, 1500, 10000, 1000, 3333}}},
                    // A clock that went back changes nothing.
                    MeterCase{"ClockGoingBackIgnored",
                              {{5 * kSecond, 5000, 0, 1000, 0},
                               {4 * kSecond, 9000, 0, 1000, 0},
                               {6 * kSecond, 8000, 0, 2000, 0}}}),
    [](const testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

}  // namespace
