/*
 * Checks that a job handed to DiskIO runs once, is completed through ProcessCompleted and is then
 * destroyed. The first test queues two jobs on different drives and drains them through a
 * registered queue; the second stops the pools first and expects the job to be destroyed without
 * running.
 */
#include "sync/fs/disk_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "tests/support/gates.h"

namespace {

struct CountingJob : Worker::Job {
    CountingJob(std::atomic<int>* ran, std::atomic<int>* destroyed)
        : ran(ran), destroyed(destroyed) {}
    ~CountingJob() override { ++*destroyed; }
    bool Run() override {
        ++*ran;
        return true;
    }
    void Complete() override { ++completed; }
    std::atomic<int>* ran;
    std::atomic<int>* destroyed;
    static inline std::atomic<int> completed{0};
};

TEST(DiskIOTest, QueuedJobsRunOnTheDrivePoolAndComeBackThroughTheQueue) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    std::promise<void> woke;
    std::atomic<bool> signalled{false};
    uint32_t queue = disk.RegisterCompletionQueue([&] {
        // A promise can be set only once and a second set_value throws, so the exchange lets just
        // the first wake through.
        if (!signalled.exchange(true)) woke.set_value();
    });
    std::atomic<int> ran{0}, destroyed{0};
    CountingJob::completed = 0;
    for (int64_t drive : {DiskIO::kDatabaseDrive, disk.AddVirtualDrive(1)}) {
        auto job = std::make_unique<CountingJob>(&ran, &destroyed);
        job->SetCompletionQueue(static_cast<int32_t>(queue));
        disk.QueueJob(std::move(job), drive, true);
    }
    woke.get_future().wait();
    // The wake may come when just one of the two jobs is done, so the queue is drained repeatedly
    // until both have completed.
    EXPECT_TRUE(gates::WaitUntil([&] {
        disk.ProcessCompleted(queue);
        return CountingJob::completed >= 2;
    }));
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(CountingJob::completed, 2);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(disk.GetQueueLength(12345), 0u);
    disk.UnregisterCompletionQueue(queue);
}

TEST(DiskIOTest, StoppedPoolsDestroyNewJobsUnrun) {
    DiskIO disk(std::weak_ptr<RunContext>{});
    disk.Stop();
    std::atomic<int> ran{0}, destroyed{0};
    auto job = std::make_unique<CountingJob>(&ran, &destroyed);
    job->SetCompletionQueue(0);
    disk.QueueJob(std::move(job), DiskIO::kDefaultDrive, true);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ran, 0);
}

}  // namespace
