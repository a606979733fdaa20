/*
 * Exercises a job-running thread pool, its single workers, the job base classes, job batching and
 * in-flight job counting through GoogleTest cases. Jobs report into a shared record that outlives
 * them, so a test can still ask where a job ran and whether it was completed or destroyed after
 * the job is gone. Pool tests follow one path: queue work, wait until the completion queue's wake
 * function has fired often enough, then drain the queue on the test thread, which is where
 * completions run. Tests of a bare worker swap the pool for a completer that just collects
 * finished jobs. Ordering between threads is forced with flags that hold a job inside its run, so
 * loads and counts stand still while they are checked.
 */
#include "sync/core/work/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/settings/global_settings.h"
#include "tests/fs/log_lines.h"

namespace workers_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // generous bound for anything that should happen

// A flag one thread raises and another waits for, with a bound.
class Flag {
public:
    void Raise() {
        // Notifying while the lock is held keeps a waiter from returning, and perhaps destroying a
        // flag on its stack, before notify_all is done.
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    // Returns false when the limit passes first. The predicate covers both spurious wake-ups and a
    // flag raised before the wait began, so the order of Raise and Wait does not matter.
    bool Wait(std::chrono::milliseconds limit = kLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }
    bool IsRaised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // There is no way to lower it again, so a test needs a fresh flag for each event.
    bool raised_ = false;
};

// Counts the wake-ups of a completion queue, i.e. jobs posted to it.
class PostCounter {
public:
    std::function<void()> WakeFunction() {
        // The function holds a plain pointer to this counter, so the counter has to outlive
        // whatever completion queue keeps the function.
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++posts_;
            changed_.notify_all();
        };
    }
    // Counts from construction, not from the last call. A test that has seen 1 post and expects
    // two more asks for 3.
    bool WaitFor(int posts) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return posts_ >= posts; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int posts_ = 0;
};

// A job built from functions; records its thread and what happened to it.
class TestJob : public Worker::Job {
public:
    // Shared between the job and the test, which lets the test read the outcome after the job has
    // been destroyed.
    struct Record {
        std::mutex mutex;
        std::thread::id ran_on;
        std::thread::id completed_on;
        bool ran = false;
        bool completed = false;
        bool destroyed = false;
    };

    explicit TestJob(std::shared_ptr<Record> record, int32_t worker_index = -1)
        : record_(std::move(record)), worker_index_(worker_index) {}
    ~TestJob() override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->destroyed = true;
    }
    bool Run() override {
        {
            // The lock ends before on_run is called, because on_run may block. Held any longer,
            // RanOn would hang on a gated job that is still waiting for its release.
            std::lock_guard<std::mutex> lock(record_->mutex);
            record_->ran = true;
            record_->ran_on = std::this_thread::get_id();
        }
        // The result decides ownership: true sends the job on to its completion queue, false tells
        // the worker to let go of it without completing or destroying it.
        if (on_run) return on_run();
        return true;
    }
    void Complete() override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->completed = true;
        record_->completed_on = std::this_thread::get_id();
    }
    // An index of -1 leaves the choice of worker to the pool; 0 or more asks for that worker.
    int32_t GetWorkerIndex() const override { return worker_index_; }

    std::function<bool()> on_run;

private:
    std::shared_ptr<Record> record_;
    int32_t worker_index_;
};

using Record = TestJob::Record;

// Gives the default thread id when the job has not run, which the tests use as the sign for "not
// run yet".
std::thread::id RanOn(const std::shared_ptr<Record>& record) {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->ran_on;
}

// A job that blocks its worker until released.
std::unique_ptr<TestJob> GateJob(std::shared_ptr<Record> record, int32_t index, Flag& started,
                                 Flag& release) {
    auto job = std::make_unique<TestJob>(std::move(record), index);
    // The flags are captured by reference and must stay alive until the job has run. The wait for
    // release is bounded by kLimit, so a job that is not released holds its worker for 20 seconds
    // at most.
    job->on_run = [&started, &release] {
        started.Raise();
        release.Wait();
        return true;
    };
    return job;
}

class WorkerPoolTest : public ::testing::Test {
protected:
    void MakePool(int32_t workers) {
        pool_ = std::make_shared<WorkerPool>(workers);
        // Each job posted to this queue calls the wake function once, which is what lets the tests
        // wait for a number of finished jobs.
        queue_ = static_cast<int32_t>(pool_->RegisterCompletionQueue(posts_.WakeFunction()));
        // Jobs here mostly name no completion queue of their own, and queueing one without any
        // stops the process, so the pool needs a default.
        pool_->SetDefaultCompletionQueue(queue_);
    }
    // Runs the completions of the posted jobs on the calling thread and destroys those jobs. Until
    // this is called a finished job stays uncompleted, however long ago it ran.
    void Drain() { pool_->ProcessCompleted(static_cast<uint32_t>(queue_)); }

    // Declared before the pool so that it is destroyed after it: the pool's completion queue holds
    // a function that points at this counter.
    PostCounter posts_;
    std::shared_ptr<WorkerPool> pool_;
    // Stays -1 until MakePool has run, so Drain must not be called before that.
    int32_t queue_ = -1;
};

struct CountCase {
    int32_t setting;
    unsigned hardware;
    size_t expected;
};

