/*
 * Checks how an EntryJobQueue starts, orders, drops and finishes jobs, using real controller,
 * worker and disk threads. The test thread queues probe jobs through the controller thread; as the
 * jobs pass through setup, perform and complete, each writes a line to a shared Journal. The tests
 * then wait for lines, compare their positions or check that a line is absent. Gates hold a job
 * inside Perform, so that a test can look at the queue while a path is taken. Journal lines stay
 * for the whole test, so job names must differ wherever a line is waited for, and gates must open
 * before the fixture goes.
 */
#include "sync/fs/jobs/entry_job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"

namespace {

// What the jobs of a test did, in order.
class Journal {
public:
    // Called from the controller, worker and disk threads while the test thread reads, hence the
    // lock. It also publishes what a job wrote before the call: a test that has seen the event may
    // read those values.
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    bool Has(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // Position of the event; -1 when it did not happen.
    int IndexOf(const std::string& event) {
        // Finds the first occurrence if an event was added twice. The -1 of a missing event is
        // below every real position, so a less-than check also proves that the event on its right
        // side happened.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find(events_.begin(), events_.end(), event);
        return found == events_.end() ? -1 : static_cast<int>(found - events_.begin());
    }
    // Returns at once for an event already in the journal, including one left by an earlier row of
    // the same test.
    bool WaitFor(const std::string& event) {
        return gates::WaitUntil([&] { return Has(event); });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// What a ProbeJob returns and where it throws. The job copies the plan but not the gate: hold
// stays owned by the fixture, so several jobs given the same plan wait on one gate.
struct Plan {
    int32_t phase = kJobPerform;
    FCPriority priority = 2;
    // Perform waits until the gate opens.
    gates::Gate* hold = nullptr;
    bool throw_in_setup = false;
    bool throw_in_perform = false;
    bool throw_in_complete = false;
};

// Records each phase with the thread it ran on ("ctl" for the controller
// thread, "off" for any other).
class ProbeJob : public BaseEntryJob {
public:
    // The path doubles as the name in the journal. A job on the whole folder has the empty path,
    // so its lines read "perform  off" with two spaces, and "gone " with a trailing one.
    ProbeJob(const std::string& path, Journal& journal, Plan plan = {})
        : BaseEntryJob(path, SyncFileEntryRef()), name_(path), journal_(journal), plan_(plan) {}
    ProbeJob(const SyncFileEntry& entry, const std::string& name, Journal& journal)
        : BaseEntryJob(entry), name_(name), journal_(journal) {}
    // The last line a job writes, whether it ran, was dropped or failed. The queue's running count
    // is a separate matter, so tests that need it at zero wait for that as well.
    ~ProbeJob() override { journal_.Add("gone " + name_); }
    const std::string& GetName() const override {
        static const std::string name = "ProbeJob";
        return name;
    }

    // The line is written before the throw, so a failing setup still leaves its trace; the same
    // holds for Perform and Complete.
    int32_t Setup(EntryJobController& controller) override {
        journal_.Add("setup " + name_ + Where(controller));
        if (plan_.throw_in_setup) throw std::runtime_error("no setup");
        return plan_.phase;
    }
    bool Perform(EntryJobController& controller) override {
        journal_.Add("perform " + name_ + Where(controller));
        // Kept for after the run, since the completion queue is what tells a worker job from a
        // disk job.
        perform_queue_ = GetCompletionQueue();
        if (plan_.hold) plan_.hold->Wait();
        if (plan_.throw_in_perform) throw std::runtime_error("no perform");
        return true;
    }
    // The suffix shows whether the queue handed over an error from an earlier phase: a job on e1
    // that threw in Perform writes "complete e1 ctl error", one that ran through writes "complete
    // e1 ctl".
    void Complete(EntryJobController& controller) override {
        journal_.Add("complete " + name_ + Where(controller) +
                     (GetError().empty() ? "" : " error"));
        if (plan_.throw_in_complete) throw std::runtime_error("no complete");
    }
    void OnOutdated(EntryJobController&) override { journal_.Add("outdated " + name_); }
    FCPriority GetPriority() const override { return plan_.priority; }

    // Stays -1 when Perform never ran.
    int32_t perform_queue_ = -1;

private:
    static std::string Where(EntryJobController& controller) {
        return controller.IsControllerThread() ? " ctl" : " off";
    }

    std::string name_;
    Journal& journal_;
    Plan plan_;
};

class EntryJobQueueTest : public testing::Test {
protected:
    void TearDown() override {
        // Opened before the wait, because a job still held in Perform would keep the running count
        // above zero. A test may have opened the same gate already, so opening twice has to be
        // harmless.
        for (auto& gate : gates_) gate->Open();
        // Every job ends before the core goes.
        EXPECT_TRUE(gates::WaitUntil(
            [&] { return queue().GetRunningCount() == 0 && queue().GetImmediateCount() == 0; }));
    }

    EntryJobQueue& queue() { return controller_->GetJobQueue(); }
    gates::Gate* NewGate() {
        gates_.push_back(std::make_unique<gates::Gate>());
        return gates_.back().get();
    }
    // Queued from the controller thread: the queue decides at once whether
    // the job starts.
    void Queue(std::unique_ptr<FilesControllerJob> job, EntryJobOptions options = {}) {
        // The lambda may capture by reference because RunOnThread returns only after the call has
        // run. For the same reason a test can check for a setup line right after Queue, without
        // waiting.
        auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>(std::move(job));
        core_.RunOnThread([&] { queue().QueueEntryJob(std::move(*holder), options); });
    }
    void Queue(const std::string& path, Plan plan = {}, EntryJobOptions options = {}) {
        Queue(std::make_unique<ProbeJob>(path, journal_, plan), options);
    }
    // A job on the path that runs until its gate opens.
    gates::Gate* QueueHeld(const std::string& path, FCPriority priority = 2) {
        // A held job occupies one of the four workers of the core until its gate opens. Further
        // held jobs are set up and count as running, but their Perform waits for a free worker.
        Plan plan;
        plan.hold = NewGate();
        plan.priority = priority;
        Queue(path, plan);
        return plan.hold;
    }

    // Members go in reverse order: gates and journal first, then the controller, then the core.
    // Jobs refer to all of them, which is why TearDown waits for the jobs before any member is
    // destroyed.
    JobTestCore core_{4};
    // Has to be a shared pointer, since jobs that are counted take a shared reference to their
    // controller when they are made.
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    Journal journal_;
    std::vector<std::unique_ptr<gates::Gate>> gates_;
};

TEST_F(EntryJobQueueTest, EachPhaseRunsWhereItSaysAndCompletesOnTheControllerThread) {
    // One row for each phase that Setup can return. Skip ends the job after setup, complete passes
    // over Perform, and the two perform phases go through all steps.
    const struct {
        int32_t phase;
        bool performs;
        bool completes;
    } rows[] = {
        {kJobSkip, false, false},
        {kJobPerform, true, true},
        {kJobPerformDisk, true, true},
        {kJobComplete, false, true},
    };
    for (const auto& row : rows) {
        const std::string name = JobPhaseToString(row.phase);
        SCOPED_TRACE(name);
        Plan plan;
        plan.phase = row.phase;
        auto job = std::make_unique<ProbeJob>(name, journal_, plan);
        ProbeJob* probe = job.get();
        Queue(std::move(job));
        ASSERT_TRUE(journal_.WaitFor("gone " + name));
        EXPECT_TRUE(journal_.Has("setup " + name + " ctl"));
        EXPECT_EQ(journal_.Has("perform " + name + " off"), row.performs);
        EXPECT_EQ(journal_.Has("complete " + name + " ctl"), row.completes);
        // Perform must leave the controller thread in both perform phases, or a slow job would
        // hold up the posted calls and the completions of all others.
        EXPECT_FALSE(journal_.Has("perform " + name + " ctl"));
        (void)probe;
    }
    EXPECT_EQ(queue().GetRunningCount(), 0);
}

TEST_F(EntryJobQueueTest, WorkerJobsCompleteThroughThePoolAndDiskJobsThroughTheDiskQueue) {
    for (int32_t phase : {kJobPerform, kJobPerformDisk}) {
        Plan plan;
        plan.phase = phase;
        const std::string name = JobPhaseToString(phase);
        struct Seen : ProbeJob {
            using ProbeJob::ProbeJob;
            int32_t* out = nullptr;
            // Runs before the base destructor writes "gone", so the value is in place once the
            // test has seen that line. The base part, and with it perform_queue_, is still alive
            // here.
            ~Seen() override { *out = perform_queue_; }
        };
        // Differs from the -1 of a job that never performed, so a failure shows whether the job
        // skipped Perform or was not destroyed at all.
        int32_t seen = -2;
        auto job = std::make_unique<Seen>(name, journal_, plan);
        job->out = &seen;
        Queue(std::move(job));
        ASSERT_TRUE(journal_.WaitFor("gone " + name));
        const int32_t expected = phase == kJobPerform
                                     ? core_.Pool()->GetDefaultCompletionQueue()
                                     : controller_->GetServices()->disk_completion_queue;
        EXPECT_EQ(seen, expected) << name;
    }
}

// A job that records on which thread each of its steps ran.
class ThreeStepJob : public TridentJob {
public:
    ThreeStepJob(EntryJobController& controller, Journal& journal)
        : TridentJob(controller, "t", SyncFileEntryRef()), journal_(journal) {}
    ~ThreeStepJob() override { journal_.Add("gone"); }

    // Each step returns the phase that follows: setup asks for the disk, the disk step for a
    // worker, the worker step for completion. The three returns together make the path that the
    // tests check.
    int32_t SetupStep(EntryJobController& controller) override {
        Record("setup", controller);
        return kJobPerformDisk;
    }
    int32_t PerformDiskStep(EntryJobController& controller) override {
        Record("disk", controller);
        return kJobPerform;
    }
    int32_t PerformStep(EntryJobController& controller) override {
        Record("worker", controller);
        return kJobComplete;
    }
    bool WakeDiskWorker() const override { return true; }
    void Complete(EntryJobController& controller) override {
        Record("complete", controller);
        journal_.Add(IsPoolLost() ? "lost" : "kept");
    }

    // Must be set before the job is queued, since the first step already writes through it. The
    // map needs no lock of its own: the steps follow one another, and the test reads it only after
    // "gone".
    std::map<std::string, std::thread::id>* threads = nullptr;

private:
    void Record(const std::string& step, EntryJobController& controller) {
        (*threads)[step] = std::this_thread::get_id();
        journal_.Add(step + (controller.IsControllerThread() ? " ctl" : " off"));
    }
    Journal& journal_;
};

TEST_F(EntryJobQueueTest, ATridentJobMovesFromDiskToWorkerAndCompletesOnTheControllerThread) {
    std::map<std::string, std::thread::id> threads;
    auto job = std::make_unique<ThreeStepJob>(*controller_, journal_);
    job->threads = &threads;
    Queue(std::move(job));
    ASSERT_TRUE(journal_.WaitFor("gone"));
    EXPECT_LT(journal_.IndexOf("setup ctl"), journal_.IndexOf("disk off"));
    EXPECT_LT(journal_.IndexOf("disk off"), journal_.IndexOf("worker off"));
    EXPECT_LT(journal_.IndexOf("worker off"), journal_.IndexOf("complete ctl"));
    // Complete adds this mark from IsPoolLost, so it shows that the move to the worker went
    // through and was not replaced by the fallback.
    EXPECT_TRUE(journal_.Has("kept"));
    // Two different pools: the disk thread is no worker of the core pool.
    EXPECT_NE(threads["disk"], threads["worker"]);
    EXPECT_EQ(threads["setup"], threads["complete"]);
}

TEST_F(EntryJobQueueTest, ATridentJobWhosePoolIsGoneCompletesWithTheLostMark) {
    std::map<std::string, std::thread::id> threads;
    auto job = std::make_unique<ThreeStepJob>(*controller_, journal_);
    job->threads = &threads;
    // The worker pool goes while the job is on the disk thread.
    auto services = controller_->GetServices();
    std::weak_ptr<WorkerPool> pool = services->worker_pool;
    // Only the reference in the services is cleared, and before the job is queued; the core still
    // owns the pool. When the disk step then asks for a worker there is none, and the job goes
    // straight to Complete. The controller hands out this same services object each time, so the
    // reference is put back at the end.
    services->worker_pool.reset();
    Queue(std::move(job));
    ASSERT_TRUE(journal_.WaitFor("gone"));
    EXPECT_TRUE(journal_.Has("complete ctl"));
    EXPECT_TRUE(journal_.Has("lost"));
    EXPECT_FALSE(journal_.Has("worker off"));
    services->worker_pool = pool;
}

// Whether a job waits for a running one, by their lock paths.
TEST_F(EntryJobQueueTest, AJobWaitsForARunningJobOnAnOverlappingPath) {
    // Two paths overlap when they are equal or one is an ancestor of the other, compared by whole
    // components. So "a/b" holds back "a/b/c" and "a" but not "ab", the empty path overlaps
    // everything, and "p/q" and "r/q" are free of each other although their last part is the same.
    const struct {
        const char* running;
        const char* queued;
        bool waits;
    } rows[] = {
        {"a/b", "a/b", true},  {"a", "a/b/c", true}, {"a/b/c", "a", true},
        {"a/b", "a/c", false}, {"a/b", "ab", false}, {"", "a", true},
        {"a", "", true},       {"x/y", "x", true},   {"x/y", "x/y/z/w", true},
        {"p/q", "r/q", false},
    };
    // Numbers the names across all rows, as in 0first and 1second, then 2first and 3second, so
    // that no row finds the lines of an earlier one.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.running) + " vs " + row.queued);
        const std::string first = std::to_string(n++) + "first";
        const std::string second = std::to_string(n++) + "second";
        // Different names, the lock paths of the row.
        struct Named : ProbeJob {
            Named(const std::string& lock, const std::string& name, Journal& j, Plan p)
                : ProbeJob(name, j, p) {
                // Replaces the path that the base constructor took from the name. The queue locks
                // the row's path while the journal shows the unique name.
                SetPath(PathVector(lock, '/'));
            }
        };
        Plan held;
        held.hold = NewGate();
        Queue(std::make_unique<Named>(row.running, first, journal_, held));
        ASSERT_TRUE(journal_.WaitFor("perform " + first + " off"));
        Queue(std::make_unique<Named>(row.queued, second, journal_, Plan{}));
        // No wait is needed: the queue has decided by the time Queue returns, so the setup line is
        // either there already or the job is waiting.
        EXPECT_EQ(journal_.Has("setup " + second + " ctl"), !row.waits);
        held.hold->Open();
        ASSERT_TRUE(journal_.WaitFor("gone " + second));
        if (row.waits) {
            // The running job must be destroyed, not merely completed, before the waiting one is
            // set up.
            EXPECT_LT(journal_.IndexOf("gone " + first),
                      journal_.IndexOf("setup " + second + " ctl"));
        }
        // The next row may use the same paths, so nothing of this row may still hold a lock.
        ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == 0; }));
    }
}

