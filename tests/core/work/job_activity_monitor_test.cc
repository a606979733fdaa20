/*
 * Follows jobs through a monitor: queued, started, found stuck, completed or destroyed, and the
 * status list built from them. Jobs report their own steps once SetActivity has tied them to a
 * monitor, which keeps them by address, so a job has to leave the monitor before it is freed. Most
 * checks run on a clock the test moves, which makes the one-minute limits exact without waiting.
 * The last test uses real workers and a second thread that reads the monitor while jobs end.
 */
#include "sync/core/work/job_activity_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/work/work_completer.h"
#include "sync/util/strfmt.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/support/soft_assert.h"

namespace job_activity_monitor_test {
namespace {

// A job with a fixed description; runs nothing.
class DescribedJob : public Worker::Job {
public:
    // The description may be empty, and some tests rely on that: such a job is counted and can be
    // stuck but has no text to show.
    explicit DescribedJob(std::string description = "") : description_(std::move(description)) {}
    bool Run() override { return true; }
    void Complete() override {}
    std::string GetDescription() const override { return description_; }

private:
    std::string description_;
};

// A monitor whose clock the test moves.
struct ClockedMonitor {
    // The clock function captures this, so the struct must stay where it was built and not be
    // copied or moved. Declare it before the jobs that use its monitor, so that they are destroyed
    // first.
    explicit ClockedMonitor(uint32_t threshold = 60)
        : monitor(std::make_shared<JobActivityMonitor>(threshold, [this] { return now.load(); })) {}
    // Declared before the monitor, so it is ready when the monitor is built and still there when
    // the struct lets go of it. Times are in seconds, and starting at 1000 leaves 0 free from
    // meaning a real moment.
    std::atomic<int64_t> now{1000};
    std::shared_ptr<JobActivityMonitor> monitor;
};

// The job registered under `kind`, queued and started at the clock's time.
std::unique_ptr<DescribedJob> StartedJob(ClockedMonitor& clocked, int32_t kind,
                                         const std::string& description) {
    auto job = std::make_unique<DescribedJob>(description);
    // The activity comes first, because the two notifications below are reported to the monitor
    // set here.
    job->SetActivity(kind, clocked.monitor);
    job->NotifyQueued();
    job->NotifyStarted();
    return job;
}

// Holds the log mask at `mask` while it lives.
class LogMask {
public:
    // The old mask is read before the new one is set, and the destructor puts it back even when an
    // ASSERT leaves the test early.
    explicit LogMask(uint32_t mask) : saved_(DebugOptions::Get()->GetLogMask()) {
        DebugOptions::Get()->SetLogMask(mask);
    }
    ~LogMask() { DebugOptions::Get()->SetLogMask(saved_); }

private:
    uint32_t saved_;
};

// The expected log line contains the job's address, so lines about other jobs are not counted with
// it.
std::string Stuck(const Worker::Job* job, const std::string& description) {
    return Strfmt_String("Detected stuck job[%p]: %s(%s)", static_cast<const void*>(job),
                         job->GetName().c_str(), description.c_str());
}

TEST(JobActivityMonitorTest, AStuckJobIsLoggedOncePerEpisodeWhateverTheLogMask) {
    StartTestLog();
    // With a mask of 0 the line must still appear, so a stuck job is reported even when logging is
    // turned down.
    LogMask quiet(0);
    ClockedMonitor clocked;
    auto job = StartedJob(clocked, 6, "big.iso");
    const std::string line = Stuck(job.get(), "big.iso");

    // The job started at 1000. At 1059 its age is 59 and it is not stuck; at 1060 the age equals
    // the threshold of 60, and that is enough.
    clocked.now += 59;
    EXPECT_TRUE(clocked.monitor->DetectStuckJobs().stuck.empty());
    clocked.now += 1;
    JobActivityMonitor::StuckJobs found = clocked.monitor->DetectStuckJobs();
    EXPECT_EQ(found.stuck, JobActivityMonitor::JobSet{job.get()});
    EXPECT_EQ(found.newly_stuck, JobActivityMonitor::JobSet{job.get()});
    EXPECT_EQ(LogLineCount(line), 1);

    // Still stuck a second later: listed, not new, not logged again.
    clocked.now += 1;
    found = clocked.monitor->DetectStuckJobs();
    EXPECT_EQ(found.stuck.size(), 1u);
    EXPECT_TRUE(found.newly_stuck.empty());
    EXPECT_EQ(clocked.monitor->GetNewlyStuckJobs().size(), 0u);
    EXPECT_EQ(LogLineCount(line), 1);
    EXPECT_EQ(clocked.monitor->GetStuckJobDescriptions(),
              std::vector<std::string>{"Hashing file: big.iso"});

    // Queued again for its next step it starts over: a new episode later.
    job->NotifyQueued();
    // Being queued again ends the stuck state at once, before another check runs.
    EXPECT_TRUE(clocked.monitor->GetStuckJobs().empty());
    job->NotifyStarted();
    EXPECT_TRUE(clocked.monitor->DetectStuckJobs().stuck.empty());
    // The second start was at 1061, so the clock now stands at 1121 and the age is 60 again. The
    // line is then logged a second time.
    clocked.now += 60;
    EXPECT_EQ(clocked.monitor->DetectStuckJobs().newly_stuck.size(), 1u);
    EXPECT_EQ(LogLineCount(line), 2);
}

TEST(JobActivityMonitorTest, OnlyJobsWithTheirStuckCheckOnAreFound) {
    ClockedMonitor clocked;
    auto checked = StartedJob(clocked, kJobActivityDetectStuck, "");
    auto unchecked = std::make_unique<DescribedJob>("loading");
    // Turned off before the job is registered and started, so the job is never tracked with the
    // check on.
    unchecked->SetDetectStuck(false);
    unchecked->SetActivity(1, clocked.monitor);
    unchecked->NotifyQueued();
    unchecked->NotifyStarted();
    // Both jobs are an hour old, far past the threshold, so the setting alone decides which one is
    // found.
    clocked.now += 3600;
    EXPECT_EQ(clocked.monitor->DetectStuckJobs().stuck, JobActivityMonitor::JobSet{checked.get()});
    // A stuck job without a description gives no text.
    EXPECT_TRUE(clocked.monitor->GetStuckJobDescriptions().empty());

    // The generic kind is found stuck but never listed.
    JobActivityMonitorSerializer serializer;
    serializer.Collect(*clocked.monitor);
    EXPECT_EQ(serializer.GetEntries().count(kJobActivityDetectStuck), 0u);
    // The remark in the status list goes by age and not by the stuck check, so the job with its
    // check off still gets it.
    EXPECT_EQ(serializer.GetEntries().at(1).info, "loading, works too long (3600 secs)");
}

// What the status list says of one running job, by kind and age.
TEST(JobActivityMonitorSerializerTest, ARunningJobsInfoByKindAndAge) {
    struct Case {
        int32_t kind;
        int64_t age;
        const char* info;
    } cases[] = {
        {6, 10, "f.bin"},
        {6, 60, "f.bin, works too long (60 secs)"},
        {6, 125, "f.bin, works too long (125 secs)"},
        {5, 600, "f.bin"},  // a script may run long
        {9, 59, "f.bin"},
    };
    // Each case has its own monitor, clock and job, so neither ages nor recent infos carry over to
    // the next.
    for (const Case& c : cases) {
        ClockedMonitor clocked;
        auto job = StartedJob(clocked, c.kind, "f.bin");
        // The default threshold is 60 and the limit is inclusive: age 59 gives the plain text, 60
        // adds the remark, and the number shown is the full age, such as 125. Kind 5 stays plain
        // even at 600.
        clocked.now += c.age;
        JobActivityMonitorSerializer serializer;
        serializer.Collect(*clocked.monitor);
        EXPECT_EQ(serializer.GetEntries().at(c.kind).info, c.info) << c.kind << " " << c.age;
    }
}

TEST(JobActivityMonitorSerializerTest, TheListHasEveryKindButTheGenericOneInOrder) {
    ClockedMonitor clocked;
    JobActivityMonitorSerializer empty;
    EXPECT_TRUE(empty.IsEmpty());

    // Two transfers and three hashing jobs wait; one item is merged.
    std::vector<std::unique_ptr<DescribedJob>> jobs;
    // These jobs are queued but not started, so they count as pending: two of kind 9 and three of
    // kind 6.
    for (int32_t kind : {9, 9, 6, 6, 6}) {
        jobs.push_back(std::make_unique<DescribedJob>());
        jobs.back()->SetActivity(kind, clocked.monitor);
        jobs.back()->NotifyQueued();
    }
    clocked.monitor->AddKindItem(3, "peer A");
    // The empty text must not replace or extend "peer A", and kind 0 below is not a known kind, so
    // its item must leave no trace in the list.
    clocked.monitor->AddKindItem(3, "");
    clocked.monitor->AddKindItem(0, "ignored");
    JobActivityMonitorSerializer serializer;
    serializer.Collect(*clocked.monitor);
    EXPECT_FALSE(serializer.IsEmpty());

    BencodedList list = serializer.ToDict();
    // Kinds 1 to 11 each have an entry even with no work. The generic kind is left out, which the
    // count at the end of the test confirms by its name.
    ASSERT_EQ(list.GetCount(), 11u);
    std::vector<std::string> names;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const auto* item = static_cast<const BencodedDict*>(list.GetAt(i));
        names.push_back(item->GetText("name"));
        const std::string info = item->GetText("info"), queue = item->GetText("q");
        if (names.back() == "Transferring") {
            // Transfers word their queue text differently from the other kinds: "in queue: " and a
            // number formatted with %Z, where hashing has "pending: 3".
            EXPECT_EQ(queue, Strfmt_String("in queue: %Z", uint64_t{2}));
            EXPECT_NE(queue, "pending: 2");
        } else if (names.back() == "Hashing file") {
            EXPECT_EQ(queue, "pending: 3");
        } else if (names.back() == "Merging folder tree") {
            EXPECT_EQ(info, "peer A");
        } else {
            // A kind with nothing to say shows a dash in both fields, never an empty string.
            EXPECT_EQ(info, "-") << names.back();
            EXPECT_EQ(queue, "-") << names.back();
        }
    }
    EXPECT_EQ(names.front(), "Scanning files");
    EXPECT_EQ(names.back(), "Processing file attributes");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Torrent works too long"), 0);
}

TEST(JobActivityMonitorSerializerTest, RecentInfosAreShownOnce) {
    ClockedMonitor clocked;
    auto running = StartedJob(clocked, 7, "a.txt offset: 4096");
    // Recorded directly for the kind, with no job behind it, so it is shown as recent news and not
    // as running work.
    clocked.monitor->SetJobInfo(8, "b.txt");
    clocked.monitor->AddKindItem(3, "tree");
    JobActivityMonitorSerializer first;
    first.Collect(*clocked.monitor);
    EXPECT_EQ(first.GetEntries().at(8).info, "b.txt");
    EXPECT_EQ(first.GetEntries().at(7).info, "a.txt offset: 4096");

    // The recent infos went with the first report; running jobs and items stay.
    JobActivityMonitorSerializer second;
    second.Collect(*clocked.monitor);
    // The entry itself is still there, because the list covers the kind anyway; only its text is
    // gone.
    EXPECT_EQ(second.GetEntries().at(8).info, "");
    EXPECT_EQ(second.GetEntries().at(7).info, "a.txt offset: 4096");
    EXPECT_EQ(second.GetEntries().at(3).info, "tree");

    // Infos older than a minute are not shown.
    clocked.monitor->SetJobInfo(8, "old.txt");
    // Exactly 60 seconds is already too old. No report was taken in between, so age alone removes
    // this info.
    clocked.now += 60;
    running.reset();
    JobActivityMonitorSerializer third;
    third.Collect(*clocked.monitor);
    EXPECT_EQ(third.GetEntries().at(8).info, "");
}

TEST(JobActivityMonitorTest, MergingAddsTheOthersWork) {
    // The thresholds differ so that the merge shows in the result: the 90 of the receiving monitor
    // gives way to the 30 of the other.
    ClockedMonitor mine(90), other(30);
    auto job = StartedJob(other, 6, "x");
    auto waiting = std::make_unique<DescribedJob>();
    waiting->SetActivity(9, other.monitor);
    waiting->NotifyQueued();
    other.monitor->AddKindItem(3, "peer B");
    other.monitor->SetJobInfo(8, "fresh");
    mine.monitor->SetJobInfo(8, "mine");

    mine.monitor->MergeFrom(*other.monitor);
    // Merging a monitor with itself must change nothing; the pending count below would be 2 if it
    // added its own numbers.
    mine.monitor->MergeFrom(*mine.monitor);  // with itself: nothing
    EXPECT_EQ(mine.monitor->GetThreshold(), 30u);
    EXPECT_EQ(mine.monitor->GetPendingCount(9), 1u);
    EXPECT_TRUE(mine.monitor->IsTracked(job.get()));
    // Both monitors had an info for kind 8, and the one merged in replaces the one already there.
    EXPECT_EQ(mine.monitor->GetJobInfo(8), "fresh");
    EXPECT_EQ(mine.monitor->GetJobInfo(3), "peer B");
    // The recent info is moved, not copied, so the other monitor has nothing left to report for
    // this kind.
    EXPECT_EQ(other.monitor->GetJobInfo(8), "");
    // The job of kind 6 is running with the description "x", but that is not a recorded info, so
    // this lookup stays empty.
    EXPECT_EQ(other.monitor->GetJobInfo(6), "");
}

TEST(JobActivityInfoTest, KindsAndDescriptions) {
    EXPECT_STREQ(JobActivityInfo::Get(1)->key, "rescanning");
    EXPECT_STREQ(JobActivityInfo::Get(12)->display, "Torrent works too long");
    EXPECT_TRUE(JobActivityInfo::Contains(11));
    EXPECT_FALSE(JobActivityInfo::Contains(0));
    {
        // An unknown kind raises a soft assert from that source file and still yields an entry
        // with an empty text, so a caller can use the result without a null check.
        ExpectSoftAssert expected("job_activity_monitor.cc");
        EXPECT_STREQ(JobActivityInfo::Get(13)->display, "");
    }

    // The number means something different for each kind: a duration for 5, shown even when it is
    // 0, and an offset for 7, left out when it is 0.
    EXPECT_EQ(FormatJobDescription(5, "backup.sh", 12), "backup.sh duration: 12");
    EXPECT_EQ(FormatJobDescription(5, "backup.sh", 0), "backup.sh duration: 0");
    EXPECT_EQ(FormatJobDescription(7, "a.bin", 1048576), "a.bin offset: 1048576");
    EXPECT_EQ(FormatJobDescription(7, "a.bin", 0), "a.bin");
}

// A job that moves from its queue's monitor to another must not stay listed
// in the first: nothing would tell it of the job's end, and its next stuck
// check would read the freed job.
TEST(JobActivityMonitorTest, AJobThatChangesMonitorLeavesTheFirst) {
    ClockedMonitor first, second;
    auto job = StartedJob(first, kJobActivityDetectStuck, "moving");
    const Worker::Job* raw = job.get();
    // The job is already running under the first monitor, so changing the activity has to take it
    // out there before the new one applies.
    job->SetActivity(6, second.monitor);
    EXPECT_FALSE(first.monitor->IsTracked(raw));
    job.reset();
    // Long past the threshold of 60, so an entry left behind in the first monitor would certainly
    // be found stuck here.
    first.now += 3600;
    EXPECT_TRUE(first.monitor->DetectStuckJobs().stuck.empty());
    EXPECT_TRUE(first.monitor->GetStuckJobDescriptions().empty());
}

// An entry job steps from pool to pool: completed (its activity cleared) and
// queued again, it is counted again.
TEST(JobActivityMonitorTest, AJobQueuedAgainAfterCompletionIsCountedAgain) {
    ClockedMonitor clocked;
    auto job = StartedJob(clocked, 6, "step");
    job->ClearActivity();
    EXPECT_FALSE(clocked.monitor->IsTracked(job.get()));
    // Clearing the activity removed the job from the monitor but kept the kind and the monitor in
    // the job, so queueing alone registers it again under kind 6.
    job->NotifyQueued();
    EXPECT_EQ(clocked.monitor->GetPendingCount(6), 1u);
    job->NotifyStarted();
    EXPECT_EQ(clocked.monitor->GetRunningCount(6), 1u);
    EXPECT_EQ(clocked.monitor->GetPendingCount(6), 0u);
    // Dropped while waiting, it waits no more.
    job->NotifyQueued();
    // The job was running and went back to waiting, so its end must lower the pending count and
    // leave nothing in the running count either.
    job.reset();
    EXPECT_EQ(clocked.monitor->GetPendingCount(6), 0u);
    EXPECT_EQ(clocked.monitor->GetRunningCount(6), 0u);
}

// Jobs that run, fail and complete on workers while another thread checks for
// stuck jobs and builds status lists (a threshold of 0 makes every running
// job stuck, so the checks read every job they list).
TEST(JobActivityMonitorTest, ChecksRaceNoJobsEnd) {
    auto monitor = std::make_shared<JobActivityMonitor>(0);
    class Completer : public WorkCompleter {};
    Completer completer;
    std::atomic<int> wakes{0};
    // The wake function only counts. Nothing completes by itself here; the test thread has to call
    // ProcessCompleted.
    const uint32_t queue = completer.RegisterCompletionQueue([&] { ++wakes; });
    class Job : public DescribedJob {
    public:
        explicit Job(int n) : DescribedJob("job " + std::to_string(n)), n_(n) {}
        bool Run() override {
            // A third of the 300 jobs fail, those with 0, 3, 6 and so on, so that the path of a
            // throwing job is raced against the checks too.
            if (n_ % 3 == 0) throw std::runtime_error("failed on purpose");
            return true;
        }

    private:
        int n_;
    };
    std::atomic<bool> done{false};
    // Reads the monitor without a pause from its own thread. With the descriptions being read as
    // well, a job freed while still listed would be touched here.
    std::thread checker([&] {
        while (!done.load()) {
            monitor->DetectStuckJobs();
            monitor->GetStuckJobDescriptions();
            JobActivityMonitorSerializer serializer;
            serializer.Collect(*monitor);
        }
    });
    {
        // The workers live in this inner block because they use the completer and must be gone
        // before it is.
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < 2; ++i) {
            workers.push_back(std::make_unique<Worker>(&completer));
            workers.back()->Start();
        }
        for (int n = 0; n < 300; ++n) {
            auto job = std::make_unique<Job>(n);
            // Odd jobs go to the second worker under kind 6, even ones to the first under the
            // generic kind, so both kinds change at the same time on different threads.
            job->SetActivity(n % 2 ? 6 : kJobActivityDetectStuck, monitor);
            job->SetCompletionQueue(static_cast<int32_t>(queue));
            workers[n % 2]->QueueJob(std::move(job), true);
        }
        // Each try first completes what has arrived and then looks at the four counts, so the jobs
        // are finished on this thread while the workers go on running others.
        EXPECT_TRUE(gates::WaitUntil([&] {
            completer.ProcessCompleted(queue);
            return monitor->GetRunningCount(6) == 0 &&
                   monitor->GetRunningCount(kJobActivityDetectStuck) == 0 &&
                   monitor->GetPendingCount(6) == 0 &&
                   monitor->GetPendingCount(kJobActivityDetectStuck) == 0;
        }));
    }
    // The checker stops only after the workers are gone, so it also watches the last jobs end. It
    // must be joined before the monitor and the flag it uses go away.
    done.store(true);
    checker.join();
    // Takes whatever the workers delivered after the last try, so that no job is left in the queue
    // when it is unregistered.
    completer.ProcessCompleted(queue);
    EXPECT_TRUE(monitor->DetectStuckJobs().stuck.empty());
    completer.UnregisterCompletionQueue(queue);
}

}  // namespace
}  // namespace job_activity_monitor_test
