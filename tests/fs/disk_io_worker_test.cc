#include "sync/fs/disk_io_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/work/work_completer.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/handles/async_file_handle.h"
#include "sync/util/files/file_io.h"
#include "tests/support/temp_folder.h"

namespace disk_io_worker_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

// What the jobs of one test did, in order, with a way to wait for it.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    bool WaitFor(const std::string& entry) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return HasLocked(entry); });
    }
    bool Has(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        return HasLocked(entry);
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    bool HasLocked(const std::string& entry) const {
        for (const auto& e : entries_) {
            if (e == entry) return true;
        }
        return false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// A job whose asynchronous part the test finishes by hand.
class ManualAsyncJob : public Worker::Job {
public:
    ManualAsyncJob(Journal& journal, std::string name, int32_t queue)
        : journal_(journal), name_(std::move(name)) {
        SetCompletionQueue(queue);
    }
    ~ManualAsyncJob() override { journal_.Add("destroyed " + name_); }
    bool Run() override {
        journal_.Add("run " + name_);
        return true;
    }
    bool IsAsync() const override { return true; }
    bool FinishAsync() override {
        journal_.Add("finish " + name_);
        return true;
    }
    // Counted before it is journaled: a test that saw the entry sees the count.
    void Abort() override {
        ++aborts;
        journal_.Add("abort " + name_);
    }
    void Complete() override { journal_.Add("complete " + name_); }

    std::atomic<int> aborts{0};

private:
    Journal& journal_;
    std::string name_;
};

// A synchronous job ordered by a key, recording its operation bits.
class KeyedJob : public Worker::Job {
public:
    KeyedJob(Journal& journal, int key, uint32_t operation, int32_t queue)
        : journal_(journal), key_(key), operation_(operation) {
        SetCompletionQueue(queue);
    }
    bool Run() override {
        journal_.Add("run " + std::to_string(key_));
        return true;
    }
    void Complete() override {}
    bool RunsBefore(const Job& other) const override {
        return key_ < static_cast<const KeyedJob&>(other).key_;
    }
    uint32_t GetDiskOperation() const override { return operation_; }

private:
    Journal& journal_;
    int key_;
    uint32_t operation_;
};

class DiskIOWorkerTest : public ::testing::Test {
protected:
    void MakeWorker(uint64_t limit, std::chrono::milliseconds wake = Worker::kDefaultWakeInterval) {
        queue_ = static_cast<int32_t>(completer_.RegisterCompletionQueue([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++posted_;
            posted_changed_.notify_all();
        }));
        worker_ = std::make_unique<DiskIOWorker>(&completer_, "", 1, 0, limit);
        worker_->SetWakeInterval(wake);
        worker_->Start();
    }
    bool WaitPosted(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return posted_changed_.wait_for(lock, kLimit, [&] { return posted_ >= count; });
    }
    ManualAsyncJob* QueueAsync(const std::string& name, bool signal) {
        auto job = std::make_unique<ManualAsyncJob>(journal_, name, queue_);
        ManualAsyncJob* raw = job.get();
        worker_->QueueJob(std::move(job), signal);
        return raw;
    }

    Journal journal_;
    WorkCompleter completer_;
    std::mutex mutex_;
    std::condition_variable posted_changed_;
    int posted_ = 0;
    int32_t queue_ = -1;
    std::unique_ptr<DiskIOWorker> worker_;
};

TEST_F(DiskIOWorkerTest, AsynchronousJobsWaitInFlightUpToTheLimit) {
    MakeWorker(2);
    ManualAsyncJob* first = QueueAsync("1", false);
    ManualAsyncJob* second = QueueAsync("2", false);
    ManualAsyncJob* third = QueueAsync("3", false);
    worker_->Signal();
    ASSERT_TRUE(journal_.WaitFor("run 2"));
    // Back at the front of the queue: the order below ("finish 1" before
    // "run 3") shows that it waited for room.
    EXPECT_FALSE(journal_.Has("run 3"));
    EXPECT_EQ(worker_->GetLoad() >= 0.0, true);

    // The first one's request ends: it is finished and completed, and its
    // room goes to the third.
    first->SetAsyncDone(true);
    worker_->Signal();
    ASSERT_TRUE(journal_.WaitFor("run 3"));
    ASSERT_TRUE(WaitPosted(1));
    completer_.ProcessCompleted(static_cast<uint32_t>(queue_));
    auto entries = journal_.Entries();
    EXPECT_EQ(entries[0], "run 1");
    EXPECT_EQ(entries[1], "run 2");
    EXPECT_EQ(entries[2], "finish 1");
    EXPECT_TRUE(journal_.Has("complete 1"));
    EXPECT_FALSE(journal_.Has("finish 2"));

    second->SetAsyncDone(true);
    third->SetAsyncDone(true);
    worker_->Signal();
    ASSERT_TRUE(WaitPosted(3));
}

TEST_F(DiskIOWorkerTest, StoppingAbortsEachJobInFlightOnceAndWaitsForThem) {
    MakeWorker(8);
    std::vector<ManualAsyncJob*> jobs;
    for (const char* name : {"a", "b", "c"}) jobs.push_back(QueueAsync(name, true));
    ASSERT_TRUE(journal_.WaitFor("run c"));

    std::thread stopper([this] { worker_->Stop(); });
    // The stopping worker aborts them in no promised order.
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(journal_.WaitFor(std::string("abort ") + name));
    EXPECT_FALSE(journal_.Has("destroyed a"));  // still waiting for its I/O
    journal_.Add("I/O done");
    for (ManualAsyncJob* job : jobs) {
        EXPECT_EQ(job->aborts.load(), 1);
        job->SetAsyncDone(true);
    }
    worker_->Signal();
    stopper.join();
    const std::vector<std::string> entries = journal_.Entries();
    const auto io_done = std::find(entries.begin(), entries.end(), "I/O done");
    for (const char* name : {"a", "b", "c"}) {
        // Destroyed only after its I/O ended, and aborted once however often
        // the stopping worker woke.
        EXPECT_NE(std::find(io_done, entries.end(), std::string("destroyed ") + name),
                  entries.end());
        EXPECT_EQ(std::count(entries.begin(), entries.end(), std::string("abort ") + name), 1);
        EXPECT_TRUE(journal_.Has(std::string("destroyed ") + name));
        EXPECT_FALSE(journal_.Has(std::string("finish ") + name));
        EXPECT_FALSE(journal_.Has(std::string("complete ") + name));
    }
}

TEST_F(DiskIOWorkerTest, ABatchRunsInItsOwnOrderAndRecordsTheOperations) {
    MakeWorker(2);
    for (int key : {3, 1, 2}) {
        worker_->QueueJob(std::make_unique<KeyedJob>(journal_, key, 1u << key, queue_), false);
    }
    worker_->Signal();
    ASSERT_TRUE(WaitPosted(3));
    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"run 1", "run 2", "run 3"}));
    std::shared_ptr<ThreadDiskStats> stats = worker_->GetStats();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->accumulated_operations.load(), 2u | 4u | 8u);
    worker_->SampleStats();
    EXPECT_EQ(stats->last_operations.load(), 2u | 4u | 8u);
    EXPECT_EQ(stats->accumulated_operations.load(), 0u);
    EXPECT_EQ(stats->current_operation.load(), 0u);
}

