/*
 * Runs jobs on the real threads of the disk pools and checks where they run, when they are refused
 * and what happens to them at a stop. A test registers a completion queue, queues jobs that carry
 * its number, waits for an effect made on a disk thread and then drains the queue itself with
 * ProcessCompleted, which is where Complete gets called. Effects are seen through atomics, worker
 * pointers and lines of the test log. Tests that look for file system log lines switch LOG_FS on
 * in the shared log mask and put the former mask back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_worker.h"
#include "sync/settings/global_settings.h"
#include "sync/util/strfmt.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace disk_io_pools_test {
namespace {

using namespace std::chrono_literals;

// Written by disk threads and read by the test thread, hence the atomics. Jobs hold a reference,
// so the counts must live until the last job is gone. A job that is refused shows up in
// `destroyed` alone, which tells a freed job from a lost one.
struct Counts {
    std::atomic<int> ran{0};
    std::atomic<int> completed{0};
    std::atomic<int> destroyed{0};
};

// Runs after `gate` opens (when given), counting what happens to it.
class CountingJob : public Worker::Job {
public:
    CountingJob(Counts& counts, std::shared_future<void> gate = {})
        : counts_(counts), gate_(gate) {}
    ~CountingJob() override { ++counts_.destroyed; }
    bool Run() override {
        // A default-made future has no state and waiting on it is undefined, so a job without a
        // gate must skip the wait.
        if (gate_.valid()) gate_.wait();
        ++counts_.ran;
        return true;
    }
    void Complete() override { ++counts_.completed; }

private:
    Counts& counts_;
    std::shared_future<void> gate_;
};

// The database pool has one worker, so a first job held at its gate keeps the five behind it
// queued until the test lets go. All six must still run although Stop has begun by then.
TEST(DiskIOPoolsTest, StoppingRunsTheSavesQueuedOnTheDatabasePool) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    const uint32_t queue = disk.RegisterCompletionQueue([] {});
    Counts counts;
    // Without the core's completion queue a database job has nowhere to go.
    disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(counts.ran, 0);
    counts.destroyed = 0;

    // From here on QueueDbJob has a queue to send completions to, and the same kind of job that
    // was just dropped is accepted.
    disk.SetCoreCompletionQueue(static_cast<int32_t>(queue));
    std::promise<void> open;
    disk.QueueDbJob(std::make_unique<CountingJob>(counts, open.get_future().share()));
    for (int i = 0; i < 5; ++i) disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    // The saves are let go only once Stop has begun: it waits on the first.
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    const std::string stopping = "]: stopping service threads";
    // The log may already hold such lines from earlier stops, so the wait below looks for one more
    // than this count.
    const int stops_before = LogLineCount(stopping);
    // Stop blocks until the gated job ends, so it needs a thread of its own; called here directly,
    // it would never reach the line that opens the gate.
    std::thread stopper([&disk] { disk.Stop(); });
    EXPECT_TRUE(gates::WaitUntil([&] { return LogLineCount(stopping) > stops_before; }));
    DebugOptions::Get()->SetLogMask(mask);
    open.set_value();
    stopper.join();
    EXPECT_EQ(counts.ran, 6);
    // The workers are gone, but the finished jobs still wait on the queue: completing and freeing
    // them takes this call, even after Stop.
    disk.ProcessCompleted(queue);
    EXPECT_EQ(counts.completed, 6);
    EXPECT_EQ(counts.destroyed, 6);

    // Nothing new runs once stopped.
    disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    EXPECT_EQ(counts.ran, 6);
    EXPECT_EQ(counts.destroyed, 7);
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    jobs.push_back(std::make_unique<CountingJob>(counts));
    jobs.back()->SetCompletionQueue(static_cast<int32_t>(queue));
    // A stopped pool takes none of the jobs handed over together, and frees them: the count goes
    // from 7 to 8 with nothing run.
    EXPECT_EQ(disk.QueueJobs(jobs, DiskIO::kDatabaseDrive), 0u);
    EXPECT_EQ(counts.ran, 6);
    EXPECT_EQ(counts.destroyed, 8);
    disk.UnregisterCompletionQueue(queue);
}

class DiskIOPoolsPathTest : public TempFolderTest {};

// Two folders of one drive share an id and thus a pool. The sizes asked for are 0, 3 and 2, and
// the pool has 1, 3 and 3 workers: a request raises the count or leaves it alone.
TEST_F(DiskIOPoolsPathTest, DrivesAreFoundByPathAndTheirPoolsOnlyGrow) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    const std::string other = dir_ + "/sub";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const int64_t id = disk.AddDrive(dir_, 0);
    ASSERT_GE(id, 0);
    EXPECT_LT(id, DiskIO::kFirstVirtualDrive);
    EXPECT_EQ(disk.GetWorkerCount(id), 1u);  // a size of 0 makes one worker
    EXPECT_EQ(disk.AddDrive(other, 3), id);
    EXPECT_EQ(disk.GetWorkerCount(id), 3u);
    EXPECT_EQ(disk.AddDrive(dir_, 2), id);
    EXPECT_EQ(disk.GetWorkerCount(id), 3u);
    // A path that does not exist belongs to no drive and gets no pool.
    EXPECT_EQ(disk.AddDrive(dir_ + "/missing/below", 1), -1);

    EXPECT_TRUE(disk.WakeDrive(id));
    EXPECT_TRUE(disk.WakeDrive(DiskIO::kDatabaseDrive));
    EXPECT_FALSE(disk.WakeDrive(12345));

    const int64_t virtual_drive = disk.AddVirtualDrive(2);
    EXPECT_GE(virtual_drive, DiskIO::kFirstVirtualDrive);
    EXPECT_EQ(disk.GetWorkerCount(virtual_drive), 2u);
    const std::map<int64_t, double> loads = disk.GetDriveLoads();
    EXPECT_EQ(loads.count(DiskIO::kDatabaseDrive), 1u);
    EXPECT_EQ(loads.count(id), 1u);
    // Virtual drives are left out of the loads, while the database pool and the physical drive are
    // listed even when idle.
    EXPECT_EQ(loads.count(virtual_drive), 0u);
    disk.OnSecondsTick();
    EXPECT_EQ(disk.GetDriveOperations(id), 0u);
    // Idle drives load nothing, exactly.
    EXPECT_EQ(disk.GetMaxDriveLoad(), 0.0);
}

TEST_F(DiskIOPoolsPathTest, AGrownPoolIsLoggedAndASmallerSizeChangesNothing) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    DiskIO disk(std::weak_ptr<RunContext>{});
    const int64_t id = disk.AddDrive(dir_, 1);
    ASSERT_GE(id, 0);
    const std::string grown = Strfmt_String(
        "Resize diskio pool for drive with id %Lu, path: %s, old size: 1, new size: 3",
        static_cast<uint64_t>(id), dir_.c_str());
    // This shorter text matches a resize of whatever size, so the count below also catches an
    // unwanted line for the requests of 2 and 3 workers, which the exact text would miss.
    const std::string resize = "Resize diskio pool for drive with id";
    const int resizes = LogLineCount(resize);
    disk.AddDrive(dir_, 3);
    EXPECT_EQ(LogLineCount(grown), 1);
    disk.AddDrive(dir_, 2);
    disk.AddDrive(dir_, 3);
    EXPECT_EQ(LogLineCount(resize), resizes + 1);
    EXPECT_EQ(disk.GetWorkerCount(id), 3u);
    DebugOptions::Get()->SetLogMask(mask);
}

// Records the disk worker that ran it.
class WhereJob : public Worker::Job {
public:
    // An index of -1 names no worker and leaves the choice to the pool.
    WhereJob(DiskIO& disk, std::atomic<DiskIOWorker*>& ran_on, int32_t index = -1)
        : disk_(disk), ran_on_(ran_on), index_(index) {}
    bool Run() override {
        // Asked from inside the job, since the answer depends on the calling thread.
        ran_on_.store(disk_.GetCurrentWorker());
        return true;
    }
    void Complete() override {}
    int32_t GetWorkerIndex() const override { return index_; }

private:
    DiskIO& disk_;
    std::atomic<DiskIOWorker*>& ran_on_;
    int32_t index_;
};

// With two workers the turn starts at worker 1, so the first three unnamed jobs go to 1, 0, 1.
// Index 5 is clamped to the last worker, 1. The three named jobs do not use up a turn: the last
// unnamed job gets worker 0, just as if it had come fourth.
TEST(DiskIOPoolsTest, JobsGoRoundRobinOrToTheWorkerTheyNameClamped) {
    struct Case {
        int32_t index;
        size_t worker;
    } cases[] = {{-1, 1}, {-1, 0}, {-1, 1}, {5, 1}, {0, 0}, {1, 1}, {-1, 0}};
    // Queued one by one, or handed over all at once: the same workers.
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "together" : "one by one");
        DiskIO disk(std::weak_ptr<RunContext>{});
        const uint32_t queue = disk.RegisterCompletionQueue([] {});
        const int64_t drive = disk.AddVirtualDrive(2);
        const std::vector<std::shared_ptr<DiskIOWorker>> workers = disk.GetWorkers(drive);
        ASSERT_EQ(workers.size(), 2u);
        // Sized once and never grown, because the jobs keep references to the elements. Each
        // starts as null, which the wait below reads as not run yet.
        std::vector<std::atomic<DiskIOWorker*>> ran_on(std::size(cases));
        std::vector<std::unique_ptr<Worker::Job>> jobs;
        for (size_t i = 0; i < std::size(cases); ++i) {
            auto job = std::make_unique<WhereJob>(disk, ran_on[i], cases[i].index);
            job->SetCompletionQueue(static_cast<int32_t>(queue));
            if (together) {
                jobs.push_back(std::move(job));
            } else {
                EXPECT_TRUE(disk.QueueJob(std::move(job), drive, true));
            }
        }
        if (together) {
            // The answer is the number of jobs accepted, and the vector is left empty because the
            // pool has taken them over.
            EXPECT_EQ(disk.QueueJobs(jobs, drive), std::size(cases));
            EXPECT_TRUE(jobs.empty());
        }
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_TRUE(gates::WaitUntil([&] { return ran_on[i].load() != nullptr; })) << i;
            EXPECT_EQ(ran_on[i].load(), workers[cases[i].worker].get())
                << "job " << i << " with index " << cases[i].index;
        }
        disk.ProcessCompleted(queue);
        disk.UnregisterCompletionQueue(queue);
    }
}

TEST(DiskIOPoolsTest, AnotherDiskIOsThreadIsNotOneOfItsOwn) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    const uint32_t queue = disk.RegisterCompletionQueue([] {});
    EXPECT_EQ(disk.GetCurrentWorker(), nullptr);  // not a disk thread
    const int64_t drive = disk.AddVirtualDrive(2);
    const std::vector<std::shared_ptr<DiskIOWorker>> workers = disk.GetWorkers(drive);
    ASSERT_EQ(workers.size(), 2u);

    // Another DiskIO's disk thread is not one of this one's.
    DiskIO other(std::weak_ptr<RunContext>{});
    const uint32_t other_queue = other.RegisterCompletionQueue([] {});
    // Starts as a real worker so that the null expected at the end can only come from the job's
    // own call.
    std::atomic<DiskIOWorker*> seen{workers[0].get()};
    std::atomic<bool> ran{false};
    EXPECT_TRUE(other.RunAsync(
        other.AddVirtualDrive(1),
        [&] {
            seen.store(disk.GetCurrentWorker());
            // Set after `seen`, so once the test reads true here the worker pointer has been
            // stored.
            ran.store(true);
        },
        [] {}));
    EXPECT_TRUE(gates::WaitUntil([&] { return ran.load(); }));
    EXPECT_EQ(seen.load(), nullptr);
    other.ProcessCompleted(other_queue);
    other.UnregisterCompletionQueue(other_queue);
    disk.ProcessCompleted(queue);
    disk.UnregisterCompletionQueue(queue);
}

TEST(DiskIOPoolsTest, VirtualDrivesArePrivatePoolsAboveThePhysicalIds) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    std::set<int64_t> ids;
    for (int i = 0; i < 8; ++i) {
        const int64_t id = disk.AddVirtualDrive(i == 0 ? 0 : 1);
        EXPECT_GE(id, DiskIO::kFirstVirtualDrive);
        EXPECT_LT(id, DiskIO::kFirstVirtualDrive + (int64_t{1} << 30));
        EXPECT_EQ(disk.GetWorkerCount(id), 1u);  // a size of 0 makes one worker
        ids.insert(id);
    }
    // The set drops duplicates, so eight entries mean eight different ids.
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(disk.GetDriveLoads().size(), 1u);  // only the database pool

    const int64_t dropped = *ids.begin();
    // Once removed, the drive answers like one that never existed: zeros and false rather than an
    // error. The database pool cannot be removed and keeps its worker.
    disk.RemoveDrive(dropped);
    EXPECT_EQ(disk.GetWorkerCount(dropped), 0u);
    EXPECT_FALSE(disk.WakeDrive(dropped));
    EXPECT_EQ(disk.GetDriveType(dropped), 0);
    EXPECT_EQ(disk.GetQueueLength(dropped), 0u);
    disk.RemoveDrive(dropped);  // twice: nothing
    disk.RemoveDrive(DiskIO::kDatabaseDrive);
    EXPECT_EQ(disk.GetWorkerCount(DiskIO::kDatabaseDrive), 1u);
}

// A job for a drive that has no pool, or an asynchronous call with nothing to
// run, is turned away where it is queued, never on a disk thread.
TEST(DiskIOPoolsTest, JobsForUnknownDrivesAndEmptyCallsAreRefusedWhenQueued) {
    StartTestLog();
    DiskIO disk(std::weak_ptr<RunContext>{});
    const uint32_t queue = disk.RegisterCompletionQueue([] {});
    const int64_t removed = disk.AddVirtualDrive(1);
    disk.RemoveDrive(removed);
    // A number never handed out, the default drive, which has no pool here, and a drive whose pool
    // was removed must all be refused alike.
    for (int64_t drive : {int64_t{12345}, DiskIO::kDefaultDrive, removed}) {
        Counts counts;
        auto job = std::make_unique<CountingJob>(counts);
        job->SetCompletionQueue(static_cast<int32_t>(queue));
        const std::string refused = Strfmt_String("refused: no pool for drive %Ld", drive);
        const int before = LogLineCount(refused);
        EXPECT_FALSE(disk.QueueJob(std::move(job), drive, true)) << drive;
        EXPECT_EQ(counts.destroyed, 1) << drive;
        EXPECT_EQ(counts.ran, 0) << drive;
        EXPECT_EQ(LogLineCount(refused), before + 1) << drive;
        EXPECT_EQ(disk.GetWorkerCount(drive), 0u) << drive;  // no pool made for it

        // Handed over together, each is refused as it would be alone.
        std::vector<std::unique_ptr<Worker::Job>> jobs;
        for (int i = 0; i < 2; ++i) {
            jobs.push_back(std::make_unique<CountingJob>(counts));
            jobs.back()->SetCompletionQueue(static_cast<int32_t>(queue));
        }
        EXPECT_EQ(disk.QueueJobs(jobs, drive), 0u) << drive;
        EXPECT_TRUE(jobs.empty()) << drive;
        EXPECT_EQ(counts.destroyed, 3) << drive;
        EXPECT_EQ(counts.ran, 0) << drive;
        // One line for the job queued alone and one for each of the two handed over together, so
        // three in all, matching the three destroyed.
        EXPECT_EQ(LogLineCount(refused), before + 3) << drive;
    }

    const int64_t drive = disk.AddVirtualDrive(1);
    std::atomic<int> worked{0}, completed{0};
    auto work = [&] { ++worked; };
    auto complete = [&] { ++completed; };
    const int before = LogLineCount("asynchronous call for drive");
    EXPECT_FALSE(disk.RunAsync(drive, nullptr, complete));
    EXPECT_FALSE(disk.RunAsync(drive, work, nullptr));
    EXPECT_EQ(LogLineCount("asynchronous call for drive"), before + 2);
    // Both functions are given this time, so it is the unknown drive that gets the call refused.
    EXPECT_FALSE(disk.RunAsync(54321, work, complete));

    // A sound call runs its work on the drive and completes on queue 0.
    ASSERT_EQ(queue, 0u);
    EXPECT_TRUE(disk.RunAsync(drive, work, complete));
    // Drains on every try, since the work may finish only after an earlier drain found the queue
    // empty. That `worked` ends at 1 also shows that the refused calls never ran theirs.
    EXPECT_TRUE(gates::WaitUntil([&] {
        disk.ProcessCompleted(queue);
        return completed.load() == 1;
    }));
    EXPECT_EQ(worked, 1);
    disk.UnregisterCompletionQueue(queue);
}

// The disk pools find a stuck job with their own monitor once a second.
TEST(DiskIOPoolsTest, TheSecondsTickReportsAStuckJobOnce) {
    StartTestLog();
    // The clock of the monitor, moved by hand so that a minute passes at once. It is declared
    // before the disk, which reads it through a reference.
    std::atomic<int64_t> now{500};
    DiskIO disk(std::weak_ptr<RunContext>{}, [&now] { return now.load(); });
    EXPECT_EQ(disk.GetActivityMonitor()->GetThreshold(), 60u);
    const uint32_t queue = disk.RegisterCompletionQueue([] {});
    std::promise<void> open;
    Counts counts;
    auto job = std::make_unique<CountingJob>(counts, open.get_future().share());
    // Kept for its address, by which the log names the job; the job itself moves into the pool.
    const Worker::Job* raw = job.get();
    job->SetActivity(8, disk.GetActivityMonitor());
    job->SetCompletionQueue(static_cast<int32_t>(queue));
    const int64_t drive = disk.AddVirtualDrive(1);
    ASSERT_TRUE(disk.QueueJob(std::move(job), drive, true));
    // The job has to be running before the clock moves. Started after the jump it would count from
    // 560 and have an age of 0 at the ticks.
    ASSERT_TRUE(
        gates::WaitUntil([&] { return disk.GetActivityMonitor()->GetRunningCount(8) == 1; }));

    const std::string stuck =
        Strfmt_String("Detected stuck job[%p]:", static_cast<const void*>(raw));
    const int before = LogLineCount(stuck);
    // From 500 to 560 is exactly the threshold of 60, which already counts as stuck. The second
    // tick finds the same job and logs nothing more, though it stays in the list.
    now += 60;
    disk.OnSecondsTick();
    disk.OnSecondsTick();
    EXPECT_EQ(LogLineCount(stuck), before + 1);
    EXPECT_EQ(disk.GetActivityMonitor()->GetStuckJobs().size(), 1u);

    open.set_value();
    EXPECT_TRUE(gates::WaitUntil([&] {
        disk.ProcessCompleted(queue);
        return counts.completed.load() == 1;
    }));
    // The list is brought up to date by a tick, so one is needed after the job has ended.
    disk.OnSecondsTick();
    EXPECT_TRUE(disk.GetActivityMonitor()->GetStuckJobs().empty());
    disk.UnregisterCompletionQueue(queue);
}

TEST(DiskIOPoolsTest, ALowPriorityWorkerPutsItsDiskIOIntoTheIdleClass) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    // A worker made without a DiskIO still needs somewhere to post finished jobs. None is queued
    // here, so the body is empty; the object stands outside the inner block in order to outlive
    // the worker.
    class NoCompleter : public Worker::Completer {
        void PostCompleted(std::unique_ptr<Worker::Job>&) override {}
    } completer;
    {
        DiskIOWorker worker(&completer, "", 77, 0, 4, true);
        worker.Start();
        const std::string expected = "diskio thread start, drive_id = 77, priority = low";
        EXPECT_TRUE(gates::WaitUntil([&] { return LogHasLine(expected); }));
    }
    DebugOptions::Get()->SetLogMask(mask);
}

// The pools' workers take the priority their core's general settings ask
// for, whatever the process's say.
TEST(DiskIOPoolsTest, TheWorkersTakeTheDiskPriorityOfTheirCore) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    GeneralSettings& process = *ProcessGeneralSettings();
    const bool saved = process.disk_low_priority.load();
    for (const bool core : {true, false}) {
        SCOPED_TRACE(core);
        // The process gets the opposite of the core's setting, so a worker that read the wrong one
        // would log the other word. The rounds expect "low" and then "normal", so a line left by
        // the first cannot satisfy the second.
        process.disk_low_priority.store(!core);
        auto context = std::make_shared<RunContext>();
        context->general_settings = std::make_shared<GeneralSettings>();
        context->general_settings->disk_low_priority.store(core);
        // The disk takes the context as a weak pointer, so the shared one above must stay in scope
        // for the workers to find the settings.
        DiskIO disk(context);
        const int64_t drive = disk.AddVirtualDrive(1);
        const std::string expected =
            Strfmt_String("diskio thread start, drive_id = %Lu, priority = %s",
                          static_cast<uint64_t>(drive), core ? "low" : "normal");
        EXPECT_TRUE(gates::WaitUntil([&] { return LogHasLine(expected); }));
        disk.Stop();
    }
    process.disk_low_priority.store(saved);
    DebugOptions::Get()->SetLogMask(mask);
}

}  // namespace
}  // namespace disk_io_pools_test