TEST(WorkerPoolCount, SettingElseHardwareThreadsAndAtLeastOne) {
    // A setting of 0 falls back to the hardware count, and the result is raised to at least 1: {0,
    // 8} gives 8, while {0, 0} gives 1. A negative setting does not fall back, so {-2, 8} gives 1
    // and not 8.
    const CountCase cases[] = {
        {0, 0, 1}, {0, 8, 8}, {3, 8, 3}, {1, 0, 1}, {-2, 8, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkerPool::WorkerCountFor(c.setting, c.hardware), c.expected)
            << "setting " << c.setting << ", hardware " << c.hardware;
    }
}

TEST(WorkerPoolCount, TheCorePoolIsSizedByItsCoresSetting) {
    // Two settings objects with different counts show that the size comes from the object passed
    // in and not from some shared state.
    GeneralSettings first;
    GeneralSettings second;
    first.worker_threads_count.store(3);
    second.worker_threads_count.store(2);
    EXPECT_EQ(WorkerPool(first).GetWorkerCount(), 3u);
    EXPECT_EQ(WorkerPool(second).GetWorkerCount(), 2u);
}

TEST_F(WorkerPoolTest, WorkRunsOnAWorkerAndCompletionOnTheDrainingThread) {
    MakePool(2);
    // Written without a lock by the threads involved. Waiting for the post orders the worker's
    // write before the reads below, and the completion runs on this very thread.
    std::thread::id work_thread, completion_thread;
    pool_->RunAsync([&] { work_thread = std::this_thread::get_id(); },
                    [&] { completion_thread = std::this_thread::get_id(); });
    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();
    // A default id would mean that the work did not run at all, which the next check alone would
    // let through.
    EXPECT_NE(work_thread, std::thread::id());
    EXPECT_NE(work_thread, std::this_thread::get_id());
    EXPECT_EQ(completion_thread, std::this_thread::get_id());
}

TEST_F(WorkerPoolTest, AWorkerIndexPastTheEndMeansTheLastWorker) {
    MakePool(4);
    auto first = std::make_shared<Record>();
    auto last = std::make_shared<Record>();
    auto past_end = std::make_shared<Record>();
    pool_->QueueJob(std::make_unique<TestJob>(first, 0));
    pool_->QueueJob(std::make_unique<TestJob>(last, 3));
    // With four workers the last index is 3, so 7 is brought down to 3 and the job shares a thread
    // with the one that asked for 3.
    pool_->QueueJob(std::make_unique<TestJob>(past_end, 7));
    ASSERT_TRUE(posts_.WaitFor(3));
    Drain();
    EXPECT_EQ(RanOn(past_end), RanOn(last));
    // Without this a pool that ran everything on one thread would pass the check above.
    EXPECT_NE(RanOn(first), RanOn(last));
}

TEST_F(WorkerPoolTest, JobsGoToAnIdleWorkerElseTheLeastLoadedEarliest) {
    MakePool(2);
    Flag started0, release0, started1, release1;
    auto busy0 = std::make_shared<Record>();
    auto busy1 = std::make_shared<Record>();
    // Gate jobs keep their workers occupied, so the loads the pool compares cannot change while
    // the following jobs are placed.
    pool_->QueueJob(GateJob(busy0, 0, started0, release0));
    ASSERT_TRUE(started0.Wait());

    // Worker 0 is busy, worker 1 idle.
    Flag started_idle, release_idle;
    auto to_idle = std::make_shared<Record>();
    pool_->QueueJob(GateJob(to_idle, -1, started_idle, release_idle));
    ASSERT_TRUE(started_idle.Wait());
    EXPECT_NE(RanOn(to_idle), RanOn(busy0));

    // Both carry one job: the earliest worker wins.
    auto tie = std::make_shared<Record>();
    // Loads are 1 and 1 here, so this goes to worker 0 and makes them 2 and 1. The next job
    // therefore goes to worker 1.
    pool_->QueueJob(std::make_unique<TestJob>(tie));
    // Worker 0 now carries two, worker 1 one.
    auto least = std::make_shared<Record>();
    pool_->QueueJob(std::make_unique<TestJob>(least));

    // Both gates have to open before the wait, since the two plain jobs are queued behind them.
    release0.Raise();
    release_idle.Raise();
    // Four posts: the two gate jobs, the tie and the least loaded one.
    ASSERT_TRUE(posts_.WaitFor(4));
    Drain();
    EXPECT_EQ(RanOn(tie), RanOn(busy0));
    EXPECT_EQ(RanOn(least), RanOn(to_idle));
}