TEST_F(EntryJobQueueTest, TheHeadOfTheQueueBlocksLowerPrioritiesBehindIt) {
    gates::Gate* first = QueueHeld("a/b");
    ASSERT_TRUE(journal_.WaitFor("perform a/b off"));
    Plan high;
    Queue("a/b/c", high);
    Plan low;
    low.priority = 1;
    // The path a/x overlaps neither a/b nor a/b/c, so it could start by its lock alone. It waits
    // because a/b/c, with the higher priority, is blocked at the head and nothing may overtake it.
    Queue("a/x", low);
    EXPECT_FALSE(journal_.Has("setup a/b/c ctl"));
    EXPECT_FALSE(journal_.Has("setup a/x ctl"));
    EXPECT_EQ(queue().GetQueuedCount(2), 1u);
    EXPECT_EQ(queue().GetQueuedCount(1), 1u);
    first->Open();
    ASSERT_TRUE(journal_.WaitFor("gone a/x"));
    EXPECT_LT(journal_.IndexOf("gone a/b"), journal_.IndexOf("setup a/b/c ctl"));
    EXPECT_LT(journal_.IndexOf("setup a/b/c ctl"), journal_.IndexOf("setup a/x ctl"));
}

TEST_F(EntryJobQueueTest, HigherPrioritiesAndJobsPutInFrontGoFirst) {
    // A job on the whole folder holds everything back while the others queue.
    gates::Gate* root = QueueHeld("");
    ASSERT_TRUE(journal_.WaitFor("perform  off"));
    // The low priorities are queued first on purpose: plain queueing order would give the opposite
    // of what is expected.
    for (const char* path : {"p1", "p2"}) {
        Plan low;
        low.priority = 1;
        Queue(path, low);
    }
    Queue("n1");
    Queue("n2");
    EntryJobOptions front;
    front.at_front = true;
    Queue("n0", Plan{}, front);
    Plan message;
    message.priority = 3;
    Queue("m", message);
    root->Open();
    ASSERT_TRUE(journal_.WaitFor("gone p2"));
    // Priority 3 comes first, then priority 2 with n0 in front of n1 and n2 although it was queued
    // after them, then priority 1 in queueing order. Setups are compared because they all run on
    // the controller thread, while Performs are spread over several workers.
    const std::vector<std::string> order = {"m", "n0", "n1", "n2", "p1", "p2"};
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(journal_.IndexOf("setup " + order[i - 1] + " ctl"),
                  journal_.IndexOf("setup " + order[i] + " ctl"))
            << order[i - 1] << " before " << order[i];
    }
}

