// The core thread's passes walk its tasks only once one of them may have
// work: a task asked to run at once, a delay or a repeated task whose second
// has come. Idle passes leave every waiting task alone, and nothing asked or
// due is late for it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "sync/core/core_message_thread.h"
#include "sync/core/scheduled_task.h"
#include "sync/discovery/delay_task.h"

namespace {

// Counts how often a pass's walk reaches it; it never asks for anything.
class WalkVisitCounter : public BaseTask {
public:
    explicit WalkVisitCounter(ZuveZoruzedOruruv& thread) : BaseTask(thread) {}
    void RunIfDue() override { ++timed_visits; }
    void RunIfRequested() override { ++visits; }
    int visits = 0;
    int timed_visits = 0;
};

struct WalkedWork {
    void Run() { ++runs; }
    int runs = 0;
};

class TaskWalkTest : public testing::Test {
protected:
    TaskWalkTest() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        thread_ = std::make_unique<ZuveZoruzedOruruv>(std::move(hooks));
    }

    // Passes within one second, as messages and wake-ups make them.
    void PassesAt(int64_t second, int passes = 3) {
        now_ = second;
        for (int i = 0; i < passes; ++i) thread_->RunPass();
    }

    std::atomic<int64_t> now_{1000};
    std::unique_ptr<ZuveZoruzedOruruv> thread_;
};

TEST_F(TaskWalkTest, IdlePassesVisitNoTaskAndWhatIsAskedOrDueStillRunsOnTime) {
    WalkVisitCounter counter(*thread_);
    WalkedWork delayed;
    WalkedWork repeated;
    WalkedWork asked;
    Timer<void()> delay(*thread_, 3, [&delayed] { delayed.Run(); });
    RepeatedTask<void()> repeat(*thread_, 5, [&repeated] { repeated.Run(); });
    ScheduledTask task(
        *thread_, [] { return 100; },
        new ScheduledTaskVoidCallback<WalkedWork, &WalkedWork::Run>(&asked), "walked");

    PassesAt(1000);
    const int first = counter.visits;
    EXPECT_GE(first, 1);  // a new thread walks at once
    PassesAt(1001);
    PassesAt(1002);
    EXPECT_EQ(counter.visits, first);
    EXPECT_EQ(delayed.runs + repeated.runs + asked.runs, 0);

    // Asked to run at once: the next pass, whatever the second.
    task.RunNow("asked");
    thread_->RunPass();
    EXPECT_EQ(asked.runs, 1);
    EXPECT_EQ(counter.visits, first + 1);

    PassesAt(1003);  // the delay's second
    EXPECT_EQ(delayed.runs, 1);
    EXPECT_EQ(counter.visits, first + 2);
    PassesAt(1004);
    EXPECT_EQ(counter.visits, first + 2);
    PassesAt(1005);  // the repeated task's first second
    EXPECT_EQ(repeated.runs, 1);
    PassesAt(1009);
    EXPECT_EQ(repeated.runs, 1);
    PassesAt(1010);  // five seconds after its last run
    EXPECT_EQ(repeated.runs, 2);
    EXPECT_EQ(delayed.runs, 1);
    EXPECT_EQ(counter.visits, first + 4);
}

TEST_F(TaskWalkTest, TheOnceASecondCheckWaitsForTheSecondAScheduledTaskIsDue) {
    WalkVisitCounter counter(*thread_);
    WalkedWork scheduled;
    ScheduledTask task(
        *thread_, [] { return 10; },
        new ScheduledTaskVoidCallback<WalkedWork, &WalkedWork::Run>(&scheduled), "timed");
    task.Schedule("first");  // never ran: at once
    PassesAt(1000);
    ASSERT_EQ(scheduled.runs, 1);
    task.Schedule("again");  // within its interval: due at 1010
    PassesAt(1001);
    const int checked = counter.timed_visits;
    for (int64_t second = 1002; second < 1010; ++second) PassesAt(second);
    EXPECT_EQ(counter.timed_visits, checked);
    EXPECT_EQ(scheduled.runs, 1);
    PassesAt(1010);
    EXPECT_EQ(scheduled.runs, 2);
    EXPECT_EQ(counter.timed_visits, checked + 1);
}

TEST_F(TaskWalkTest, ADelayMadeDuringAWalkRunsInTheNextPass) {
    WalkedWork later;
    std::unique_ptr<Timer<void()>> made;
    Timer<void()> maker(*thread_, 2, [&] {
        made = std::make_unique<Timer<void()>>(*thread_, 0, [&later] { later.Run(); });
    });
    PassesAt(1001);
    EXPECT_FALSE(made);
    now_ = 1002;
    thread_->RunPass();  // the maker's second: it makes a delay due at once
    ASSERT_TRUE(made);
    EXPECT_EQ(later.runs, 0);  // made during the walk: not reached by it
    thread_->RunPass();
    EXPECT_EQ(later.runs, 1);
}

TEST_F(TaskWalkTest, ARepeatedTaskThatThrowsIsTriedAgainAnIntervalLater) {
    int calls = 0;
    RepeatedTask<void()> failing(*thread_, 2, [&calls] {
        ++calls;
        throw std::runtime_error("failing repeated task");
    });
    PassesAt(1002);
    EXPECT_EQ(calls, 1);
    PassesAt(1003);
    EXPECT_EQ(calls, 1);
    PassesAt(1004);
    EXPECT_EQ(calls, 2);
}

}  // namespace
