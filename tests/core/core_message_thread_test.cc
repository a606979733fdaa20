#include "sync/core/core_message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "sync/api/desktop/sync_api_connection.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/fs/util/worker_pool.h"
#include "sync/mac/terminate_application.h"
#include "sync/net/network_lock.h"
#include "sync/net/network_wakeup.h"

namespace {

// A core thread driven pass by pass from the test, on a clock the test sets.
class MessageThreadTest : public testing::Test {
protected:
    MessageThreadTest() {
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
    EXPECT_TRUE(log.empty());
    thread_->RunPass();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(destroyed, 5);
    thread_->RunPass();
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(MessageThreadTest, MessagePostedDuringAPassWaitsForTheNext) {
    std::vector<int> log;
    thread_->PostMessage(new GenericCallbackMessageT([&] {
        log.push_back(1);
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

TEST_F(MessageThreadTest, ThrowingTickDoesNotStopLaterPasses) {
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = [this] { return now_.load(); };
    hooks.seconds_tick = [this] {
        ++ticks_;
        throw std::logic_error("tick");
    };
    ZuveZoruzedOruruv thread(std::move(hooks));
    now_ += 1;
    thread.RunPass();
    now_ += 1;
    thread.RunPass();
    EXPECT_EQ(ticks_, 2);
}

TEST_F(MessageThreadTest, DrainsWorkerCompletionsOnThePassingThread) {
    auto pool = std::make_shared<WorkerPool>(2);
    auto context = std::make_shared<RunContext>();
    context->worker_pool = pool;
    thread_->RegisterCompleteQueues(context);
    ASSERT_GE(thread_->GetCompletionQueueId(ZuveZoruzedOruruv::kWorkerQueue), 0);
    EXPECT_EQ(pool->GetDefaultCompletionQueue(),
              thread_->GetCompletionQueueId(ZuveZoruzedOruruv::kWorkerQueue));

    std::promise<void> ran;
    bool completed_under_lock = false;
    pthread_t completed_on{};
    pool->RunAsync([&] { ran.set_value(); },
                   [&] {
                       completed_under_lock = IsCoreLockHeld();
                       completed_on = pthread_self();
                   });
    ran.get_future().wait();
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
    thread_->Start(&handle, nullptr);
    EXPECT_TRUE(thread_->IsRunning());

    std::promise<pthread_t> ran_on;
    ASSERT_TRUE(thread_->PostMessage(new GenericCallbackMessageT([&] {
        EXPECT_TRUE(IsCoreLockHeld());
        ran_on.set_value(pthread_self());
    })));
    pthread_t on = ran_on.get_future().get();
    EXPECT_FALSE(pthread_equal(on, pthread_self()));

    thread_->Stop(&handle);
    EXPECT_FALSE(thread_->IsRunning());
    std::vector<int> log;
    int destroyed = 0;
    EXPECT_FALSE(thread_->PostMessage(new Recorder(&log, 1, &destroyed)));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(MessageThreadTest, ShutdownMessageEndsTheApplicationWithItsCode) {
    std::vector<std::pair<int32_t, std::string>> ended;
    SetTerminateApplicationHandler(
        [&](int32_t code, const std::string& reason) { ended.emplace_back(code, reason); });
    thread_->PostMessage(new ShutdownMessage(4, "restart"));
    thread_->RunPass();
    SetTerminateApplicationHandler(nullptr);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].first, 4);
    EXPECT_EQ(ended[0].second, "restart");
}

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
    SetNetworkWakeupFunction(nullptr);
}

TEST(RunInMessageThreadTest, RunsInlineUnderTheCoreLockAndIgnoresEmpty) {
    bool ran = false;
    {
        CoreLock lock;
        RunInMessageThread([&] { ran = true; });
    }
    EXPECT_TRUE(ran);
    RunInMessageThread(std::function<void()>());  // nothing to run, nothing posted
}

TEST(RunInMessageThreadTest, PostsFromAnotherThreadInsteadOfRunning) {
    bool ran = false;
    RunInMessageThread([&] { ran = true; });
    EXPECT_FALSE(ran);
    // Whatever was queued is dropped unrun.
    ZuveZoruzedOruruv::GetInstance().ClearQueue();
    EXPECT_FALSE(ran);
}

}  // namespace