TEST_F(EntryJobQueueTest, OnlyTenJobsPerDiskWorkerRunAndImmediateJobsAreNotCounted) {
    for (int32_t size : {1, 2}) {
        SCOPED_TRACE(size);
        controller_->disk_worker_pool_size.store(size);
        // The limit follows the disk pool's size and not the four workers: 10 held jobs for size
        // 1, 20 for size 2. Most of them are only set up and wait for a worker, yet they fill the
        // limit.
        const int limit = 10 * size;
        std::vector<gates::Gate*> held;
        for (int i = 0; i < limit; ++i) held.push_back(QueueHeld("d" + std::to_string(i)));
        // The size is part of the name because the journal still holds the lines of the first
        // round.
        const std::string last = "last" + std::to_string(size);
        Queue(last);
        ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == limit; }));
        EXPECT_FALSE(journal_.Has("setup " + last + " ctl"));

        EntryJobOptions immediate;
        immediate.immediate = true;
        const std::string now = "now" + std::to_string(size);
        // Completes at once: every worker of the pool may be held.
        Plan at_once;
        at_once.phase = kJobComplete;
        Queue(now, at_once, immediate);
        EXPECT_TRUE(journal_.Has("setup " + now + " ctl"));
        ASSERT_TRUE(journal_.WaitFor("gone " + now));
        // The immediate job has come and gone without freeing a place, so the ordinary job must
        // still wait.
        EXPECT_FALSE(journal_.Has("setup " + last + " ctl"));

        // One ends: the waiting job starts (its Perform may wait for a worker).
        held.front()->Open();
        ASSERT_TRUE(journal_.WaitFor("setup " + last + " ctl"));
        for (gates::Gate* gate : held) gate->Open();
        ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == 0; }));
    }
}

