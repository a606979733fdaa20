/*
 * Checks how finished jobs travel from the thread that posts them to the owner of a completion
 * queue. PostCompleted puts a job in the queue it names and calls that queue's wake function;
 * ProcessCompleted later runs Complete on the waiting jobs and destroys them. Jobs that share a
 * sequence complete by number, however they arrive. Test jobs write to a journal when they
 * complete and when they are destroyed, which lets a test tell a dropped job from a completed one.
 * The last two tests cover locking around the wake function.
 */
#include "sync/core/work/work_completer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/work/job_activity_monitor.h"

namespace {

using namespace std::chrono_literals;

// What happened to the jobs of one test, in order.
struct Journal {
    // The lists have no lock. Where a test uses several threads, it reads them after joining those
    // threads.
    std::vector<std::string> completed;
    std::vector<std::string> destroyed;

    bool WasCompleted(const std::string& label) const {
        return std::find(completed.begin(), completed.end(), label) != completed.end();
    }
    bool WasDestroyed(const std::string& label) const {
        return std::find(destroyed.begin(), destroyed.end(), label) != destroyed.end();
    }
};

// A job that can be told apart by its label and leaves two traces: one when it completes and one
// when it is destroyed. It holds the journal by reference, so the journal must outlive it.
class LabelledJob : public Worker::Job {
public:
    LabelledJob(Journal& journal, std::string label, int32_t queue)
        : journal_(journal), label_(std::move(label)) {
        SetCompletionQueue(queue);
    }
    ~LabelledJob() override { journal_.destroyed.push_back(label_); }
    bool Run() override { return true; }
    void Complete() override {
        // Thrown before anything is recorded, so a failed completion leaves no entry among the
        // completed jobs, only one when the job is destroyed.
        if (throw_on_complete_) throw std::runtime_error("completion failed");
        journal_.completed.push_back(label_);
        if (on_complete_) on_complete_();
    }

    bool throw_on_complete_ = false;
    // Runs after the label is recorded, so a job posted from here always comes later in the
    // journal than the job that posted it.
    std::function<void()> on_complete_;

private:
    Journal& journal_;
    std::string label_;
};

// Takes its number from the shared sequence when it is built, so the order of construction fixes
// the order of completion, not the order of posting.
class LabelledOrderedJob : public Worker::OrderedJob {
public:
    LabelledOrderedJob(Journal& journal, std::shared_ptr<Worker::JobSequence> sequence,
                       int32_t queue)
        : OrderedJob(std::move(sequence)), journal_(journal) {
        SetCompletionQueue(queue);
    }
    bool Run() override { return true; }
    // Records the number instead of a label, which lets the tests compare directly with the
    // sequence numbers they expect.
    void Complete() override { journal_.completed.push_back(std::to_string(GetSequenceNumber())); }

private:
    Journal& journal_;
};

class WorkCompleterTest : public ::testing::Test {
protected:
    // The wake function keeps this pointer, so the counter has to stay alive as long as jobs are
    // posted to the queue.
    uint32_t Register(int* wakes) {
        return completer_.RegisterCompletionQueue([wakes] { ++*wakes; });
    }
    // Posts and expects the completer to take the job.
    void Post(std::unique_ptr<Worker::Job> job) {
        // The pointer is passed by reference: the completer empties it when it takes the job and
        // leaves it alone when it refuses. That is how a poster learns whether it still owns the
        // job.
        completer_.PostCompleted(job);
        ASSERT_EQ(job, nullptr);
    }

    // Before the completer: jobs it still holds write to it as they go.
    Journal journal_;
    // Members are destroyed in reverse order, so the completer goes first and the jobs it drops
    // can still write to the journal.
    WorkCompleter completer_;
};

TEST_F(WorkCompleterTest, EachQueueGetsItsOwnIdAndOnlyItsOwnJobs) {
    int wakes0 = 0, wakes1 = 0;
    uint32_t first = Register(&wakes0);
    uint32_t second = Register(&wakes1);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);

    // The job names queue 1, so the owner of queue 1 is woken and the owner of queue 0 hears
    // nothing.
    Post(std::make_unique<LabelledJob>(journal_, "a", 1));
    EXPECT_EQ(wakes0, 0);
    EXPECT_EQ(wakes1, 1);

    // Processing the wrong queue must not touch the job; it stays where it is until its own queue
    // is processed.
    completer_.ProcessCompleted(0);
    EXPECT_TRUE(journal_.completed.empty());
    completer_.ProcessCompleted(1);
    EXPECT_EQ(journal_.completed, std::vector<std::string>{"a"});
    EXPECT_TRUE(journal_.WasDestroyed("a"));
}