// A job that leaves a step for when its disk thread is idle and waits in
// flight until that step has run.
class IdleStepJob : public Worker::Job {
public:
    IdleStepJob(Journal& journal, std::string name, int32_t queue)
        : journal_(journal), name_(std::move(name)) {
        SetCompletionQueue(queue);
    }
    bool Run() override {
        journal_.Add("run " + name_);
        std::function<void()> step = [this] {
            journal_.Add("step " + name_);
            SetAsyncDone(true);
        };
        handed_ = DiskIOWorker::RunWhenIdle(step);
        return true;
    }
    bool IsAsync() const override { return handed_; }
    bool FinishAsync() override {
        journal_.Add("finish " + name_);
        return true;
    }
    void Complete() override {}

private:
    Journal& journal_;
    std::string name_;
    bool handed_ = false;
};

// The steps a batch's jobs leave run once all of the batch ran, together and
// in order, and the jobs they release are finished at once, without waiting
// for the thread's next wake-up.
TEST_F(DiskIOWorkerTest, StepsLeftForAnIdleDiskThreadRunAfterTheWholeBatch) {
    // A thread that waited once more would not wake again within the test.
    MakeWorker(8, std::chrono::hours(1));
    for (const char* name : {"a", "b", "c"}) {
        worker_->QueueJob(std::make_unique<IdleStepJob>(journal_, name, queue_), false);
    }
    worker_->Signal();
    ASSERT_TRUE(WaitPosted(3));
    EXPECT_EQ(journal_.Entries(),
              (std::vector<std::string>{"run a", "run b", "run c", "step a", "step b", "step c",
                                        "finish a", "finish b", "finish c"}));
}