TEST_F(EntryJobQueueTest, ARootJobWaitsForEveryJobAndRunsAlone) {
    gates::Gate* other = QueueHeld("a");
    ASSERT_TRUE(journal_.WaitFor("perform a off"));
    Plan root_plan;
    root_plan.hold = NewGate();
    Queue("", root_plan);
    // A job on the empty path overlaps the running one on a, so it is not set up yet. Once it runs
    // itself, the same rule holds back b.
    EXPECT_FALSE(journal_.Has("setup  ctl"));
    other->Open();
    ASSERT_TRUE(journal_.WaitFor("perform  off"));
    Queue("b");
    EXPECT_FALSE(journal_.Has("setup b ctl"));
    root_plan.hold->Open();
    ASSERT_TRUE(journal_.WaitFor("gone b"));
    EXPECT_LT(journal_.IndexOf("gone "), journal_.IndexOf("setup b ctl"));
}

// The disk jobs one dispatch starts reach the disk together, once the last
// of them is set up: the disk thread is woken once for the lot. Each job
// looks at the drive while it is set up; a job handed over on its own would
// be on the disk thread (held there) by then.
TEST_F(EntryJobQueueTest, TheDiskJobsOfOneDispatchReachTheDiskTogether) {
    // Stays below the limit of ten running jobs for a disk pool size of one, so that all six can
    // start in a single dispatch.
    constexpr int kJobs = 6;
    std::vector<uint64_t> on_disk_at_setup;
    struct Looking : ProbeJob {
        Looking(const std::string& path, Journal& journal, Plan plan, DiskIO& disk, int64_t drive,
                std::vector<uint64_t>& seen)
            : ProbeJob(path, journal, plan), disk_(disk), drive_(drive), seen_(seen) {}
        int32_t Setup(EntryJobController& controller) override {
            // Setup runs on the controller thread, so the vector needs no lock; the test reads it
            // back on that thread too.
            seen_.push_back(disk_.GetQueueLength(drive_));
            return ProbeJob::Setup(controller);
        }
        DiskIO& disk_;
        int64_t drive_;
        std::vector<uint64_t>& seen_;
    };
    // The jobs wait behind one that runs alone, so that its end starts them
    // all in one dispatch.
    gates::Gate* alone = QueueHeld("");
    ASSERT_TRUE(journal_.WaitFor("perform  off"));
    Plan plan;
    plan.phase = kJobPerformDisk;
    // One gate for all six jobs: the disk work stays unfinished until the queue length has been
    // read.
    plan.hold = NewGate();
    for (int i = 0; i < kJobs; ++i) {
        Queue(std::make_unique<Looking>("f" + std::to_string(i), journal_, plan, *core_.Disk(),
                                        core_.Drive(), on_disk_at_setup));
    }
    EXPECT_FALSE(journal_.Has("setup f0 ctl"));
    alone->Open();
    ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == kJobs; }));
    ASSERT_TRUE(journal_.WaitFor("perform f0 off"));
    // Read on the controller thread, where the jobs wrote it.
    std::vector<uint64_t> seen;
    core_.RunOnThread([&] { seen = on_disk_at_setup; });
    // Every job must see an empty drive. If each were handed over right after its setup, the later
    // ones would see 1, 2 and so on, as nothing can finish while the gate is shut.
    EXPECT_EQ(seen, std::vector<uint64_t>(kJobs, 0));
    // The length includes the job already in Perform, so with f0 held there it is still six.
    EXPECT_EQ(core_.Disk()->GetQueueLength(core_.Drive()), static_cast<uint64_t>(kJobs));
    plan.hold->Open();
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(journal_.WaitFor("complete f" + std::to_string(i) + " ctl")) << i;
    }
}