TEST_F(WorkCompleterTest, JobsForQueuesNotRegisteredAreLeftWithThePoster) {
    int wakes = 0;
    uint32_t id = Register(&wakes);
    completer_.UnregisterCompletionQueue(id);

    // Three ways to have no queue: an id that was valid once, one that was never given out, and
    // the negative value.
    for (int32_t queue : {static_cast<int32_t>(id), 7, -1}) {
        SCOPED_TRACE(queue);
        std::unique_ptr<Worker::Job> job = std::make_unique<LabelledJob>(journal_, "x", queue);
        completer_.PostCompleted(job);
        EXPECT_NE(job, nullptr);
        // The negative id becomes a very large unsigned number here. Processing an unknown queue
        // must simply do nothing.
        completer_.ProcessCompleted(static_cast<uint32_t>(queue));
    }
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(journal_.completed.empty());
}

TEST_F(WorkCompleterTest, UnregisteringDropsWaitingJobsWithoutCompletingThem) {
    int wakes = 0;
    uint32_t id = Register(&wakes);
    Post(std::make_unique<LabelledJob>(journal_, "a", static_cast<int32_t>(id)));
    Post(std::make_unique<LabelledJob>(journal_, "b", static_cast<int32_t>(id)));

    completer_.UnregisterCompletionQueue(id);
    // The waiting jobs are destroyed from the last posted to the first. They are not completed,
    // and their destructors run before unregistering returns.
    EXPECT_EQ(journal_.destroyed, (std::vector<std::string>{"b", "a"}));
    completer_.ProcessCompleted(id);
    EXPECT_TRUE(journal_.completed.empty());
}

TEST_F(WorkCompleterTest, DestroyingTheCompleterDropsWaitingJobs) {
    // A completer of its own, because the one in the fixture lives until after the test body and
    // its end could not be observed here.
    auto completer = std::make_unique<WorkCompleter>();
    uint32_t id = completer->RegisterCompletionQueue([] {});
    std::unique_ptr<Worker::Job> job =
        std::make_unique<LabelledJob>(journal_, "a", static_cast<int32_t>(id));
    completer->PostCompleted(job);
    ASSERT_EQ(job, nullptr);

    completer.reset();
    EXPECT_TRUE(journal_.WasDestroyed("a"));
    EXPECT_TRUE(journal_.completed.empty());
}

TEST_F(WorkCompleterTest, JobsWithoutOrderCompleteInPostingOrder) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    // The labels are neither sorted nor reversed, so only a queue that keeps the posting order
    // gives the expected list.
    for (const char* label : {"d", "a", "c", "b"})
        Post(std::make_unique<LabelledJob>(journal_, label, id));
    completer_.ProcessCompleted(id);
    EXPECT_EQ(journal_.completed, (std::vector<std::string>{"d", "a", "c", "b"}));
}

// One run of the ordered test. The outer lists of posts and completions go together: entry n of
// one is posted, then a drain must complete entry n of the other.
struct OrderedCase {
    const char* name;
    uint64_t first_number;  // the sequence's first number handed out
    uint64_t skip;          // numbers already completed before the test posts
    // Offsets from first_number posted before each drain, and what each
    // drain completes (as sequence numbers).
    std::vector<std::vector<uint32_t>> posts;
    // Full sequence numbers, not offsets: with a first number of 0x7FFFFFFE, offset 3 appears here
    // as 0x80000001. An empty list means that the drain must complete nothing.
    std::vector<std::vector<uint64_t>> completions;
};

class OrderedCompletionTest : public WorkCompleterTest,
                              public ::testing::WithParamInterface<OrderedCase> {};

TEST_P(OrderedCompletionTest, CompletesStrictlyInSequenceOrder) {
    const OrderedCase& c = GetParam();
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto sequence = std::make_shared<Worker::JobSequence>();
    // Set before the jobs are built, because each takes its number on construction. The job at
    // index i therefore has the number first_number + i.
    sequence->next_to_hand_out = c.first_number;

    std::vector<std::unique_ptr<Worker::Job>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(std::make_unique<LabelledOrderedJob>(journal_, sequence, id));
    }
    // Moves the point of completion past the skipped numbers. With a skip of 1 and a first number
    // of 0, the sequence waits for 1, and job 0 is never posted.
    sequence->next_to_complete = c.first_number + c.skip;

    for (size_t step = 0; step < c.posts.size(); ++step) {
        SCOPED_TRACE(step);
        // Cleared for each step, so the comparison covers what this drain completed and not the
        // earlier ones.
        journal_.completed.clear();
        // Posting moves the job out of the list, so an offset may appear only once in a case.
        for (uint32_t offset : c.posts[step]) Post(std::move(jobs[offset]));
        completer_.ProcessCompleted(static_cast<uint32_t>(id));
        std::vector<std::string> expected;
        for (uint64_t number : c.completions[step]) expected.push_back(std::to_string(number));
        EXPECT_EQ(journal_.completed, expected);
    }
}

