/*
 * Checks when a schedule runs its factory, with time moved by hand. The clock hook reads now_,
 * RunPass carries out what is due, and the factory attaches new jobs to the current schedule. A
 * due run is refused while such jobs live and tried again a second later. The remaining tests
 * cover the interval, replacing a schedule and destroying jobs on several threads.
 */
#include "sync/fs/jobs/scheduled_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sync/core/core_message_thread.h"

namespace {

struct CountedJob : ScheduledJob::Worker {};

class ScheduledJobTest : public testing::Test {
protected:
    ScheduledJobTest() {
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        thread_ = std::make_unique<ZuveZoruzedOruruv>(std::move(hooks));
    }
    // A schedule whose factory makes `per_run` jobs and keeps them.
    std::unique_ptr<ScheduledJob> MakeSchedule(int per_run, int interval = 300) {
        // The interval is asked for through a lambda, so a test can change it later: a nonzero
        // interval_ wins over the value given here.
        auto schedule = std::make_unique<ScheduledJob>(
            *thread_, [this, interval] { return interval_ ? interval_ : interval; },
            [this, per_run] {
                ++runs_;
                for (int i = 0; i < per_run; ++i) {
                    jobs_.push_back(std::make_unique<CountedJob>());
                    // The factory is built before the schedule exists, so it reaches it through
                    // current_, which must be set before the first run.
                    jobs_.back()->Attach(*current_);
                }
            },
            "FixFSErrors");
        current_ = schedule.get();
        return schedule;
    }
    void Second() {
        ++now_;
        thread_->RunPass();
    }

    std::atomic<int64_t> now_{1000};
    int interval_ = 0;
    std::unique_ptr<ZuveZoruzedOruruv> thread_;
    ScheduledJob* current_ = nullptr;
    // A test's schedule is a local and dies before these, so jobs still held here have to survive
    // losing it.
    std::vector<std::unique_ptr<CountedJob>> jobs_;
    int runs_ = 0;
};

TEST_F(ScheduledJobTest, ABlockedScheduleRetriesEachSecondUntilItsJobsAreGone) {
    auto schedule = MakeSchedule(3);
    schedule->GetTask().Schedule("init");
    thread_->RunPass();
    ASSERT_EQ(runs_, 1);
    EXPECT_EQ(schedule->GetLiveJobs(), 3);

    // Due again while the three live: refused, retried every second.
    schedule->GetTask().RunNow("retry");
    for (int i = 0; i < 4; ++i) {
        Second();
        EXPECT_EQ(runs_, 1);
        EXPECT_TRUE(schedule->GetTask().IsArmed());
        // One second ahead, not the 300 of the interval.
        EXPECT_EQ(schedule->GetTask().GetDue(), now_.load() + 1);
    }
    jobs_.pop_back();
    jobs_.pop_back();
    Second();
    // One job of the three is left, and a single one is enough to block.
    EXPECT_EQ(runs_, 1);
    jobs_.clear();
    EXPECT_EQ(schedule->GetLiveJobs(), 0);
    Second();
    EXPECT_EQ(runs_, 2);
}

TEST_F(ScheduledJobTest, ARunThatMakesNothingWaitsForItsFullInterval) {
    auto schedule = MakeSchedule(0, 300);
    schedule->GetTask().Schedule("init");
    thread_->RunPass();
    EXPECT_EQ(runs_, 1);
    EXPECT_FALSE(schedule->GetTask().IsArmed());
    schedule->GetTask().Schedule("again");
    // Armed at 1000 with an interval of 300.
    EXPECT_EQ(schedule->GetTask().GetDue(), 1300);
    // A changed interval counts from the next re-arming on.
    interval_ = 20;
    schedule->GetTask().Schedule("again");
    // The task is already armed, so its due time stays and does not move to 1020.
    EXPECT_EQ(schedule->GetTask().GetDue(), 1300);
    now_ = 1300;
    thread_->RunPass();
    EXPECT_EQ(runs_, 2);
    schedule->GetTask().Schedule("shorter");
    // Armed afresh at 1300, now with 20.
    EXPECT_EQ(schedule->GetTask().GetDue(), 1320);
}

// Setting the tasks up again destroys the old schedule while its jobs may
// still run; they must neither touch it nor count on the new one.
TEST_F(ScheduledJobTest, AReplacedScheduleLeavesNoJobPointingAtIt) {
    auto schedule = MakeSchedule(2);
    schedule->GetTask().Schedule("init");
    thread_->RunPass();
    ASSERT_EQ(jobs_.size(), 2u);
    // The new schedule is built first, then the old one is destroyed while its two jobs still sit
    // in jobs_.
    schedule = MakeSchedule(1);
    EXPECT_EQ(schedule->GetLiveJobs(), 0);
    jobs_.clear();  // the old schedule's jobs die after it
    // Had they counted on the new schedule, this would be -2.
    EXPECT_EQ(schedule->GetLiveJobs(), 0);
    schedule->GetTask().Schedule("init");
    thread_->RunPass();
    EXPECT_EQ(runs_, 2);
    EXPECT_EQ(schedule->GetLiveJobs(), 1);
}

TEST_F(ScheduledJobTest, JobsDyingOnManyThreadsAreAllCounted) {
    auto schedule = MakeSchedule(0);
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::vector<std::unique_ptr<CountedJob>>> batches(kThreads);
    for (auto& batch : batches) {
        for (int i = 0; i < kPerThread; ++i) {
            batch.push_back(std::make_unique<CountedJob>());
            batch.back()->Attach(*schedule);
        }
    }
    EXPECT_EQ(schedule->GetLiveJobs(), kThreads * kPerThread);
    std::vector<std::thread> threads;
    // Each thread destroys 2000 jobs at the same time as the others, so a count without
    // synchronisation could lose some of the 8000 decrements.
    for (auto& batch : batches) threads.emplace_back([&batch] { batch.clear(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(schedule->GetLiveJobs(), 0);
}

}  // namespace