TEST_F(EntryJobQueueTest, AJobClearedAsInvalidIsDroppedWithoutSetup) {
    auto job = std::make_unique<ProbeJob>("x", journal_);
    job->SetValid(false);
    Queue(std::move(job));
    // Checked without a wait because the job is destroyed inside the queueing call.
    EXPECT_TRUE(journal_.Has("gone x"));
    EXPECT_FALSE(journal_.Has("setup x ctl"));
    EXPECT_EQ(queue().GetRunningCount(), 0);
}

TEST_F(EntryJobQueueTest, NoJobIsSetUpOnceTheControllerShutsDown) {
    controller_->shutting_down.store(true);
    Queue("x");
    EXPECT_TRUE(journal_.Has("gone x"));
    EXPECT_FALSE(journal_.Has("setup x ctl"));
    controller_->shutting_down.store(false);
}

TEST_F(EntryJobQueueTest, AJobQueuedFromAnotherThreadIsSetUpOnTheControllerThread) {
    std::thread other([&] {
        EXPECT_FALSE(controller_->IsControllerThread());
        // Calls the queue directly, since the Queue helper would move the call to the controller
        // thread first.
        queue().QueueEntryJob(std::make_unique<ProbeJob>("far", journal_));
    });
    other.join();
    ASSERT_TRUE(journal_.WaitFor("gone far"));
    EXPECT_TRUE(journal_.Has("setup far ctl"));
    EXPECT_TRUE(journal_.Has("complete far ctl"));
}

