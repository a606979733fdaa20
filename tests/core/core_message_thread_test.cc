/*
 * Drives a message loop by hand through single passes, and in two tests as a real thread, to pin
 * what one pass does. Posted messages run in order under the core lock and are then deleted,
 * completers are drained, and a seconds hook fires when the clock has moved. Exceptions from
 * messages, completers or the hook are contained within the pass. The later tests cover messages
 * that call out to the platform or to an API connection, and the helper that either runs a
 * callback inline or posts it.
 */
#include "sync/core/core_message_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "sync/api/desktop/api_messages.h"
#include "sync/api/desktop/sync_api_connection.h"
#include "sync/core/core_lock.h"
#include "sync/core/work/worker_pool.h"
#include "sync/net/network_wakeup.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/util_helpers.h"

namespace {

// A core thread driven pass by pass from the test, on a clock the test sets.
class MessageThreadTest : public testing::Test {
protected:
    MessageThreadTest() {
        // The hooks capture the fixture, so the loop reads now_ for its time and a test moves time
        // by writing to it. The tick hook also checks on each call that the core lock is held.
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        hooks.seconds_tick = [this] {
            EXPECT_TRUE(IsCoreLockHeld());
            ++ticks_;
        };
        thread_ = std::make_unique<ZuveZoruzedOruruv>(std::move(hooks));
    }

