#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "sync/core/global_settings.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_worker.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace disk_io_pools_test {
namespace {

using namespace std::chrono_literals;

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
        if (gate_.valid()) gate_.wait();
        ++counts_.ran;
        return true;
    }
    void Complete() override { ++counts_.completed; }

private:
    Counts& counts_;
    std::shared_future<void> gate_;
};

TEST(DiskIOPoolsTest, StoppingRunsTheSavesQueuedOnTheDatabasePool) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    const uint32_t queue = disk.RegisterCompletionQueue([] {});
    Counts counts;
    // Without the core's completion queue a database job has nowhere to go.
    disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(counts.ran, 0);
    counts.destroyed = 0;

    disk.SetCoreCompletionQueue(static_cast<int32_t>(queue));
    std::promise<void> open;
    disk.QueueDbJob(std::make_unique<CountingJob>(counts, open.get_future().share()));
    for (int i = 0; i < 5; ++i) disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    // The saves are let go only once Stop has begun: it waits on the first.
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    const std::string stopping = "]: stopping service threads";
    const int stops_before = LogLineCount(stopping);
    std::thread stopper([&disk] { disk.Stop(); });
    EXPECT_TRUE(gates::WaitUntil([&] { return LogLineCount(stopping) > stops_before; }));
    DebugOptions::Get()->SetLogMask(mask);
    open.set_value();
    stopper.join();
    EXPECT_EQ(counts.ran, 6);
    disk.ProcessCompleted(queue);
    EXPECT_EQ(counts.completed, 6);
    EXPECT_EQ(counts.destroyed, 6);

    // Nothing new runs once stopped.
    disk.QueueDbJob(std::make_unique<CountingJob>(counts));
    EXPECT_EQ(counts.ran, 6);
    EXPECT_EQ(counts.destroyed, 7);
    disk.UnregisterCompletionQueue(queue);
}

class DiskIOPoolsPathTest : public TempFolderTest {};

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
    EXPECT_EQ(loads.count(virtual_drive), 0u);
    disk.OnSecondsTick();
    EXPECT_EQ(disk.GetDriveActivity(id), 0u);
}

TEST(DiskIOPoolsTest, ALowPriorityWorkerPutsItsDiskIOIntoTheIdleClass) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS);
    const bool saved = g_settings.disk_low_priority.load();
    g_settings.disk_low_priority.store(true);
    class NoCompleter : public Worker::Completer {
        void PostCompleted(std::unique_ptr<Worker::Job>&) override {}
    } completer;
    {
        DiskIOWorker worker(&completer, "", 77, 0, 4);
        worker.Start();
        const std::string expected = "diskio thread start, drive_id = 77, priority = low";
        EXPECT_TRUE(gates::WaitUntil([&] { return LogHasLine(expected); }));
    }
    g_settings.disk_low_priority.store(saved);
    DebugOptions::Get()->SetLogMask(mask);
}

}  // namespace
}  // namespace disk_io_pools_test