TEST_F(EntryJobQueueTest, APostedJobIsSetUpOnALaterRound) {
    EntryJobOptions post;
    post.post = true;
    core_.RunOnThread([&] {
        // Without the post option the job would be set up inside this call, ahead of "queued". A
        // posted call goes into the list that the controller thread takes up on its next round,
        // after this call has returned.
        queue().QueueEntryJob(std::make_unique<ProbeJob>("later", journal_), post);
        journal_.Add("queued");
    });
    ASSERT_TRUE(journal_.WaitFor("gone later"));
    EXPECT_LT(journal_.IndexOf("queued"), journal_.IndexOf("setup later ctl"));
}

// A job that fails in any phase still completes with its error on the
// controller thread (or, failing in Complete, is logged), and its path is free.
TEST_F(EntryJobQueueTest, AJobThatThrowsCompletesWithItsErrorAndFreesItsPath) {
    // A throw in setup or Perform leads to a Complete that carries the error. A throw in Complete
    // comes after its line was written and with no earlier error, so those rows expect the plain
    // line. The paths e0 to e4 follow the row order and must match the expected lines.
    const struct {
        const char* name;
        int32_t phase;
        bool setup, perform, complete;
        const char* completion;
    } rows[] = {
        {"setup", kJobPerform, true, false, false, "complete e0 ctl error"},
        {"perform", kJobPerform, false, true, false, "complete e1 ctl error"},
        {"perform on disk", kJobPerformDisk, false, true, false, "complete e2 ctl error"},
        {"complete", kJobPerform, false, false, true, "complete e3 ctl"},
        {"complete at once", kJobComplete, false, false, true, "complete e4 ctl"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "e" + std::to_string(n++);
        Plan plan;
        plan.phase = row.phase;
        plan.throw_in_setup = row.setup;
        plan.throw_in_perform = row.perform;
        plan.throw_in_complete = row.complete;
        Queue(path, plan);
        ASSERT_TRUE(journal_.WaitFor("gone " + path));
        EXPECT_TRUE(journal_.Has(row.completion));
        // The path is free again: the next job on it runs.
        auto next = std::make_unique<ProbeJob>(path, journal_);
        Queue(std::move(next));
        EXPECT_TRUE(gates::WaitUntil([&] { return journal_.Has("complete " + path + " ctl"); }));
        ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == 0; }));
    }
}