TEST(DiskIOWorkerIdleSteps, OffADiskThreadNoStepIsTaken) {
    bool ran = false;
    std::function<void()> step = [&ran] { ran = true; };
    EXPECT_FALSE(DiskIOWorker::RunWhenIdle(step));
    ASSERT_TRUE(step);
    EXPECT_FALSE(ran);
}

// Where the pool steps ran, shared with the test: the steps themselves are
// gone once completed.
struct StepThreads {
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    std::thread::id disk_thread;
};

// A pool job that records where it ran.
class PoolStepJob : public Worker::Job {
public:
    PoolStepJob(Journal& journal, std::string name, StepThreads* threads)
        : journal_(journal), name_(std::move(name)), threads_(threads) {}
    bool Run() override {
        if (threads_) {
            std::lock_guard<std::mutex> lock(threads_->mutex);
            threads_->ran_on.push_back(std::this_thread::get_id());
        }
        journal_.Add("pool " + name_);
        return true;
    }
    void Complete() override { journal_.Add("complete " + name_); }

private:
    Journal& journal_;
    std::string name_;
    StepThreads* threads_;
};

// A disk job whose next step belongs on the core's pool: it hands that step
// on from its disk thread, as a job moving between phases does.
class HandingOnJob : public Worker::Job {
public:
    HandingOnJob(Journal& journal, std::string name, int32_t queue,
                 std::shared_ptr<WorkerPool> pool, StepThreads* threads)
        : journal_(journal), name_(std::move(name)), pool_(std::move(pool)), threads_(threads) {
        SetCompletionQueue(queue);
    }
    bool Run() override {
        journal_.Add("disk " + name_);
        {
            std::lock_guard<std::mutex> lock(threads_->mutex);
            threads_->disk_thread = std::this_thread::get_id();
        }
        std::unique_ptr<Worker::Job> job = std::make_unique<PoolStepJob>(journal_, name_, threads_);
        if (DiskIOWorker::QueueOnPoolLater(pool_, job)) {
            journal_.Add("later " + name_);
        } else {
            pool_->QueueJobOnWorker(job, pool_->GetDefaultCompletionQueue());
        }
        return true;
    }
    void Complete() override {}

private:
    Journal& journal_;
    std::string name_;
    std::shared_ptr<WorkerPool> pool_;
    StepThreads* threads_;
};

TEST_F(DiskIOWorkerTest, StepsHandedToThePoolFromADiskThreadGoTogetherOnceItsBatchIsDone) {
    MakeWorker(2);
    auto pool = std::make_shared<WorkerPool>(1);
    std::mutex pool_mutex;
    std::condition_variable pool_changed;
    int pool_posts = 0;
    const auto pool_queue = static_cast<int32_t>(pool->RegisterCompletionQueue([&] {
        std::lock_guard<std::mutex> lock(pool_mutex);
        ++pool_posts;
        pool_changed.notify_all();
    }));
    pool->SetDefaultCompletionQueue(pool_queue);

    constexpr int kJobs = static_cast<int>(WorkerPool::kJobsPerWake) - 1;
    StepThreads threads;
    for (int i = 0; i < kJobs; ++i) {
        worker_->QueueJob(
            std::make_unique<HandingOnJob>(journal_, std::to_string(i), queue_, pool, &threads),
            false);
    }
    worker_->Signal();
    {
        std::unique_lock<std::mutex> lock(pool_mutex);
        ASSERT_TRUE(pool_changed.wait_for(lock, kLimit, [&] { return pool_posts >= kJobs; }));
    }
    ASSERT_TRUE(WaitPosted(kJobs));
    // Short of a full hand-over, the pool got the steps only when the disk
    // thread had run its whole batch.
    const std::vector<std::string> entries = journal_.Entries();
    const auto last_disk =
        std::find(entries.begin(), entries.end(), "disk " + std::to_string(kJobs - 1));
    const auto first_pool = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
        return e.rfind("pool ", 0) == 0;
    });
    ASSERT_NE(last_disk, entries.end());
    ASSERT_NE(first_pool, entries.end());
    EXPECT_LT(last_disk, first_pool);

    pool->ProcessCompleted(static_cast<uint32_t>(pool_queue));
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(journal_.Has("later " + std::to_string(i)));
        EXPECT_TRUE(journal_.Has("complete " + std::to_string(i)));
    }
    // Every step ran on the pool's one thread, none on the disk thread.
    std::lock_guard<std::mutex> lock(threads.mutex);
    ASSERT_EQ(threads.ran_on.size(), static_cast<size_t>(kJobs));
    for (const std::thread::id& id : threads.ran_on) {
        EXPECT_EQ(id, threads.ran_on[0]);
        EXPECT_NE(id, threads.disk_thread);
    }
    pool->Stop();
}

