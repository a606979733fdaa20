/*
 * Drives the pool through the life of a connection: a stack of pipes is handed over, closed and
 * released, and is then deleted away from the caller, with work done on an upper and a lower
 * thread. The fixture gives its tests one pool and two running task threads; tests that need a
 * stalled or missing thread bring their own TaskQueue. Deletion is asynchronous, so results are
 * mostly awaited with gates::WaitUntil, and the counter passed to HopStack reads 2 once a stack is
 * gone. A top has to be CLOSED before its release, which one test breaks on purpose.
 */
#include "sync/net/connection_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/net/pipe_test_support.h"
#include "tests/support/gates.h"
#include "tests/support/soft_assert.h"

namespace {

using pipetest::HopStack;
using pipetest::TaskQueue;

class ConnectionPoolTest : public testing::Test {
protected:
    ConnectionPoolTest() {
        upper_thread_.StartThread();
        lower_thread_.StartThread();
    }
    // Stops the pool while both task threads can still run, because deleting a stack waits for
    // work on them.
    ~ConnectionPoolTest() override {
        pool_->StopCleanupThread();
        upper_thread_.JoinThread();
        lower_thread_.JoinThread();
    }

    std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
    TaskQueue upper_thread_;
    TaskQueue lower_thread_;
};

TEST_F(ConnectionPoolTest, AReleasedClosedStackIsDeletedOnTheCleanupThreadThenItsCleanupsRun) {
    std::atomic<int> deleted{0};
    HopStack stack(&upper_thread_, &lower_thread_, &deleted);
    std::mutex mutex;
    std::vector<std::string> log;
    std::thread::id cleanup_thread;
    stack.bottom->on_stop = [&](DataPipe::CleanupList& cleanups) {
        for (const char* name : {"first", "second"}) {
            // The name is captured by value because the cleanup runs after this loop has ended.
            cleanups.push_back([&, name] {
                // The log entry and the thread id are written under one lock, so once the waiter
                // has seen two entries the id is final and can be read without it.
                std::lock_guard<std::mutex> lock(mutex);
                log.push_back(std::string(name) + " after " + std::to_string(deleted.load()));
                cleanup_thread = std::this_thread::get_id();
            });
        }
    };
    std::shared_ptr<DataPipe> connection = pool_->MakeConnectionInt<DataPipe>(stack.top);
    EXPECT_EQ(pool_->GetLiveCount(), 1u);
    lower_thread_.Post([&] { stack.bottom->Report(DataPipe::OPEN); });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.top->state() == DataPipe::OPEN; }));
    upper_thread_.Post([&] { stack.top->WriteText("bye"); });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.bottom->Written() == "bye"; }));
    connection->SetState(connection.get(), DataPipe::CLOSED, DataPipeError());

    connection.reset();
    // The count falls as soon as the last reference goes, whether or not the stack is deleted yet.
    EXPECT_EQ(pool_->GetLiveCount(), 0u);
    ASSERT_TRUE(gates::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return log.size() == 2;
    }));
    EXPECT_EQ(log, (std::vector<std::string>{"first after 2", "second after 2"}));
    EXPECT_NE(cleanup_thread, std::this_thread::get_id());
    EXPECT_NE(cleanup_thread, lower_thread_.thread_id());
    EXPECT_NE(cleanup_thread, upper_thread_.thread_id());
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->CheckReleased(); }));
}

TEST_F(ConnectionPoolTest, TheBottomStopsOnTheLowerThreadOrOnTheCleanupThreadOnceThatIsGone) {
    for (bool lower_running : {true, false}) {
        SCOPED_TRACE(lower_running);
        TaskQueue lower;
        if (lower_running) lower.StartThread();
        std::atomic<int> deleted{0};
        HopStack stack(&upper_thread_, &lower, &deleted);
        // A default id stands for no thread, so the comparison with it below shows that on_stop
        // ran at all.
        std::atomic<std::thread::id> stopped_on{};
        stack.bottom->on_stop = [&](DataPipe::CleanupList&) {
            stopped_on.store(std::this_thread::get_id());
        };
        // Stopped before the release, so the lower thread is already gone when the pool comes to
        // stop the bottom.
        if (!lower_running) lower.Stop();
        stack.top->SetState(stack.top, DataPipe::CLOSED, DataPipeError());
        pool_->MakeConnectionInt<DataPipe>(stack.top).reset();
        ASSERT_TRUE(gates::WaitUntil([&] { return deleted.load() == 2; }));
        if (lower_running) {
            EXPECT_EQ(stopped_on.load(), lower.thread_id());
        } else {
            EXPECT_NE(stopped_on.load(), std::thread::id());
            EXPECT_NE(stopped_on.load(), std::this_thread::get_id());
        }
        lower.JoinThread();
    }
}