TEST_F(EntryJobQueueTest, DeeplyNestedQueueingBecomesMessages) {
    // Each job's Complete queues the next, which completes at once.
    struct Chain : BaseEntryJob {
        // Each link is queued from within the Complete of the one before and completes at once.
        // Run directly, the 201 jobs from c200 to c0 would all nest on one stack, so the queue has
        // to break the nesting for the last one to be reached.
        Chain(int left, Journal& journal)
            : BaseEntryJob("c" + std::to_string(left), SyncFileEntryRef()),
              left_(left),
              journal_(journal) {}
        int32_t Setup(EntryJobController&) override { return kJobComplete; }
        bool Perform(EntryJobController&) override { return true; }
        void Complete(EntryJobController& controller) override {
            if (left_ == 0) {
                journal_.Add("chain done");
                return;
            }
            EntryJobOptions now;
            now.immediate = true;
            controller.GetJobQueue().QueueEntryJob(std::make_unique<Chain>(left_ - 1, journal_),
                                                   now);
        }
        int left_;
        Journal& journal_;
    };
    Queue(std::make_unique<Chain>(200, journal_));
    EXPECT_TRUE(journal_.WaitFor("chain done"));
}

class OutdatedJobTest : public EntryJobQueueTest {
protected:
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        controller_->MakeTree(&hashes_);
    }
    void TearDown() override {
        // The base goes first, so that no job can still look up the tree when it is dropped.
        EntryJobQueueTest::TearDown();
        // The tree was given a pointer to hashes_, a member of this class, which is destroyed
        // before the controller in the base class. The tree therefore has to go here and not with
        // the controller.
        controller_->tree.reset();
    }
    // The callers run this on the controller thread, where the queue looks entries up as well.
    SyncFileEntry* Add(const std::string& path, int32_t type) {
        return controller_->tree->Insert(
            SyncFileEntry(*key_, PathVector(path, '/'), "/root", type));
    }

    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
};

TEST_F(OutdatedJobTest, AJobWhoseEntryWasReplacedIsSkippedWithItsLogLine) {
    StartTestLog();
    // The debug options are shared by the whole process, so the mask is kept and set back at the
    // end for the tests that follow.
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    // The line is a detail line: one a file in a first sync.
    DebugOptions::Get()->SetLogMask(mask | LOG_FS | LOG_DETAIL3);
    SyncFileEntry* entry = nullptr;
    core_.RunOnThread([&] { entry = Add("doc.txt", kEntryFile); });
    ASSERT_NE(entry, nullptr);
    auto job = std::make_unique<ProbeJob>(*entry, "doc", journal_);
    // The entry stays in the tree; a new time, set after the job was made, is enough for the job's
    // reference to no longer match it.
    core_.RunOnThread([&] { entry->SetTime(entry->GetTime() + 5); });
    Queue(std::move(job));
    EXPECT_TRUE(journal_.Has("outdated doc"));
    EXPECT_FALSE(journal_.Has("setup doc ctl"));
    EXPECT_TRUE(journal_.Has("gone doc"));
    EXPECT_TRUE(
        LogHasLine("FC[TESTKEY]: Entry job \"ProbeJob\" for path \"doc.txt\" is outdated, skip"));
    DebugOptions::Get()->SetLogMask(mask);
}

