#include "sync/util/thread_timer.h"

#include <gtest/gtest.h>

#include "sync/util/posix/thrsync_posix.h"

namespace {

TEST(ThreadTimerTest, OneShotRunsOnceUntilRearmed) {
    ThreadTimerList list(10000);
    int runs = 0;
    auto timer = list.Add(std::make_shared<ThreadTimer>([&] { ++runs; }, 0, 0));
    uint64_t now = timer->due + 1000000;
    list.RunDueAt(now);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(timer->due, 0u);
    list.RunDueAt(now + 20000);
    EXPECT_EQ(runs, 1);
    timer->SetDelay(0);
    list.RunDueAt(timer->due + 40000);
    EXPECT_EQ(runs, 2);
}

TEST(ThreadTimerTest, RepeatingTimerRunsOncePerListRun) {
    ThreadTimerList list(10000);
    int runs = 0;
    auto timer = list.Add(std::make_shared<ThreadTimer>([&] { ++runs; }, 0, 1000));
    uint64_t start = timer->due + 1000000;
    list.RunDueAt(start);
    list.RunDueAt(start + 10000);
    list.RunDueAt(start + 20000);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(timer->due, start + 20000 + 1000);
}

TEST(ThreadTimerTest, NothingRunsWithinTheInterval) {
    ThreadTimerList list(10000);
    int runs = 0;
    auto timer = list.Add(std::make_shared<ThreadTimer>([&] { ++runs; }, 0, 1));
    uint64_t start = timer->due + 1000000;
    list.RunDueAt(start);
    list.RunDueAt(start + 9999);
    EXPECT_EQ(runs, 1);
    list.RunDueAt(start + 10000);
    EXPECT_EQ(runs, 2);
}

TEST(ThreadTimerTest, DroppedTimerNeverRunsAndIsForgotten) {
    ThreadTimerList list(0);
    int runs = 0;
    auto timer = list.Add(std::make_shared<ThreadTimer>([&] { ++runs; }, 1000, 0));
    uint64_t due = timer->due;
    timer.reset();
    EXPECT_EQ(list.GetEntryCount(), 1u);
    list.RunDueAt(due + 5000);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(list.GetEntryCount(), 0u);
}

TEST(ThreadTimerTest, TimerAddedByCallbackWaitsForNextRun) {
    ThreadTimerList list(0);
    int inner_runs = 0;
    std::shared_ptr<ThreadTimer> inner;
    auto outer = list.Add(std::make_shared<ThreadTimer>(
        [&] { inner = list.Add(std::make_shared<ThreadTimer>([&] { ++inner_runs; }, 0, 0)); }, 0,
        0));
    uint64_t now = GetMicroseconds() + 1000000;
    list.RunDueAt(now);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner_runs, 0);
    EXPECT_EQ(list.GetEntryCount(), 2u);
    list.RunDueAt(now + 1);
    EXPECT_EQ(inner_runs, 1);
}

TEST(ThreadTimerTest, CallbackMayChooseItsNextTime) {
    ThreadTimerList list(0);
    int runs = 0;
    std::shared_ptr<ThreadTimer> timer = std::make_shared<ThreadTimer>(0, 0);
    timer->callback = [&] {
        ++runs;
        timer->SetDelay(0);
    };
    list.Add(timer);
    uint64_t now = GetMicroseconds() + 1000000;
    list.RunDueAt(now);
    list.RunDueAt(now + 1000000);
    EXPECT_EQ(runs, 2);
    timer->callback = nullptr;
    timer.reset();  // breaks the cycle the callback captured
}

TEST(ThreadTimerTest, OrderOfKeptTimersIsStable) {
    ThreadTimerList list(0);
    std::vector<int> order;
    std::vector<std::shared_ptr<ThreadTimer>> timers;
    for (int i = 0; i < 5; ++i) {
        timers.push_back(list.Add(std::make_shared<ThreadTimer>([&, i] { order.push_back(i); }, 0, 1)));
    }
    timers[1].reset();
    timers[3].reset();
    uint64_t now = GetMicroseconds() + 1000000;
    list.RunDueAt(now);
    list.RunDueAt(now + 10);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 0, 2, 4}));
    EXPECT_EQ(list.GetEntryCount(), 3u);
}

}  // namespace
