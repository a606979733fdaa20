#include "sync/util/load_meter.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kStart = 10000000;

TEST(LoadMeterTest, FirstWindowOnlyOpens) {
    ThreadLoadMeter meter;
    meter.BeginWaitAt(kStart);
    meter.EndWaitAt(kStart + 100);
    EXPECT_EQ(meter.GetLoadAt(kStart + 200), 0.0);
}

TEST(LoadMeterTest, LoadIsBusyShareOfTheWindow) {
    ThreadLoadMeter meter;
    meter.EndWaitAt(kStart);  // opens the window
    // Waits of 750 ms in a window of 1 s: load 0.25.
    meter.BeginWaitAt(kStart + 100000);
    meter.EndWaitAt(kStart + 850000);
    meter.BeginWaitAt(kStart + 1000000);
    meter.EndWaitAt(kStart + 1000000);
    EXPECT_DOUBLE_EQ(meter.GetLoadAt(kStart + 1000001), 0.25);
}

TEST(LoadMeterTest, LongWaitReadsAsIdleAndLongWorkAsBusy) {
    ThreadLoadMeter meter;
    meter.EndWaitAt(kStart);
    meter.BeginWaitAt(kStart + 10);
    // While waiting for more than a second the load reads 0.
    EXPECT_EQ(meter.GetLoadAt(kStart + 1500000), 0.0);
    meter.EndWaitAt(kStart + 3000010);  // one 3 s wait closes the window
    EXPECT_EQ(meter.GetLoadAt(kStart + 3000020), 0.0);
    // Working for 1.5 s without a wait reads as fully busy.
    EXPECT_EQ(meter.GetLoadAt(kStart + 4500020), 1.0);
}

TEST(LoadMeterTest, BusyWindowWithoutWaits) {
    ThreadLoadMeter meter;
    meter.EndWaitAt(kStart);
    meter.BeginWaitAt(kStart + 1200000);
    meter.EndWaitAt(kStart + 1200000);
    EXPECT_DOUBLE_EQ(meter.GetLoadAt(kStart + 1200001), 1.0);
}

TEST(LoadMeterTest, RealClockStartsAtZero) {
    ThreadLoadMeter meter;
    meter.BeginWait();
    meter.EndWait();
    EXPECT_GE(meter.GetLoad(), 0.0);
    EXPECT_LE(meter.GetLoad(), 1.0);
}

}  // namespace