TEST(DiskIOWorkerHandOn, OffADiskThreadNothingIsHandedLater) {
    auto pool = std::make_shared<WorkerPool>(1);
    Journal journal;
    std::unique_ptr<Worker::Job> job = std::make_unique<PoolStepJob>(journal, "x", nullptr);
    Worker::Job* raw = job.get();
    EXPECT_FALSE(DiskIOWorker::QueueOnPoolLater(pool, job));
    EXPECT_EQ(job.get(), raw);
    pool->Stop();
}

// A disk job that reads through an asynchronous handle whose target is the
// disk pools: the request's end finishes the job on its worker.
class AsyncReadJob : public Worker::Job {
public:
    AsyncReadJob(const std::string& path, AsyncIO* pools, Journal& journal, int32_t queue)
        : handle_(path, pools), journal_(journal) {
        SetCompletionQueue(queue);
        buffer_.resize(8192);
    }
    bool Run() override {
        if (!handle_.Open(kOpenRead, false)) return true;
        run_on_ = std::this_thread::get_id();
        started_ = true;
        handle_.ReadAt(buffer_.data(), 4096, 0, &first_);
        handle_.ReadAt(buffer_.data() + 4096, 2048, 4096, &second_);
        return true;
    }
    bool IsAsync() const override { return started_; }
    bool FinishAsync() override {
        finished_on_ = std::this_thread::get_id();
        journal_.Add("finish " + std::to_string(first_.count) + " " +
                     std::to_string(second_.count));
        return true;
    }
    void Complete() override { journal_.Add("complete"); }

    std::thread::id run_on_, finished_on_;

private:
    AsyncFileHandle handle_;
    Journal& journal_;
    std::vector<char> buffer_;
    IoStatus first_, second_;
    bool started_ = false;
};

class DiskIOAsyncTest : public TempFolderTest {};

TEST_F(DiskIOAsyncTest, ADiskJobIsFinishedWhenItsLastRequestEnds) {
    const std::string path = dir_ + "/data";
    Put(path, std::string(8192, 'd'));
    Journal journal;
    DiskIO disk(std::weak_ptr<RunContext>{});
    std::mutex mutex;
    std::condition_variable woke;
    int wakes = 0;
    const uint32_t queue = disk.RegisterCompletionQueue([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
        woke.notify_all();
    });
    auto job = std::make_unique<AsyncReadJob>(path, &disk, journal, static_cast<int32_t>(queue));
    AsyncReadJob* raw = job.get();
    disk.QueueJob(std::move(job), disk.AddVirtualDrive(1), true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(woke.wait_for(lock, kLimit, [&] { return wakes > 0; }));
    }
    EXPECT_TRUE(journal.Has("finish 4096 2048"));
    EXPECT_EQ(raw->run_on_, raw->finished_on_);  // finished on its worker
    disk.ProcessCompleted(queue);
    EXPECT_TRUE(journal.Has("complete"));
    disk.UnregisterCompletionQueue(queue);
}

}  // namespace
}  // namespace disk_io_worker_test