// Jobs made ready together wake as few sleeping workers as their count
// needs: handed out one by one, eight jobs would wake all four workers.
TEST_F(WorkerPoolTest, JobsQueuedTogetherShareTheWorkersTheyWake) {
    MakePool(4);
    constexpr size_t kJobs = 2 * WorkerPool::kJobsPerWake;
    std::vector<std::shared_ptr<Record>> records;
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    for (size_t i = 0; i < kJobs; ++i) {
        records.push_back(std::make_shared<Record>());
        jobs.push_back(std::make_unique<TestJob>(records.back()));
    }
    // One asks for its own worker and goes there.
    auto pinned = std::make_shared<Record>();
    // Placed by its index and not as part of the shared groups, so its thread is left out of the
    // set counted below.
    jobs.push_back(std::make_unique<TestJob>(pinned, 3));
    pool_->QueueJobs(jobs);
    // On success the pool takes the jobs and empties the vector; a vector that still holds jobs is
    // how a refusal shows.
    EXPECT_TRUE(jobs.empty());
    ASSERT_TRUE(posts_.WaitFor(static_cast<int>(kJobs) + 1));
    Drain();
    std::set<std::thread::id> threads;
    for (const auto& record : records) {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_TRUE(record->ran);
        EXPECT_TRUE(record->completed);
        EXPECT_EQ(record->completed_on, std::this_thread::get_id());
        // Draining destroys each job after completing it, so both marks are set by now.
        EXPECT_TRUE(record->destroyed);
        threads.insert(record->ran_on);
    }
    // Two workers woken for the eight; a third at most, when one of the four
    // happened to be awake and took a job alone.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_NE(RanOn(pinned), std::thread::id());
}

TEST_F(WorkerPoolTest, AStoppedPoolLeavesJobsQueuedTogetherWithTheCaller) {
    MakePool(2);
    // Stopping first means that QueueJobs has to refuse. It does so by leaving the vector as it
    // was, with the job neither run nor destroyed, so the caller can still decide what to do with
    // it.
    pool_->Stop();
    auto left = std::make_shared<Record>();
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    jobs.push_back(std::make_unique<TestJob>(left));
    pool_->QueueJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0], nullptr);
    EXPECT_FALSE(left->ran);
    EXPECT_FALSE(left->destroyed);
}

bool WasRun(const std::shared_ptr<Record>& record) {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->ran;
}

bool WasDestroyed(const std::shared_ptr<Record>& record) {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->destroyed;
}

TEST_F(WorkerPoolTest, ABatchHoldsItsJobsUntilFlushedOrFullThenTheyRunAndComplete) {
    MakePool(2);
    std::vector<std::shared_ptr<Record>> records;
    {
        WorkerPool::Batch batch;
        // Adds one job fewer than a full batch. With a batch size of 4 that is 3 jobs, and the
        // fourth, added further down, triggers the send.
        for (size_t i = 0; i + 1 < WorkerPool::kJobsPerWake; ++i) {
            records.push_back(std::make_shared<Record>());
            std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(records.back());
            batch.Add(pool_, job);
            // Add takes the job out of the caller's pointer even while the batch is merely holding
            // it.
            EXPECT_EQ(job, nullptr);
        }
        EXPECT_EQ(batch.GetSize(), WorkerPool::kJobsPerWake - 1);
        // Short of a full batch nothing reaches the pool.
        std::this_thread::sleep_for(50ms);
        for (const auto& record : records) EXPECT_FALSE(WasRun(record));

        // The one that fills the batch sends all of them.
        records.push_back(std::make_shared<Record>());
        std::unique_ptr<Worker::Job> last = std::make_unique<TestJob>(records.back());
        batch.Add(pool_, last);
        EXPECT_EQ(batch.GetSize(), 0u);
        // The number of records equals the number of jobs made so far, which suits the running
        // total of posts. With a batch size of 4 the waits are for 4, then 5, then 6.
        ASSERT_TRUE(posts_.WaitFor(static_cast<int>(records.size())));

        // One more waits for the flush.
        records.push_back(std::make_shared<Record>());
        std::unique_ptr<Worker::Job> extra = std::make_unique<TestJob>(records.back());
        batch.Add(pool_, extra);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(WasRun(records.back()));
        batch.Flush();
        ASSERT_TRUE(posts_.WaitFor(static_cast<int>(records.size())));

        // What is left when the batch goes is flushed too.
        records.push_back(std::make_shared<Record>());
        std::unique_ptr<Worker::Job> left = std::make_unique<TestJob>(records.back());
        // The batch goes out of scope right after this, with one job still held, so its destructor
        // has to do the flush.
        batch.Add(pool_, left);
    }
    ASSERT_TRUE(posts_.WaitFor(static_cast<int>(records.size())));
    Drain();
    for (const auto& record : records) {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_TRUE(record->ran);
        EXPECT_TRUE(record->completed);
        EXPECT_EQ(record->completed_on, std::this_thread::get_id());
        // Run and completion must be on different threads: a batch hands its jobs to the workers
        // and does not run them itself on the thread that flushes.
        EXPECT_NE(record->ran_on, std::this_thread::get_id());
    }
}

TEST_F(WorkerPoolTest, ABatchSendsWhatItHoldsForOnePoolBeforeTakingJobsForAnother) {
    MakePool(1);
    auto other = std::make_shared<WorkerPool>(1);
    // Each pool gets its own counter, so a post shows which pool ran the job.
    PostCounter other_posts;
    const auto other_queue =
        static_cast<int32_t>(other->RegisterCompletionQueue(other_posts.WakeFunction()));
    other->SetDefaultCompletionQueue(other_queue);

    WorkerPool::Batch batch;
    auto first = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(first);
    batch.Add(pool_, job);
    auto second = std::make_shared<Record>();
    job = std::make_unique<TestJob>(second);
    // A batch holds jobs for one pool at a time. Adding for a different pool flushes the held job
    // first, leaving just the new one, hence the size of 1 below.
    batch.Add(other, job);
    // The first went to its own pool when the second came.
    ASSERT_TRUE(posts_.WaitFor(1));
    EXPECT_EQ(batch.GetSize(), 1u);
    batch.Flush();
    ASSERT_TRUE(other_posts.WaitFor(1));
    Drain();
    other->ProcessCompleted(static_cast<uint32_t>(other_queue));
    EXPECT_TRUE(first->completed);
    EXPECT_TRUE(second->completed);
    // The second counter was declared after this pool and so is destroyed before it. The pool is
    // stopped here, while the counter its wake function points at still exists.
    other->Stop();
}