// In "LaterJobsWaitForTheMissingOne" the sequence waits for 1, so posting 3 and 2 completes
// nothing; posting 1 then releases 1, 2 and 3 in a single drain. The last case starts at
// 0xFFFFFFFF, where the next number must be 0x100000000 and not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedCompletionTest,
    ::testing::Values(OrderedCase{"AllArriveInOnePass", 0, 1, {{3, 1, 2}}, {{1, 2, 3}}},
                      OrderedCase{
                          "LaterJobsWaitForTheMissingOne", 0, 1, {{3, 2}, {1}}, {{}, {1, 2, 3}}},
                      OrderedCase{"FinishedTwoZeroOne", 0, 0, {{2, 0, 1}}, {{0, 1, 2}}},
                      // 32-bit numbers would wrap (and a signed comparison break) here.
                      OrderedCase{"OrderHoldsPastTwoToThe31And32",
                                  0x7FFFFFFE,
                                  0,
                                  {{3, 2}, {1, 0}},
                                  {{}, {0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001}}},
                      OrderedCase{"NumbersGoOnBeyond32Bits",
                                  0xFFFFFFFF,
                                  0,
                                  {{2, 1, 0, 3}},
                                  {{0xFFFFFFFF, 0x100000000, 0x100000001, 0x100000002}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A job of the sequence that is destroyed without completing (its queue was
// unregistered, its worker stopped) gives its number up: the later jobs go on.
TEST_F(WorkCompleterTest, ADroppedOrderedJobDoesNotHoldTheLaterOnesBack) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto sequence = std::make_shared<Worker::JobSequence>();
    // The four jobs take the numbers 0 to 3 in this order, whatever happens to them later.
    auto zero = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);
    auto one = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);
    auto two = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);
    auto three = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);

    Post(std::move(two));
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_TRUE(journal_.completed.empty());  // waits for 0 and 1

    // Destroying the job gives up number 0 and the sequence moves on to 1; the next line does the
    // same for 1, and then it is the turn of 2, already waiting in the queue.
    zero.reset();  // dropped before it ran
    one.reset();   // and another one
    // Nothing new was posted, so the waiting job is found again by an ordinary pass over the
    // queue.
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_EQ(journal_.completed, (std::vector<std::string>{"2"}));

    Post(std::move(three));
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_EQ(journal_.completed, (std::vector<std::string>{"2", "3"}));
    // Two numbers given up and two completed bring the sequence to 4, so a given-up number counts
    // just like a completed one.
    EXPECT_EQ(sequence->next_to_complete, 4u);
}

TEST_F(WorkCompleterTest, OrderedAndUnorderedJobsMixedAllCompleteInOnePass) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto sequence = std::make_shared<Worker::JobSequence>();
    auto first = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);
    auto second = std::make_unique<LabelledOrderedJob>(journal_, sequence, id);

    Post(std::make_unique<LabelledJob>(journal_, "x", id));
    // Posted before the job with the lower number, so this one has to be passed over and picked up
    // again within the same pass.
    Post(std::move(second));
    Post(std::make_unique<LabelledJob>(journal_, "y", id));
    Post(std::move(first));
    completer_.ProcessCompleted(static_cast<uint32_t>(id));

    const auto& done = journal_.completed;
    ASSERT_EQ(done.size(), 4u);
    // Gives the position of a label in the journal. The size check above makes sure that four jobs
    // completed before the positions are compared.
    auto at = [&](const char* label) { return std::find(done.begin(), done.end(), label); };
    // Only the order inside each group is fixed: the sequence for the ordered jobs, the posting
    // order for the others. How the two groups mix is left open.
    EXPECT_LT(at("0"), at("1"));
    EXPECT_LT(at("x"), at("y"));
}

TEST_F(WorkCompleterTest, AThrowingCompletionDoesNotStopThePass) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto failing = std::make_unique<LabelledJob>(journal_, "bad", id);
    failing->throw_on_complete_ = true;
    Post(std::move(failing));
    Post(std::make_unique<LabelledJob>(journal_, "good", id));

    // The exception must stay inside the pass. The failed job is destroyed like a completed one
    // and is not tried again.
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_EQ(journal_.completed, std::vector<std::string>{"good"});
    EXPECT_TRUE(journal_.WasDestroyed("bad"));
}