TEST_F(OutdatedJobTest, AJobForAPathThatTheTreeNowHoldsIsOutdated) {
    // With no entry in the tree, a job made from a bare path is current and runs. Once the tree
    // holds an entry there, a second job made the same way is outdated, because it still refers to
    // none.
    Queue(std::make_unique<ProbeJob>("new.txt", journal_));
    EXPECT_TRUE(journal_.Has("setup new.txt ctl"));
    ASSERT_TRUE(journal_.WaitFor("gone new.txt"));
    core_.RunOnThread([&] { Add("new.txt", kEntryFile); });
    auto again = std::make_unique<ProbeJob>("new.txt", journal_);
    Queue(std::move(again));
    EXPECT_TRUE(journal_.Has("outdated new.txt"));
}

// A strict job was made from a path as spelled on disk; once an ancestor has
// another name on disk, the job's path no longer leads to its entry, whether
// or not the new name is as long as the old one.
TEST_F(OutdatedJobTest, AStrictJobIsOutdatedWhenAnAncestorGotAnotherName) {
    // An empty name leaves the folder as it is and gives the control case. DOCS differs from docs
    // only in case, which a comparison by length alone would miss.
    const struct {
        const char* new_name;
        bool outdated;
    } rows[] = {
        {"", false},
        {"DOCS", true},  // same length
        {"papers", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.new_name);
        bool outdated = false;
        core_.RunOnThread([&] {
            SyncFileEntry* folder = Add("docs", kEntryFolder);
            SyncFileEntry* file = Add("docs/a.txt", kEntryFile);
            ASSERT_NE(file, nullptr);
            PathEntryRecord record{PathVector("docs/a.txt", '/'), file};
            if (*row.new_name) folder->SetNameOnDisk(row.new_name);
            outdated = IsEntryOutdated(*controller_, SyncFileEntryRef(file), record.path, true);
            // Without the strict flag the renamed ancestor does not matter, in any of the rows.
            EXPECT_FALSE(IsEntryOutdated(*controller_, SyncFileEntryRef(file), record.path, false));
            // Takes the folder out again, so that the next row inserts docs under its first name.
            controller_->tree->RemoveNode(folder->GetNode());
        });
        EXPECT_EQ(outdated, row.outdated);
    }
}

TEST_F(OutdatedJobTest, ASetupLineIsWrittenOnlyForJobsOfPriorityTwoAndAbove) {
    StartTestLog();
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_FS | LOG_DETAIL3);
    Plan low;
    low.priority = 1;
    Queue("low.txt", low);
    ASSERT_TRUE(journal_.WaitFor("gone low.txt"));
    // The line expected below holds the running and queue counts of that moment, so the first job
    // must have left the count before the second is set up.
    ASSERT_TRUE(gates::WaitUntil([&] { return queue().GetRunningCount() == 0; }));
    Queue("high.txt");
    ASSERT_TRUE(journal_.WaitFor("gone high.txt"));
    EXPECT_FALSE(LogHasLine("for path \"low.txt\", next state"));
    EXPECT_TRUE(
        LogHasLine("FC[TESTKEY]: Setup entry job \"ProbeJob\" for path \"high.txt\", next "
                   "state is \"PERFORM\", running 1/0, queue size 0 0 0 0 "));
    DebugOptions::Get()->SetLogMask(mask);
}

TEST_F(OutdatedJobTest, IndexingAndFileEntryJobsAreCountedWhileTheyLive) {
    struct Indexing : IndexingJob {
        using IndexingJob::IndexingJob;
        int32_t Setup(EntryJobController&) override { return kJobSkip; }
        bool Perform(EntryJobController&) override { return true; }
        void Complete(EntryJobController&) override {}
    };
    {
        // The job is never queued: making it raises the controller's count and the end of this
        // scope lowers it again.
        Indexing job(*controller_, "i");
        EXPECT_EQ(job.GetPriority(), 1);
        EXPECT_EQ(job.GetDiskOperation(), 2u);
        EXPECT_EQ(controller_->indexing_jobs.load(), 1);
    }
    EXPECT_EQ(controller_->indexing_jobs.load(), 0);
    // A controller no shared reference holds cannot count jobs.
    FakeEntryJobController loose(core_);
    EXPECT_THROW(Indexing(loose, "i"), std::bad_weak_ptr);
}

}  // namespace
