#include "sync/core/scheduled_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "sync/core/core_message_thread.h"

namespace {

struct Work {
    bool Step() {
        ++calls;
        return results_left-- <= 0;  // fails while results_left > 0
    }
    void Plain() { ++calls; }
    bool WithArg(int value) {
        calls += value;
        return true;
    }
    int calls = 0;
    int results_left = 0;
};

class ScheduledTaskTest : public testing::Test {
protected:
    ScheduledTaskTest() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        thread_ = std::make_unique<ZuveZoruzedOruruv>(std::move(hooks));
    }

    std::unique_ptr<ScheduledTask> MakeTask(Work* work, int interval) {
        return std::make_unique<ScheduledTask>(
            *thread_, [interval] { return interval; },
            new ScheduledTaskCallback<Work, &Work::Step>(work), "test");
    }
    void Pass() { thread_->RunPass(); }

    std::atomic<int64_t> now_{5000};
    std::unique_ptr<ZuveZoruzedOruruv> thread_;
};

TEST_F(ScheduledTaskTest, RunsAtMostOncePerInterval) {
    Work work;
    auto task = MakeTask(&work, 10);
    task->Schedule("first");
    EXPECT_TRUE(task->IsRequested());  // never ran: at once
    Pass();
    EXPECT_EQ(work.calls, 1);

    // Scheduled again within the interval: waits for its due time.
    for (int i = 0; i < 5; ++i) task->Schedule("again");
    EXPECT_EQ(task->GetDue(), 5010);
    EXPECT_EQ(task->GetReason(), "again");
    for (int second = 1; second < 10; ++second) {
        now_ = 5000 + second;
        Pass();
    }
    EXPECT_EQ(work.calls, 1);
    now_ = 5010;
    Pass();
    EXPECT_EQ(work.calls, 2);
    EXPECT_FALSE(task->IsArmed());
    now_ = 5011;
    Pass();
    EXPECT_EQ(work.calls, 2);
}

TEST_F(ScheduledTaskTest, ScheduleAfterTheIntervalRunsAtOnce) {
    Work work;
    auto task = MakeTask(&work, 10);
    task->Schedule(nullptr);
    Pass();
    now_ = 5011;  // more than the interval since the last run
    task->Schedule("late");
    EXPECT_TRUE(task->IsRequested());
    Pass();
    EXPECT_EQ(work.calls, 2);
}

// The timer looks only as each second begins: a task armed within its due
// second would otherwise run a whole second after it fell due.
TEST_F(ScheduledTaskTest, ScheduleWithinTheDueSecondRunsInTheNextPass) {
    Work work;
    auto task = MakeTask(&work, 10);
    task->Schedule(nullptr);
    Pass();
    ASSERT_EQ(work.calls, 1);
    now_ = 5010;  // the due second has begun; its timer check is behind it
    task->Schedule("due now");
    EXPECT_TRUE(task->IsRequested());
    Pass();
    EXPECT_EQ(work.calls, 2);
    // One second short of the interval it still waits for its due time.
    now_ = 5019;
    task->Schedule("early");
    EXPECT_FALSE(task->IsRequested());
    Pass();
    EXPECT_EQ(work.calls, 2);
}

// With no interval a task still runs at most once a second when it is
// scheduled again from the second it ran in.
TEST_F(ScheduledTaskTest, AZeroIntervalWaitsForTheNextSecondAfterARun) {
    Work work;
    auto task = MakeTask(&work, 0);
    task->Schedule(nullptr);
    Pass();
    ASSERT_EQ(work.calls, 1);
    task->Schedule("again");
    EXPECT_FALSE(task->IsRequested());
    Pass();
    EXPECT_EQ(work.calls, 1);
    now_ = 5001;
    Pass();
    EXPECT_EQ(work.calls, 2);
}

TEST_F(ScheduledTaskTest, RunNowOverridesAnArmedDueTime) {
    Work work;
    auto task = MakeTask(&work, 100);
    task->Schedule("x");
    Pass();
    task->Schedule("y");
    ASSERT_TRUE(task->IsArmed());
    task->RunNow("now");
    Pass();
    EXPECT_EQ(work.calls, 2);
}

TEST_F(ScheduledTaskTest, FailedRunIsRetriedOneSecondLater) {
    Work work;
    work.results_left = 2;  // fails twice
    auto task = MakeTask(&work, 100);
    task->Schedule("retry");
    Pass();
    EXPECT_EQ(work.calls, 1);
    EXPECT_TRUE(task->IsArmed());
    EXPECT_EQ(task->GetDue(), 5001);
    EXPECT_EQ(task->GetLastRun(), 0);  // a failed run does not count
    Pass();
    EXPECT_EQ(work.calls, 1);  // same second
    now_ = 5001;
    Pass();
    EXPECT_EQ(work.calls, 2);
    now_ = 5002;
    Pass();
    EXPECT_EQ(work.calls, 3);
    EXPECT_FALSE(task->IsArmed());
    EXPECT_EQ(task->GetLastRun(), 5002);
}

TEST_F(ScheduledTaskTest, VoidAndArgumentCallbacks) {
    Work work;
    ScheduledTask plain(
        *thread_, [] { return 1; }, new ScheduledTaskVoidCallback<Work, &Work::Plain>(&work),
        "plain");
    ScheduledTask with_arg(
        *thread_, [] { return 1; },
        new ScheduledTaskCallbackWithArg<Work, int, &Work::WithArg>(&work, 10), "arg");
    plain.RunNow("a");
    with_arg.RunNow("b");
    Pass();
    EXPECT_EQ(work.calls, 11);
}

TEST_F(ScheduledTaskTest, TaskDestroyedByAnotherTaskIsNotCalled) {
    Work victim_work;
    std::unique_ptr<ScheduledTask> victim;
    struct Killer {
        std::unique_ptr<ScheduledTask>* victim;
        void Kill() { victim->reset(); }
    } killer{&victim};
    ScheduledTask first(
        *thread_, [] { return 1; }, new ScheduledTaskVoidCallback<Killer, &Killer::Kill>(&killer),
        "killer");
    victim = MakeTask(&victim_work, 1);
    first.RunNow("kill");
    victim->RunNow("die");
    Pass();
    EXPECT_EQ(victim_work.calls, 0);
    Pass();  // the null slot was compacted away
    EXPECT_EQ(victim_work.calls, 0);
}

TEST_F(ScheduledTaskTest, ThrowingTaskDoesNotStopTheOthers) {
    struct Thrower {
        void Throw() { throw std::runtime_error("task"); }
    } thrower;
    Work work;
    ScheduledTask bad(
        *thread_, [] { return 1; },
        new ScheduledTaskVoidCallback<Thrower, &Thrower::Throw>(&thrower), "bad");
    auto good = MakeTask(&work, 1);
    bad.RunNow("x");
    good->RunNow("y");
    Pass();
    EXPECT_EQ(work.calls, 1);
}

TEST_F(ScheduledTaskTest, EmptyIntervalFunctionThrowsOnSchedule) {
    Work work;
    ScheduledTask task(*thread_, std::function<int()>(),
                       new ScheduledTaskCallback<Work, &Work::Step>(&work), "empty");
    EXPECT_THROW(task.Schedule("x"), std::bad_function_call);
}

}  // namespace