TEST_F(WorkCompleterTest, ACompletionMayPostToItsOwnQueue) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto job = std::make_unique<LabelledJob>(journal_, "first", id);
    // Runs inside ProcessCompleted and posts to the queue being processed, so the completer must
    // not hold a lock there that posting needs.
    job->on_complete_ = [this, id] {
        std::unique_ptr<Worker::Job> next = std::make_unique<LabelledJob>(journal_, "next", id);
        completer_.PostCompleted(next);
        EXPECT_EQ(next, nullptr);
    };
    Post(std::move(job));

    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    // The new job waits for the next pass. Otherwise a job that keeps posting a successor could
    // hold a single pass forever.
    EXPECT_EQ(journal_.completed, std::vector<std::string>{"first"});
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_EQ(journal_.completed, (std::vector<std::string>{"first", "next"}));
}

TEST_F(WorkCompleterTest, CompletionForgetsTheJobInItsMonitorFirst) {
    int wakes = 0;
    int32_t id = static_cast<int32_t>(Register(&wakes));
    auto monitor = std::make_shared<JobActivityMonitor>();
    auto job = std::make_unique<LabelledJob>(journal_, "a", id);
    const Worker::Job* raw = job.get();
    // Starts as true, so the test also fails if the completion never runs and the flag is never
    // written.
    bool tracked_during_complete = true;
    job->on_complete_ = [&] { tracked_during_complete = monitor->IsTracked(raw); };
    job->SetActivity(6, monitor);
    // Queueing is enough to make the monitor track the job, so it need not run on a worker for
    // this test.
    job->NotifyQueued();
    ASSERT_TRUE(monitor->IsTracked(raw));

    Post(std::move(job));
    completer_.ProcessCompleted(static_cast<uint32_t>(id));
    EXPECT_TRUE(journal_.WasCompleted("a"));
    // The monitor lets go of the job before Complete is called, so a completion already sees
    // itself as no longer active.
    EXPECT_FALSE(tracked_during_complete);
}

TEST_F(WorkCompleterTest, AThrowingWakeFunctionStillLeavesTheJobQueued) {
    uint32_t id =
        completer_.RegisterCompletionQueue([]() { throw std::runtime_error("no thread"); });
    // Post also checks that the job was taken: the exception of the wake function does not reach
    // the poster, and the job is not handed back.
    Post(std::make_unique<LabelledJob>(journal_, "a", static_cast<int32_t>(id)));
    completer_.ProcessCompleted(id);
    EXPECT_EQ(journal_.completed, std::vector<std::string>{"a"});
}

// Another thread must be able to use the completer while a wake function
// runs: the completer's lock is not held around it.
TEST_F(WorkCompleterTest, WakeFunctionRunsWithoutTheCompletersLock) {
    bool other_thread_got_in = false;
    uint32_t id = completer_.RegisterCompletionQueue([&] {
        // Registering a queue needs the completer's lock, and it is done on another thread because
        // the same thread could get in through a recursive lock.
        auto other = std::async(std::launch::async,
                                [this] { return completer_.RegisterCompletionQueue([] {}); });
        other_thread_got_in = other.wait_for(5s) == std::future_status::ready;
    });
    // The wake function runs on this thread before posting returns, so the flag can be read right
    // after.
    Post(std::make_unique<LabelledJob>(journal_, "a", static_cast<int32_t>(id)));
    EXPECT_TRUE(other_thread_got_in);
}

// Once unregistering returns, the queue's owner may free what its wake
// function touches, so it must not return while the wake function runs.
TEST_F(WorkCompleterTest, UnregisteringWaitsForARunningWakeFunction) {
    std::mutex mutex;
    std::condition_variable changed;
    // All three flags are guarded by the mutex above: the wake function sets the first and the
    // last, the test thread sets release.
    bool in_wake = false, release = false, wake_done = false;
    uint32_t id = completer_.RegisterCompletionQueue([&] {
        std::unique_lock<std::mutex> lock(mutex);
        in_wake = true;
        changed.notify_all();
        // Holds the wake function open until the test releases it. The time limit keeps a failing
        // test from hanging.
        changed.wait_for(lock, 10s, [&] { return release; });
        wake_done = true;
    });

    // Posting needs its own thread, because the wake function runs inside it and blocks there.
    std::thread poster([&] {
        std::unique_ptr<Worker::Job> job =
            std::make_unique<LabelledJob>(journal_, "a", static_cast<int32_t>(id));
        completer_.PostCompleted(job);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Unregistering must not start before the wake function is running, or there would be
        // nothing for it to wait for.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_wake; }));
    }
    std::thread unregister([&] {
        completer_.UnregisterCompletionQueue(id);
        std::lock_guard<std::mutex> lock(mutex);
        // If unregistering came back while the wake function was still held open, the flag would
        // be false here.
        EXPECT_TRUE(wake_done);
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    unregister.join();
    poster.join();
    // Read after both threads are joined, so the journal is no longer being written. The job was
    // queued when the wake function ran, and unregistering dropped it without completing it.
    EXPECT_TRUE(journal_.WasDestroyed("a"));
    EXPECT_TRUE(journal_.completed.empty());
}

}  // namespace