TEST_F(ConnectionPoolTest, ALiveConnectionAtTheReleaseCheckIsNamedAndRefused) {
    auto* top = new pipetest::RecordingTop();
    std::shared_ptr<DataPipe> connection = pool_->MakeConnectionInt<DataPipe>(top);
    {
        ExpectSoftAssert expect("connection_pool.cc");
        EXPECT_FALSE(pool_->CheckReleased());
    }
    // Closed before the release, since releasing an open top raises the soft assert in
    // data_pipe.cc that the next test expects.
    top->SetState(top, DataPipe::CLOSED, DataPipeError());
    connection.reset();
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->CheckReleased(); }));
}

TEST_F(ConnectionPoolTest, ReleasingAnOpenTopIsRefusedWithoutACrashAndTheStackStillGoes) {
    std::atomic<int> deleted{0};
    HopStack stack(&upper_thread_, &lower_thread_, &deleted);
    lower_thread_.Post([&] { stack.bottom->Report(DataPipe::OPEN); });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.top->state() == DataPipe::OPEN; }));
    {
        ExpectSoftAssert expect("data_pipe.cc");
        pool_->MakeConnectionInt<DataPipe>(stack.top).reset();
        // Waits inside the braces so that the soft assert is still expected while the stack is
        // being deleted.
        ASSERT_TRUE(gates::WaitUntil([&] { return deleted.load() == 2; }));
    }
}

TEST_F(ConnectionPoolTest, NewConnectionsAreThrottledFrom512WaitingStacks) {
    // A lower thread that takes tasks but does not run them yet.
    TaskQueue stuck;
    std::vector<HopStack> stacks;
    auto release = [&](int count) {
        for (int i = 0; i < count; ++i) {
            stacks.emplace_back(&upper_thread_, &stuck);
            DataPipe* top = stacks.back().top;
            top->SetState(top, DataPipe::CLOSED, DataPipeError());
            pool_->ReleaseConnection(top);
        }
    };
    // A stack can't finish without its lower thread, which runs nothing yet, so the backlog only
    // grows: at 511 the pool still accepts, at 512 it does not.
    release(511);
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->GetBacklog() == 511; }));
    EXPECT_TRUE(pool_->CanAcceptConnections());
    release(1);
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->GetBacklog() == 512; }));
    EXPECT_FALSE(pool_->CanAcceptConnections());
    // Running the held tasks lets the 512 stacks finish, which clears the backlog and opens the
    // pool to connections again.
    stuck.StartThread();
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->CheckReleased(); }));
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->CanAcceptConnections(); }));
    stuck.JoinThread();
}

// Counts in a plain int that the test reads right after NotifyNetworkReset, which relies on the
// reset arriving on the calling thread.
class ResetCounter : public pipetest::RecordingTop {
public:
    void OnNetworkReset() override { ++resets; }
    int resets = 0;
};

TEST_F(ConnectionPoolTest, ANetworkResetReachesEveryLiveConnectionOnly) {
    auto* kept = new ResetCounter();
    auto* dropped = new ResetCounter();
    std::shared_ptr<DataPipe> a = pool_->MakeConnectionInt<DataPipe>(kept);
    std::shared_ptr<DataPipe> b = pool_->MakeConnectionInt<DataPipe>(dropped);
    pool_->NotifyNetworkReset();
    EXPECT_EQ(kept->resets, 1);
    dropped->SetState(dropped, DataPipe::CLOSED, DataPipeError());
    // From here the pool may delete dropped at any time, so its count is not read again.
    b.reset();
    pool_->RunCleanups();
    // NotifyNetworkReset is called just once, yet a second reset has arrived by the end of
    // RunCleanups.
    EXPECT_EQ(kept->resets, 2);
    kept->SetState(kept, DataPipe::CLOSED, DataPipeError());
    a.reset();
    ASSERT_TRUE(gates::WaitUntil([&] { return pool_->CheckReleased(); }));
}

TEST(ConnectionPoolStopTest, StoppingTheCleanupThreadFinishesTheQueueOnTheCaller) {
    auto pool = std::make_shared<ConnectionPool>();
    TaskQueue upper;
    TaskQueue lower;
    std::atomic<int> deleted{0};
    HopStack stack(&upper, &lower, &deleted);
    stack.top->SetState(stack.top, DataPipe::CLOSED, DataPipeError());
    pool->ReleaseConnection(stack.top);
    // The far threads never run: the waits give up once they are gone.
    upper.Stop();
    lower.Stop();
    pool->StopCleanupThread();
    // Read without a wait, so StopCleanupThread must not return before the queued stack is
    // deleted.
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_TRUE(pool->CheckReleased());
}

}  // namespace
