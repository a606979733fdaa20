#include "sync/core/scheduled_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// After a first run at 5000, Schedule at later times: whether it asks for a
// run at once, and the runs counted after the pass that follows. A step
// without a reason only moves the clock and passes.
struct ScheduleStep {
    int64_t now;
    const char* reason;
    bool requested;
    int calls_after_pass;
};

struct ScheduleAgainCase {
    const char* name;
    int interval;
    std::vector<ScheduleStep> steps;
};

class ScheduleAgainTest : public ScheduledTaskTest,
                          public testing::WithParamInterface<ScheduleAgainCase> {};

TEST_P(ScheduleAgainTest, RunsWhenItsIntervalHasPassed) {
    const ScheduleAgainCase& c = GetParam();
    Work work;
    auto task = MakeTask(&work, c.interval);
    task->Schedule(nullptr);
    Pass();
    ASSERT_EQ(work.calls, 1);
    for (const ScheduleStep& step : c.steps) {
        SCOPED_TRACE(step.now);
        now_ = step.now;
        if (step.reason != nullptr) {
            task->Schedule(step.reason);
            EXPECT_EQ(task->IsRequested(), step.requested);
        }
        Pass();
        EXPECT_EQ(work.calls, step.calls_after_pass);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleAgainTest,
    testing::Values(
        // More than the interval since the last run.
        ScheduleAgainCase{"AfterTheIntervalRunsAtOnce", 10, {{5011, "late", true, 2}}},
        // The timer looks only as each second begins: a task armed within its
        // due second would otherwise run a whole second after it fell due. One
        // second short of the interval it still waits for its due time.
        ScheduleAgainCase{"WithinTheDueSecondRunsInTheNextPass",
                          10,
                          {{5010, "due now", true, 2}, {5019, "early", false, 2}}},
        // With no interval a task still runs at most once a second when it is
        // scheduled again from the second it ran in.
        ScheduleAgainCase{"AZeroIntervalWaitsForTheNextSecondAfterARun",
                          0,
                          {{5000, "again", false, 1}, {5001, nullptr, false, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Who asks a task for another run during the pass in which the second turns:
// the immediate walk is behind it then, and the timed walk is still to come.
enum class Asker {
    kItsOwnRun,             // its callback calls RunNow on itself
    kALaterTaskAfterItRan,  // it ran at once; a task after it asks again
    kALaterTaskWhileIdle,   // it was idle; a task after it asks
    kItsOwnRunBySchedule,   // no interval: its callback schedules it again
};

struct AskedInPassCase {
    const char* name;
    Asker asker;
    // The task's runs after the turning pass, after a second pass in that
    // second, and after a pass in the next second.
    int calls[3];
};

class AskedInPassTest : public ScheduledTaskTest,
                        public testing::WithParamInterface<AskedInPassCase> {};

// A request made during a pass is for the next pass: the timed walk of the
// same pass neither runs the task a second time nor leaves the request to run
// it once more.
TEST_P(AskedInPassTest, TheTaskRunsOncePerPass) {
    const AskedInPassCase& c = GetParam();
    struct Counted {
        bool Run() {
            ++calls;
            if (then) std::exchange(then, nullptr)();
            return true;
        }
        int calls = 0;
        std::function<void()> then;
    };
    Counted target_work;
    Counted later_work;
    int interval = c.asker == Asker::kItsOwnRunBySchedule ? 0 : 10;
    ScheduledTask target(
        *thread_, [interval] { return interval; },
        new ScheduledTaskCallback<Counted, &Counted::Run>(&target_work), "target");
    ScheduledTask later(
        *thread_, [] { return 10; }, new ScheduledTaskCallback<Counted, &Counted::Run>(&later_work),
        "later");
    switch (c.asker) {
        case Asker::kItsOwnRun:
            target_work.then = [&] { target.RunNow("again"); };
            target.RunNow("first");
            break;
        case Asker::kALaterTaskAfterItRan:
            later_work.then = [&] { target.RunNow("again"); };
            target.RunNow("first");
            later.RunNow("asks");
            break;
        case Asker::kALaterTaskWhileIdle:
            later_work.then = [&] { target.RunNow("asked"); };
            later.RunNow("asks");
            break;
        case Asker::kItsOwnRunBySchedule:
            target_work.then = [&] { target.Schedule("again"); };
            target.Schedule("first");
            break;
    }
    now_ = 5001;
    Pass();
    EXPECT_EQ(target_work.calls, c.calls[0]) << "the pass in which the second turns";
    Pass();
    EXPECT_EQ(target_work.calls, c.calls[1]) << "the next pass in that second";
    now_ = 5002;
    Pass();
    EXPECT_EQ(target_work.calls, c.calls[2]) << "a pass in the next second";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AskedInPassTest,
    testing::Values(
        AskedInPassCase{"ItsOwnRunAsksAgain", Asker::kItsOwnRun, {1, 2, 2}},
        AskedInPassCase{"ALaterTaskAsksAfterItRan", Asker::kALaterTaskAfterItRan, {1, 2, 2}},
        AskedInPassCase{"ALaterTaskAsksWhileItIsIdle", Asker::kALaterTaskWhileIdle, {0, 1, 1}},
        AskedInPassCase{
            "AZeroIntervalRunSchedulesItselfAgain", Asker::kItsOwnRunBySchedule, {1, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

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