    std::atomic<int64_t> now_{1000};
    std::atomic<int> ticks_{0};
    std::unique_ptr<ZuveZoruzedOruruv> thread_;
};

// Logs its id when run and counts its destructor calls through a pointer to the test's own
// counter, so the count can still be read after the loop has deleted the message.
class Recorder : public DireVazazuDazirud {
public:
    Recorder(std::vector<int>* log, int id, int* destroyed)
        : log_(log), id_(id), destroyed_(destroyed) {}
    ~Recorder() override { ++*destroyed_; }
    void Run() override {
        EXPECT_TRUE(IsCoreLockHeld());
        log_->push_back(id_);
    }

private:
    std::vector<int>* log_;
    int id_;
    int* destroyed_;
};

TEST_F(MessageThreadTest, MessagesRunInPostingOrderUnderTheLockAndAreFreed) {
    std::vector<int> log;
    int destroyed = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(thread_->PostMessage(new Recorder(&log, i, &destroyed)));
    // Posting only queues: nothing may run before the pass.
    EXPECT_TRUE(log.empty());
    thread_->RunPass();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(destroyed, 5);
    // A second pass finds an empty queue, so the log still has five entries and no message runs
    // twice.
    thread_->RunPass();
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(MessageThreadTest, MessagePostedDuringAPassWaitsForTheNext) {
    std::vector<int> log;
    thread_->PostMessage(new GenericCallbackMessageT([&] {
        log.push_back(1);
        // Posted from inside a running message. The pass works only on what was queued when it
        // began, so a message that keeps posting itself cannot hold one pass forever.
        thread_->PostMessage(new GenericCallbackMessageT([&] { log.push_back(2); }));
    }));
    thread_->RunPass();
    EXPECT_EQ(log, (std::vector<int>{1}));
    thread_->RunPass();
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(MessageThreadTest, ThrowingMessagesDoNotStopThePass) {
    std::vector<int> log;
    thread_->PostMessage(new GenericCallbackMessageT([] { throw std::runtime_error("bad"); }));
    thread_->PostMessage(
        new GenericCallbackMessageT(std::function<void()>()));  // bad_function_call
    thread_->PostMessage(new GenericCallbackMessageT([&] { log.push_back(3); }));
    thread_->RunPass();
    // The third message ran although the two before it threw, and the check below shows that the
    // lock was released despite the exceptions.
    EXPECT_EQ(log, (std::vector<int>{3}));
    EXPECT_FALSE(IsCoreLockHeld());
}

TEST_F(MessageThreadTest, SecondsTickRunsOnceWhenTheClockAdvances) {
    thread_->RunPass();
    thread_->RunPass();
    EXPECT_EQ(ticks_, 0);  // the clock stood still
    now_ += 1;
    thread_->RunPass();
    EXPECT_EQ(ticks_, 1);
    thread_->RunPass();
    EXPECT_EQ(ticks_, 1);
    now_ += 7;  // a gap of several seconds gives one tick, not seven
    thread_->RunPass();
    EXPECT_EQ(ticks_, 2);
}

// The seconds copy that the network thread refreshes stands still while
// that thread sleeps out its second; the core's own tick still comes when
// the steady clock's second turns, not one pass of that thread later.
TEST(MessageThreadClockTest, WithoutAClockTheTickFollowsTheSteadyClockNotTheStaleCopy) {
    int ticks = 0;
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.seconds_tick = [&ticks] { ++ticks; };
    ZuveZoruzedOruruv thread(std::move(hooks));
    const int64_t start = GetCachedSteadySeconds();
    // Waits for the steady clock's next second; nothing here measures time.
    while (GetSteadySeconds() <= start) usleep(10000);
    // Puts the cached copy back to the old second after the real clock has passed it. A loop that
    // trusted the copy would see no change and give no tick.
    SetCachedSteadySeconds(start);  // another loop has not refreshed it yet
    thread.RunPass();
    EXPECT_EQ(ticks, 1);
    EXPECT_GT(GetCachedSteadySeconds(), start);  // the tick's readers see its second
    thread.RunPass();
    EXPECT_EQ(ticks, 1);
}

TEST_F(MessageThreadTest, ThrowingTickDoesNotStopLaterPasses) {
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = [this] { return now_.load(); };
    hooks.seconds_tick = [this] {
        ++ticks_;
        throw std::logic_error("tick");
    };
    // A local loop with its own throwing hook. The fixture's loop makes no pass here, so both
    // counts in ticks_ come from this one.
    ZuveZoruzedOruruv thread(std::move(hooks));
    now_ += 1;
    thread.RunPass();
    now_ += 1;
    thread.RunPass();
    EXPECT_EQ(ticks_, 2);
}

TEST_F(MessageThreadTest, DrainsWorkerCompletionsOnThePassingThread) {
    auto pool = std::make_shared<WorkerPool>(2);
    // The wake callback runs for the pool's completions, while the completer registered below is
    // what drains this queue, so completions run inside a pass and not on a worker.
    uint32_t queue = pool->RegisterCompletionQueue([this] { thread_->WakeForCompletions(); });
    pool->SetDefaultCompletionQueue(queue);
    thread_->AddCompleter({"pool", [&] { pool->ProcessCompleted(queue); }, nullptr});

    // Signals only that the work has run. Its completion is queued separately and may arrive
    // later, which is why the loop below keeps making passes.
    std::promise<void> ran;
    bool completed_under_lock = false;
    pthread_t completed_on{};
    pool->RunAsync([&] { ran.set_value(); },
                   [&] {
                       completed_under_lock = IsCoreLockHeld();
                       completed_on = pthread_self();
                   });
    ran.get_future().wait();
    // Makes up to 200 passes with 5 ms between them, so about one second in all, and stops at the
    // first pass that ran the completion. The plain flag needs no atomic because the completion
    // writes it on this same thread.
    for (int i = 0; i < 200 && !completed_under_lock; ++i) {
        thread_->RunPass();
        if (!completed_under_lock) usleep(5000);
    }
    EXPECT_TRUE(completed_under_lock);
    EXPECT_TRUE(pthread_equal(completed_on, pthread_self()));
    pool->Stop();
}

TEST_F(MessageThreadTest, RunningThreadRunsPostsAndRefusesThemAfterStop) {
    ThreadHandle handle{};
    thread_->Start(&handle);
    EXPECT_TRUE(thread_->IsRunning());

    std::promise<pthread_t> ran_on;
    ASSERT_TRUE(thread_->PostMessage(new GenericCallbackMessageT([&] {
        EXPECT_TRUE(IsCoreLockHeld());
        ran_on.set_value(pthread_self());
    })));
    // Blocks until the message has run on the loop's thread; the future also hands the thread id
    // over safely.
    pthread_t on = ran_on.get_future().get();
    EXPECT_FALSE(pthread_equal(on, pthread_self()));

    thread_->Stop(&handle);
    EXPECT_FALSE(thread_->IsRunning());
    std::vector<int> log;
    int destroyed = 0;
    // A refused message is still deleted, so the caller must not touch or free it after a false
    // return.
    EXPECT_FALSE(thread_->PostMessage(new Recorder(&log, 1, &destroyed)));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.empty());
}

// Records what the core asks of the platform.
class RecordingPlatform : public NullPlatformServices {
public:
    void TerminateApplication(int32_t code, const std::string& reason) override {
        ended.emplace_back(code, reason);
    }
    std::vector<std::pair<int32_t, std::string>> ended;
};

// The code and reason given to the message must reach the platform unchanged, and exactly once.
TEST_F(MessageThreadTest, ShutdownMessageEndsTheApplicationWithItsCode) {
    auto platform = std::make_shared<RecordingPlatform>();
    thread_->PostMessage(new ShutdownMessage(platform, 4, "restart"));
    thread_->RunPass();
    ASSERT_EQ(platform->ended.size(), 1u);
    EXPECT_EQ(platform->ended[0].first, 4);
    EXPECT_EQ(platform->ended[0].second, "restart");
}

TEST_F(MessageThreadTest, CompletersAreDrainedInOrderEachPassAndReleasedAtStop) {
    std::vector<std::string> calls;
    thread_->AddCompleter({"first", [&] { calls.push_back("drain first"); },
                           [&] { calls.push_back("release first"); }});
    thread_->AddCompleter({"throwing",
                           [&] {
                               calls.push_back("drain throwing");
                               throw std::runtime_error("bad completion");
                           },
                           nullptr});
    thread_->AddCompleter({"last", [&] { calls.push_back("drain last"); }, nullptr});
    // Two passes show that the throwing completer neither keeps "last" from being drained nor is
    // dropped after its first failure.
    thread_->RunPass();
    thread_->RunPass();
    EXPECT_EQ(calls, (std::vector<std::string>{"drain first", "drain throwing", "drain last",
                                               "drain first", "drain throwing", "drain last"}));

    calls.clear();
    ThreadHandle handle{};
    thread_->Start(&handle);
    thread_->Stop(&handle);
    // The thread's own passes drained too; at stop each is released once.
    ASSERT_FALSE(calls.empty());
    // The release comes after the final drain. The two completers with a null release function
    // must be passed over without a call.
    EXPECT_EQ(calls.back(), "release first");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release first"), 1);
    // Released completers are forgotten.
    calls.clear();
    thread_->RunPass();
    EXPECT_TRUE(calls.empty());
}

// Counts references without deleting itself, since it lives on the test's stack. The count starts
// at 1 for the test's own hold, and the dispatch records whether both locks were held.
struct FakeConnection : SyncApiConnection {
    void DispatchRequest() override {
        dispatched_under_both_locks = IsCoreLockHeld() && Network_IsLockedByCurrentThread();
        ++dispatched;
    }
    void AddRef() override { ++holds; }
    void Release() override { --holds; }
    int holds = 1;
    int dispatched = 0;
    bool dispatched_under_both_locks = false;
};

TEST_F(MessageThreadTest, ApiActionRunsUnderBothLocksAndDropsItsHold) {
    int wakes = 0;
    SetNetworkWakeupFunction([&](bool) { ++wakes; });
    FakeConnection connection;
    thread_->PostMessage(new SyncProcessApiActionMessage(&connection));
    // The message took a hold of its own: 1 for the test plus 1 for the message. It goes back to 1
    // whether the message runs or is dropped.
    EXPECT_EQ(connection.holds, 2);
    thread_->RunPass();
    EXPECT_EQ(connection.dispatched, 1);
    EXPECT_TRUE(connection.dispatched_under_both_locks);
    EXPECT_EQ(connection.holds, 1);
    EXPECT_EQ(wakes, 1);

    // Dropped unrun: the hold still goes and the network thread is woken.
    thread_->PostMessage(new SyncProcessApiActionMessage(&connection));
    thread_->ClearQueue();
    EXPECT_EQ(connection.dispatched, 1);
    EXPECT_EQ(connection.holds, 1);
    EXPECT_EQ(wakes, 2);
    // The wakeup function refers to the local counter, so it has to be removed before this test
    // returns.
    SetNetworkWakeupFunction(nullptr);
}

TEST(RunInMessageThreadTest, RunsInlineUnderTheCoreLockAndIgnoresEmpty) {
    bool ran = false;
    {
        // Holding the core lock is what makes the helper run the callback at once on this thread.
        CoreLock lock;
        RunInMessageThread([&] { ran = true; });
    }
    EXPECT_TRUE(ran);
    RunInMessageThread(std::function<void()>());  // nothing to run, nothing posted
}

TEST(RunInMessageThreadTest, PostsFromAnotherThreadInsteadOfRunning) {
    bool ran = false;
    // Without the core lock the callback goes to the shared instance's queue. It refers to a local
    // variable, so the queue must be cleared before the test returns or a later pass would write
    // to a dead variable.
    RunInMessageThread([&] { ran = true; });
    EXPECT_FALSE(ran);
    // Whatever was queued is dropped unrun.
    ZuveZoruzedOruruv::GetInstance().ClearQueue();
    EXPECT_FALSE(ran);
}

}  // namespace