TEST_F(WorkerPoolTest, ABatchForAStoppedOrVanishedPoolDestroysItsJobsUnrun) {
    MakePool(1);
    WorkerPool::Batch batch;
    auto refused = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(refused);
    batch.Add(pool_, job);
    // The job is already in the batch when the pool stops, so the refusal comes at the flush.
    // Nobody is left to take the job back, and the batch destroys it.
    pool_->Stop();
    batch.Flush();
    EXPECT_TRUE(WasDestroyed(refused));
    EXPECT_FALSE(WasRun(refused));

    // The batch does not keep a pool alive; jobs for one that went are
    // destroyed with nothing to run them.
    auto gone_pool = std::make_shared<WorkerPool>(1);
    auto orphan = std::make_shared<Record>();
    job = std::make_unique<TestJob>(orphan);
    batch.Add(gone_pool, job);
    // An expired weak pointer shows that the batch held no owning reference, even though it still
    // holds a job meant for this pool.
    std::weak_ptr<WorkerPool> watch = gone_pool;
    gone_pool.reset();
    EXPECT_TRUE(watch.expired());
    batch.Flush();
    EXPECT_TRUE(WasDestroyed(orphan));
    EXPECT_FALSE(WasRun(orphan));
}

TEST_F(WorkerPoolTest, ABatchThatIsReleasedNeitherQueuesNorDestroysItsJobs) {
    MakePool(1);
    auto record = std::make_shared<Record>();
    // Owned here, as the owner of a job a left-behind thread held would.
    auto owned = std::make_unique<TestJob>(record);
    {
        WorkerPool::Batch batch;
        // Two owners point at the same job from here on. Release makes the batch forget its
        // pointer without deleting, so the job is deleted once, by the outer owner.
        std::unique_ptr<Worker::Job> job(owned.get());
        batch.Add(pool_, job);
        batch.Release();
        EXPECT_EQ(batch.GetSize(), 0u);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(WasRun(record));
    EXPECT_FALSE(WasDestroyed(record));
}

class SequencedJob : public Worker::OrderedJob {
public:
    SequencedJob(std::shared_ptr<Worker::JobSequence> sequence, int32_t worker,
                 std::vector<uint64_t>& completed, Flag* gate)
        : OrderedJob(std::move(sequence)), worker_(worker), completed_(completed), gate_(gate) {}
    // Without a gate the job finishes at once. With one it returns whatever the wait gives, so a
    // gate that is not raised in time makes the job count as not to be completed.
    bool Run() override { return !gate_ || gate_->Wait(); }
    // Needs no lock, because completions run on the thread that drains the queue, the same one
    // that reads the vector.
    void Complete() override { completed_.push_back(GetSequenceNumber()); }
    int32_t GetWorkerIndex() const override { return worker_; }

private:
    int32_t worker_;
    std::vector<uint64_t>& completed_;
    Flag* gate_;
};

TEST_F(WorkerPoolTest, OrderedJobsFinishedOutOfOrderCompleteInOrder) {
    MakePool(2);
    auto sequence = std::make_shared<Worker::JobSequence>();
    std::vector<uint64_t> completed;
    Flag gate;
    // Jobs 0 and 1 wait behind the gate on worker 0; job 2 finishes first.
    pool_->QueueJob(std::make_unique<SequencedJob>(sequence, 0, completed, &gate));
    pool_->QueueJob(std::make_unique<SequencedJob>(sequence, 0, completed, nullptr));
    pool_->QueueJob(std::make_unique<SequencedJob>(sequence, 1, completed, nullptr));

    // This one post is job 2, the only job not stuck behind the gate.
    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();
    // Job 2 has been drained but is held back, since jobs 0 and 1 of its sequence are not
    // completed yet.
    EXPECT_TRUE(completed.empty());

    gate.Raise();
    // The total includes the post of job 2 from before. Once 0 and 1 arrive, draining completes
    // all three in the order 0, 1, 2.
    ASSERT_TRUE(posts_.WaitFor(3));
    Drain();
    EXPECT_EQ(completed, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(WorkerPoolTest, AJobThatTookCareOfItselfIsNeitherCompletedNorDestroyed) {
    MakePool(1);
    auto record = std::make_shared<Record>();
    auto job = std::make_unique<TestJob>(record);
    job->on_run = [] { return false; };
    // A second owner for the same job. As the run returns false the worker has to let go without
    // deleting, and this pointer then frees the job at the end of the test.
    std::unique_ptr<TestJob> kept(job.get());
    pool_->QueueJob(std::move(job));
    // The same worker takes this one after it is done with the first.
    auto after = std::make_shared<Record>();
    pool_->QueueJob(std::make_unique<TestJob>(after));
    // A single worker takes the jobs in turn, so the post of the second job proves that the first
    // is over. The first one posts nothing, hence 1 and not 2.
    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();

    // Declared after the owning pointer and so unlocked before that pointer deletes the job, whose
    // destructor takes the same mutex.
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_TRUE(record->ran);
    EXPECT_FALSE(record->completed);
    EXPECT_FALSE(record->destroyed);
}

TEST_F(WorkerPoolTest, AThrowingJobIsDroppedAndTheWorkerGoesOn) {
    MakePool(1);
    // One exception derives from std::exception and one is a plain int, so the worker has to catch
    // any type that is thrown.
    const std::vector<std::function<bool()>> throwers = {
        []() -> bool { throw std::runtime_error("disk on fire"); },
        []() -> bool { throw 42; },
    };
    int expected_posts = 0;
    for (const auto& thrower : throwers) {
        auto failing = std::make_shared<Record>();
        auto job = std::make_unique<TestJob>(failing);
        job->on_run = thrower;
        pool_->QueueJob(std::move(job));
        auto next = std::make_shared<Record>();
        pool_->QueueJob(std::make_unique<TestJob>(next));
        // Each round adds one post, from the job queued after the throwing one; the dropped job is
        // not posted. That job completing also shows that the worker thread survived.
        ASSERT_TRUE(posts_.WaitFor(++expected_posts));
        Drain();

        std::lock_guard<std::mutex> lock(failing->mutex);
        EXPECT_TRUE(failing->ran);
        EXPECT_FALSE(failing->completed);
        EXPECT_TRUE(failing->destroyed);
        std::lock_guard<std::mutex> next_lock(next->mutex);
        EXPECT_TRUE(next->completed);
    }
}

TEST_F(WorkerPoolTest, AStoppedPoolRunsNothingNew) {
    MakePool(2);
    EXPECT_TRUE(pool_->IsRunning());
    EXPECT_TRUE(pool_->Stop());
    // Just the call that actually stops the pool returns true, so stopping again is harmless and
    // tells the caller that it was already done.
    EXPECT_FALSE(pool_->Stop());

    auto left = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(left);
    // Takes the pointer by reference and leaves the job in it when the pool refuses.
    pool_->QueueJobOnWorker(job, queue_);
    EXPECT_NE(job, nullptr);

    auto dropped = std::make_shared<Record>();
    // Here ownership passes with the call, so a refused job has no owner to go back to and is
    // destroyed before the call returns.
    pool_->QueueJob(std::make_unique<TestJob>(dropped));
    EXPECT_TRUE(dropped->destroyed);
    EXPECT_FALSE(dropped->ran);

    auto token = std::make_shared<int>(0);
    pool_->RunAsync([token] {}, [token] {});
    // Both functions captured a copy of the token. A count of 1 means that both copies are gone;
    // if the pool had kept the functions it would be 3.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(WorkerPoolTest, TheMonitorSeesAJobQueuedRunningAndGone) {
    MakePool(1);
    auto monitor = std::make_shared<JobActivityMonitor>();
    Flag started, release;
    auto record = std::make_shared<Record>();
    auto job = GateJob(record, -1, started, release);
    // Kept purely as a key to look the job up. The job is freed by the drain, so the pointer must
    // not be followed after that.
    const Worker::Job* raw = job.get();
    // Set before queueing, so that the monitor hears of the job's queued and started steps.
    job->SetActivity(6, monitor);
    pool_->QueueJob(std::move(job));

    // While the job is blocked inside its run the counts cannot move: it has left the pending list
    // and is counted as running.
    ASSERT_TRUE(started.Wait());
    EXPECT_EQ(monitor->GetRunningCount(6), 1u);
    EXPECT_EQ(monitor->GetPendingCount(6), 0u);
    release.Raise();
    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();
    EXPECT_FALSE(monitor->IsTracked(raw));
}

// A job destroyed without completion (dropped by a stopped worker or an
// unregistered queue) must not stay listed: the monitor would later ask the
// freed job for its description.
TEST(WorkerJob, ADroppedJobIsForgottenByItsMonitor) {
    auto monitor = std::make_shared<JobActivityMonitor>();
    auto job = std::make_unique<TestJob>(std::make_shared<Record>());
    const Worker::Job* raw = job.get();
    job->SetActivity(3, monitor);
    // The two notices are sent by hand, in the order a queue and a worker would cause them, to get
    // the job listed as running with no thread involved.
    job->NotifyQueued();
    job->NotifyStarted();
    ASSERT_TRUE(monitor->IsTracked(raw));
    job.reset();
    EXPECT_FALSE(monitor->IsTracked(raw));
    EXPECT_EQ(monitor->GetRunningCount(3), 0u);
}

struct ActivityCase {
    int32_t current;
    int32_t requested;
    bool with_monitor;
    int32_t expected;
};

TEST(WorkerJob, ActivityChangesOnlyFromNoneOrDetectStuck) {
    const ActivityCase cases[] = {
        {0, 6, true, 6},    // first registration
        {12, 6, true, 6},   // a specific kind replaces detect_stuck
        {6, 7, true, 6},    // refused and logged
        {6, 12, true, 6},   // ignored silently
        {6, 6, true, 6},    // same kind
        {0, 6, false, 0},   // no monitor, nothing registered
        {12, 0, true, 12},  // kind 0 is no request
    };
    auto monitor = std::make_shared<JobActivityMonitor>();
    for (const auto& c : cases) {
        TestJob job(std::make_shared<Record>());
        // A fresh job starts with no activity, so this first call brings it to the starting kind.
        // For a starting kind of 0 the call changes nothing.
        job.SetActivity(c.current, monitor);
        job.SetActivity(c.requested, c.with_monitor ? monitor : nullptr);
        EXPECT_EQ(job.GetActivity(), c.expected) << "from " << c.current << " to " << c.requested;
    }
}

TEST(WorkerJob, ARefusedActivityChangeIsLogged) {
    // Logging is started before the refused change, so that the line it writes can be found below.
    StartTestLog();
    auto monitor = std::make_shared<JobActivityMonitor>();
    TestJob job(std::make_shared<Record>());
    job.SetActivity(6, monitor);
    job.SetActivity(7, monitor);
    EXPECT_TRUE(
        LogHasLine("Attempt to change activity from Hashing file(6) to Reading file from disk(7)"));
    EXPECT_EQ(job.GetActivity(), 6);
}

TEST(WorkerJob, ActivityInfoReachesTheMonitor) {
    auto monitor = std::make_shared<JobActivityMonitor>();
    TestJob job(std::make_shared<Record>());
    job.SetActivity(6, monitor);
    job.SetActivityInfo(6, "hashing big.iso");
    // Text for kind 0 is dropped, and asking the monitor for kind 0 gives an empty string.
    job.SetActivityInfo(0, "ignored");
    EXPECT_EQ(monitor->GetJobInfo(6), "hashing big.iso");
    EXPECT_EQ(monitor->GetJobInfo(0), "");
}

class NamedJob : public Worker::Job {
public:
    bool Run() override { return true; }
    void Complete() override {}
};

TEST(WorkerJob, NameIsTheReadableClassName) {
    NamedJob job;
    // The name is the full one with its namespaces, so moving or renaming the class means changing
    // this text too.
    EXPECT_EQ(job.GetName(), "workers_test::(anonymous namespace)::NamedJob");
}

// A completer that records what workers hand it.
class CollectingCompleter : public Worker::Completer {
public:
    // Takes the job over and keeps it without calling Complete. The collected jobs are destroyed
    // along with the completer, which the tests declare before the worker so that it outlives it.
    void PostCompleted(std::unique_ptr<Worker::Job>& job) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        posted_.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return posted_.wait_for(lock, kLimit, [&] { return jobs_.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return jobs_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<std::unique_ptr<Worker::Job>> jobs_;
};

std::unique_ptr<TestJob> QueuedJob(std::shared_ptr<Record> record) {
    auto job = std::make_unique<TestJob>(std::move(record));
    // A bare worker has no default completion queue to fall back on, and a job without one stops
    // the process. The completer above ignores the number.
    job->SetCompletionQueue(0);
    return job;
}

TEST(Worker, LoadCountsTheRunningBatchAndTheQueue) {
    CollectingCompleter completer;
    Worker worker(&completer);
    worker.Start();
    Flag started, release;
    auto gate = GateJob(std::make_shared<Record>(), -1, started, release);
    gate->SetCompletionQueue(0);
    worker.QueueJob(std::move(gate), true);
    ASSERT_TRUE(started.Wait());
    // Queued without a signal, so they stay in the queue behind the gate job.
    worker.QueueJob(QueuedJob(std::make_shared<Record>()), false);
    worker.QueueJob(QueuedJob(std::make_shared<Record>()), false);
    // One job running plus two waiting makes 3: a job counts towards the load until it is
    // finished, not just until it is taken from the queue.
    EXPECT_EQ(worker.GetLoad(), 3);

    release.Raise();
    worker.Signal();
    ASSERT_TRUE(completer.WaitFor(3));
    // Nothing is waited for after the last hand-over, so a worker must lower its load before it
    // passes a finished job to the completer.
    EXPECT_EQ(worker.GetLoad(), 0);
}

// Unsignalled, a job waits in the queue while the worker sleeps, until a
// signal or the next wake-up of the worker's interval.
TEST(Worker, AnUnsignalledJobWaitsForTheNextWakeUp) {
    CollectingCompleter completer;
    Worker sleeper(&completer);
    // One hour lies far beyond the 20-second bound of the waits, so the timer cannot be what gets
    // the job run here.
    sleeper.SetWakeInterval(std::chrono::hours(1));
    sleeper.Start();
    auto waiting = std::make_shared<Record>();
    sleeper.QueueJob(QueuedJob(waiting), false);
    EXPECT_EQ(sleeper.GetLoad(), 1);
    sleeper.Signal();
    ASSERT_TRUE(completer.WaitFor(1));
    EXPECT_TRUE(waiting->ran);

    Worker ticking(&completer);
    ticking.SetWakeInterval(10ms);
    ticking.Start();
    auto woken = std::make_shared<Record>();
    ticking.QueueJob(QueuedJob(woken), false);
    // The completer is shared with the first worker, whose job is still in it, hence 2. No signal
    // is sent to this worker, so its 10 ms interval has to find the job.
    ASSERT_TRUE(completer.WaitFor(2));
    EXPECT_TRUE(woken->ran);
}

// An awake worker is not signalled; one on its way to sleep must still see
// the job queued just then. Each job is queued as the worker ends the one
// before, so a lost wake-up leaves a job for the hour-long interval.
TEST(Worker, ASignalledJobNeverWaitsForTheNextWakeUp) {
    CollectingCompleter completer;
    Worker worker(&completer);
    worker.SetWakeInterval(std::chrono::hours(1));
    worker.Start();
    // The gap between a worker's last look at its queue and its sleep is short, so many rounds are
    // needed to hit it.
    constexpr size_t kRounds = 2000;
    for (size_t round = 1; round <= kRounds; ++round) {
        worker.QueueJob(QueuedJob(std::make_shared<Record>()), true);
        ASSERT_TRUE(completer.WaitFor(round)) << "round " << round;
    }

    // From several threads at once, too.
    std::vector<std::thread> queuers;
    for (int t = 0; t < 4; ++t) {
        queuers.emplace_back([&worker] {
            for (int i = 0; i < 500; ++i)
                worker.QueueJob(QueuedJob(std::make_shared<Record>()), true);
        });
    }
    for (std::thread& queuer : queuers) queuer.join();
    // Four threads with 500 jobs each add 2000 to the 2000 rounds before, so 4000 jobs must arrive
    // in total.
    EXPECT_TRUE(completer.WaitFor(kRounds + 2000));
}

TEST(Worker, JobsOfAWorkerNeverStartedAreDestroyedUnrun) {
    CollectingCompleter completer;
    auto first = std::make_shared<Record>();
    auto second = std::make_shared<Record>();
    {
        Worker worker(&completer);
        // The signal has no thread to wake. The jobs stay queued until the worker is destroyed at
        // the end of the block, which destroys them too.
        worker.QueueJob(QueuedJob(first), true);
        worker.QueueJob(QueuedJob(second), true);
    }
    for (const auto& record : {first, second}) {
        EXPECT_TRUE(record->destroyed);
        EXPECT_FALSE(record->ran);
    }
    EXPECT_EQ(completer.Count(), 0u);
}

// Makes the thread state accessor public, so a test can follow the thread after its worker object
// is gone.
class InspectableWorker : public Worker {
public:
    using Worker::GetThreadState;
    using Worker::Worker;
};

// Stop must not hang on a job that does not finish: it gives up after its
// time limit, drops the queued jobs, and the thread finishes on its own.
TEST(Worker, StopLeavesAStuckThreadBehindAfterItsTimeLimit) {
    CollectingCompleter completer;
    // Declared outside the worker's block, because the thread left behind goes on using them after
    // the worker has been destroyed.
    Flag started, release, returning;
    auto stuck_record = std::make_shared<Record>();
    auto queued_record = std::make_shared<Record>();
    // The stuck job gives up ownership (returns false), so the test can free
    // it once the thread is done with it.
    auto stuck = std::make_unique<TestJob>(stuck_record);
    stuck->SetCompletionQueue(0);
    stuck->on_run = [&] {
        started.Raise();
        release.Wait();
        returning.Raise();
        return false;
    };
    // Shares the job with the worker's pointer. This works because the run returns false, upon
    // which the worker gives up its pointer without deleting.
    std::unique_ptr<TestJob> stuck_owner(stuck.get());

    std::shared_ptr<Worker::ThreadState> state;
    {
        InspectableWorker worker(&completer);
        // Holding the state here keeps it alive past the worker, which leaves the test something
        // to wait on for the end of the thread.
        state = worker.GetThreadState();
        worker.SetStopTimeout(10ms);
        worker.Start();
        worker.QueueJob(std::move(stuck), true);
        ASSERT_TRUE(started.Wait());
        worker.QueueJob(QueuedJob(queued_record), true);
        // Returns after about 10 ms although the job is still blocked. The queued job is destroyed
        // at this point, while the running one has to be left alone since its thread is still
        // inside it.
        worker.Stop();

        EXPECT_FALSE(stuck_record->destroyed);
        EXPECT_TRUE(queued_record->destroyed);
        EXPECT_FALSE(queued_record->ran);
    }
    // The worker object is already gone, so from here on the thread has to finish without touching
    // it.
    release.Raise();
    ASSERT_TRUE(returning.Wait());
    // The flag is raised just before the run returns, when the thread is not yet done with the
    // job. Waiting for the exit makes sure that it is, before the owner above deletes the job.
    ASSERT_TRUE(state->WaitExited(kLimit));
    EXPECT_EQ(completer.Count(), 0u);
}

TEST(WorkerDeathTest, AJobWithoutCompletionQueueStopsTheProcess) {
    // This style starts the test program afresh for the child process instead of merely forking,
    // which matters as the statements below deal with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CollectingCompleter completer;
            Worker worker(&completer);
            worker.QueueJob(std::make_unique<TestJob>(std::make_shared<Record>()), true);
        },
        "assert failed");
    EXPECT_DEATH(
        {
            WorkerPool pool(1);
            pool.QueueJob(std::make_unique<TestJob>(std::make_shared<Record>()));
        },
        "assert failed");
}

// ---------------------------------------------------------------------------
// Counting a layer's jobs in flight

class PendingJobsTest : public WorkerPoolTest {
protected:
    void SetUp() override {
        MakePool(2);
        context_ = std::make_shared<RunContext>();
        // The counter finds the pool through its context, so this has to be set before anything is
        // queued through the counter.
        context_->worker_pool = pool_;
        counter_ = std::make_unique<PendingJobCounter>(context_);
    }

    std::shared_ptr<RunContext> context_;
    std::unique_ptr<PendingJobCounter> counter_;
};

TEST_F(PendingJobsTest, CountsAJobUntilItIsCompletedAndDestroyed) {
    Flag started, release;
    auto record = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = GateJob(record, -1, started, release);
    // Wraps the job in one that carries the count and queues the wrapper; success leaves the
    // caller's pointer empty.
    ASSERT_TRUE(RefCountingJob::Queue(*counter_, job, queue_));
    EXPECT_EQ(job, nullptr);
    ASSERT_TRUE(started.Wait());
    EXPECT_FALSE(counter_->IsIdle());
    EXPECT_FALSE(counter_->WaitIdle(1ms));

    release.Raise();
    ASSERT_TRUE(posts_.WaitFor(1));
    // The job has finished running and is posted, but it still counts: the count falls when the
    // draining thread has completed and destroyed it.
    EXPECT_FALSE(counter_->IsIdle());
    Drain();
    EXPECT_TRUE(record->completed);
    EXPECT_TRUE(counter_->WaitIdle(kLimit));
}

TEST_F(PendingJobsTest, ADroppedJobGivesItsCountBack) {
    auto record = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(record);
    ASSERT_TRUE(RefCountingJob::Queue(*counter_, job, queue_));
    ASSERT_TRUE(posts_.WaitFor(1));
    // Removing the queue destroys the finished job waiting in it without completing it. The count
    // has to come back through the destruction, or waiting for idle would time out.
    pool_->UnregisterCompletionQueue(static_cast<uint32_t>(queue_));
    EXPECT_FALSE(record->completed);
    EXPECT_TRUE(record->destroyed);
    EXPECT_TRUE(counter_->WaitIdle(kLimit));
}

TEST_F(PendingJobsTest, AStoppedPoolDestroysTheJobAtOnce) {
    pool_->Stop();
    auto record = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(record);
    // True means that the job was taken over, not that it will run. The stopped pool destroys the
    // wrapper at once, and that gives the count back before the call returns.
    EXPECT_TRUE(RefCountingJob::Queue(*counter_, job, queue_));
    EXPECT_TRUE(record->destroyed);
    EXPECT_TRUE(counter_->IsIdle());
}

TEST_F(PendingJobsTest, WithoutAPoolTheJobStaysWithTheCaller) {
    pool_->Stop();
    // Taking the pool away needs this reset: the context does not keep it alive, and a pool that
    // was merely stopped would give true, as in the test above.
    pool_.reset();
    auto record = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = std::make_unique<TestJob>(record);
    EXPECT_FALSE(RefCountingJob::Queue(*counter_, job, queue_));
    ASSERT_NE(job, nullptr);
    auto sequence = std::make_shared<Worker::JobSequence>();
    EXPECT_FALSE(RefCountingOrderedJob::Queue(*counter_, job, sequence));
    EXPECT_NE(job, nullptr);
    EXPECT_TRUE(counter_->IsIdle());
    // The failed call must not use up a number. If it did, later jobs of the sequence would wait
    // for one that is never queued.
    EXPECT_EQ(sequence->next_to_hand_out, 0u);
}

TEST_F(PendingJobsTest, OrderedWrappersCompleteInSequenceOrder) {
    auto sequence = std::make_shared<Worker::JobSequence>();
    Flag started, release;
    auto first = std::make_shared<Record>();
    auto second = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> gated = GateJob(first, -1, started, release);
    std::unique_ptr<Worker::Job> quick = std::make_unique<TestJob>(second);
    ASSERT_TRUE(RefCountingOrderedJob::Queue(*counter_, gated, sequence));
    // With the first job blocking one of the two workers, the second goes to the idle one and can
    // finish first.
    ASSERT_TRUE(started.Wait());
    ASSERT_TRUE(RefCountingOrderedJob::Queue(*counter_, quick, sequence));
    EXPECT_EQ(counter_->GetPending(), 2);

    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();
    // The second job was posted and drained but has number 1, so it is held until number 0 has
    // been completed. It also stays in the pending count meanwhile.
    EXPECT_FALSE(second->completed);

    release.Raise();
    ASSERT_TRUE(posts_.WaitFor(2));
    Drain();
    EXPECT_TRUE(first->completed);
    EXPECT_TRUE(second->completed);
    EXPECT_TRUE(counter_->IsIdle());
}

// A layer that gave up waiting may go first; its jobs still in flight must
// not touch its freed counter.
TEST_F(PendingJobsTest, JobsMayOutliveACounterThatGaveUp) {
    Flag started, release;
    auto record = std::make_shared<Record>();
    std::unique_ptr<Worker::Job> job = GateJob(record, -1, started, release);
    ASSERT_TRUE(RefCountingJob::Queue(*counter_, job, queue_));
    ASSERT_TRUE(started.Wait());
    EXPECT_FALSE(counter_->WaitIdle(1ms));
    // The counter is freed while its job is still blocked on a worker. The drain below gives the
    // count back, so that count must live in something the job itself keeps alive.
    counter_.reset();

    release.Raise();
    ASSERT_TRUE(posts_.WaitFor(1));
    Drain();
    EXPECT_TRUE(record->completed);
    EXPECT_TRUE(record->destroyed);
}

}  // namespace
}  // namespace workers_test
