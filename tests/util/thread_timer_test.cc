#include "sync/util/thread_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/util/posix/thrsync_posix.h"

namespace {

// One timer on a list, the list run at chosen times: how often the timer ran
// after each run, and when it is due at the end.
TEST(ThreadTimerTest, RunsFollowThePeriodAndTheListsInterval) {
    constexpr int64_t kDisarmed = -1;
    struct Step {
        uint64_t at;  // microseconds after the first run
        bool rearm;   // SetDelay(0) just before this run
        int runs;     // total so far
    };
    struct Case {
        const char* label;
        int32_t list_interval_us;
        uint64_t period_us;
        std::vector<Step> steps;
        int64_t due_at_end;  // after the first run, or kDisarmed
    } cases[] = {
        {"a one-shot timer runs once until rearmed",
         10000,
         0,
         {{0, false, 1}, {20000, false, 1}, {40000, true, 2}},
         kDisarmed},
        {"a repeating timer runs at every list run",
         10000,
         1000,
         {{0, false, 1}, {10000, false, 2}, {20000, false, 3}},
         21000},
        {"no run within the list's interval",
         10000,
         1,
         {{0, false, 1}, {9999, false, 1}, {10000, false, 2}},
         10001},
        {"no run within the timer's period",
         0,
         5000,
         {{0, false, 1}, {4999, false, 1}, {5000, false, 2}},
         10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ThreadTimerList list(c.list_interval_us);
        int runs = 0;
        auto timer = list.Add(std::make_shared<ThreadTimer>([&] { ++runs; }, 0, c.period_us));
        const uint64_t start = timer->due + 1000000;
        for (const Step& step : c.steps) {
            if (step.rearm) timer->SetDelay(0);
            list.RunDueAt(start + step.at);
            EXPECT_EQ(runs, step.runs) << "at +" << step.at;
        }
        EXPECT_EQ(timer->due, c.due_at_end == kDisarmed ? 0u : start + c.due_at_end);
    }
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
        timers.push_back(
            list.Add(std::make_shared<ThreadTimer>([&, i] { order.push_back(i); }, 0, 1)));
    }
    timers[1].reset();
    timers[3].reset();
    uint64_t now = GetMicroseconds() + 1000000;
    list.RunDueAt(now);
    list.RunDueAt(now + 10);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 0, 2, 4}));
    EXPECT_EQ(list.GetEntryCount(), 3u);
}

// What a looping thread may sleep until: the first armed timer's due time,
// held back by the list's interval, and nothing to wait for without one.
TEST(ThreadTimerTest, NextRunIsTheFirstArmedTimerWithinTheListsInterval) {
    ThreadTimerList list(10000);
    EXPECT_EQ(list.NextRunAt(), 0u);

    auto late = list.Add(std::make_shared<ThreadTimer>(500000, 0));
    auto early = list.Add(std::make_shared<ThreadTimer>(200000, 0));
    auto disarmed = list.Add(std::make_shared<ThreadTimer>(0, 0));
    disarmed->due = 0;
    EXPECT_EQ(list.NextRunAt(), early->due);

    // A dropped timer no longer counts, though the list still holds it.
    early.reset();
    EXPECT_EQ(list.NextRunAt(), late->due);

    // Due at once, yet the list runs no sooner than its interval after the
    // last run.
    const uint64_t ran_at = late->due - 100000;
    list.RunDueAt(ran_at);
    late->due = ran_at - 1;
    EXPECT_EQ(list.NextRunAt(), ran_at + 10000);

    late.reset();
    EXPECT_EQ(list.NextRunAt(), 0u);
}

}  // namespace
