#include "sync/net/cross_thread_data_pipe.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/settings/sync_error.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/gates.h"

namespace {

using pipetest::HopStack;
using pipetest::TaskQueue;

// A stack over a hop whose two threads the test runs step by step.
class HopTest : public testing::Test {
protected:
    ~HopTest() override {
        upper_thread_.Stop();
        lower_thread_.Stop();
        stack_.top->SetState(stack_.top, DataPipe::CLOSED, DataPipeError());
        pipetest::StopAndDelete(stack_.top);
    }

    TaskQueue upper_thread_;
    TaskQueue lower_thread_;
    HopStack stack_{&upper_thread_, &lower_thread_};
};

std::string Chunk(int index, size_t size) {
    std::string text(size, static_cast<char>('a' + index % 26));
    text.replace(0, std::to_string(index).size(), std::to_string(index));
    return text;
}

TEST(HopThreadsTest, DataGoesBothWaysInOrderAndStatesOnlyForward) {
    TaskQueue upper_thread;
    TaskQueue lower_thread;
    upper_thread.StartThread();
    lower_thread.StartThread();
    HopStack stack(&upper_thread, &lower_thread);
    lower_thread.Post([&] { stack.bottom->Report(DataPipe::OPEN); });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.top->state() == DataPipe::OPEN; }));

    std::string up;
    std::string down;
    const int kChunks = 2000;
    for (int i = 0; i < kChunks; ++i) up += Chunk(i, 100 + i % 300);
    for (int i = 0; i < kChunks; ++i) down += Chunk(i * 7, 50 + i % 500);
    lower_thread.Post([&] {
        for (size_t at = 0; at < up.size(); at += 313) stack.bottom->Send(up.substr(at, 313));
    });
    upper_thread.Post([&] {
        for (size_t at = 0; at < down.size(); at += 1000) {
            EXPECT_TRUE(stack.top->WriteText(down.substr(at, 1000)));
        }
    });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.top->Data().size() == up.size(); }));
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.bottom->Written().size() == down.size(); }));
    EXPECT_EQ(stack.top->Data(), up);
    EXPECT_EQ(stack.bottom->Written(), down);

    lower_thread.Post([&] {
        stack.bottom->Report(DataPipe::CLOSED,
                             DataPipeError(SE_NET_TCP_ERROR, "TcpSocket", "reset by peer"));
        // Too late: a layer never goes back.
        stack.bottom->Report(DataPipe::FAILED, DataPipeError(SE_NET_STREAM_ERROR));
    });
    ASSERT_TRUE(gates::WaitUntil([&] { return stack.top->state() == DataPipe::CLOSED; }));
    lower_thread.JoinThread();
    upper_thread.JoinThread();
    auto states = stack.top->States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].state, DataPipe::OPEN);
    EXPECT_EQ(states[1].state, DataPipe::CLOSED);
    EXPECT_EQ(states[1].code, SE_NET_TCP_ERROR);
    EXPECT_EQ(states[1].message, "reset by peer");
    EXPECT_EQ(stack.top->error().code, SE_NET_TCP_ERROR);

    upper_thread.Stop();
    lower_thread.Stop();
    pipetest::StopAndDelete(stack.top);
}

TEST_F(HopTest, TwoReportsBeforeTheUpperThreadRunsCostOneSignalAndOneReport) {
    stack_.bottom->Report(DataPipe::OPEN);
    stack_.bottom->Report(DataPipe::CLOSED, DataPipeError(SE_NET_TCP_ERROR, "TcpSocket", "eof"));
    // Lower than what is pending: dropped.
    stack_.upper->DataPipeOnState(stack_.lower, DataPipe::FAILED,
                                  DataPipeError(SE_NET_STREAM_ERROR));
    EXPECT_EQ(upper_thread_.size(), 1u);
    upper_thread_.RunAll();
    auto states = stack_.top->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, DataPipe::CLOSED);
    EXPECT_EQ(states[0].code, SE_NET_TCP_ERROR);
    EXPECT_EQ(states[0].message, "eof");
}

TEST_F(HopTest, ElevenMebibytesGoUpInTwoRunsWithOtherTasksBetween) {
    stack_.bottom->Report(DataPipe::OPEN);
    upper_thread_.RunAll();
    const std::string mebibyte(1 << 20, 'x');
    for (int i = 0; i < 11; ++i) stack_.bottom->Send(mebibyte);
    bool marker_ran = false;
    size_t seen_by_marker = 0;
    upper_thread_.Post([&] {
        marker_ran = true;
        seen_by_marker = stack_.top->Data().size();
    });
    ASSERT_TRUE(upper_thread_.RunOne());
    EXPECT_EQ(stack_.top->Data().size(), 10u << 20);
    EXPECT_FALSE(marker_ran);
    ASSERT_TRUE(upper_thread_.RunOne());
    EXPECT_TRUE(marker_ran);
    EXPECT_EQ(seen_by_marker, 10u << 20);
    upper_thread_.RunAll();
    EXPECT_EQ(stack_.top->Data().size(), 11u << 20);
}

TEST_F(HopTest, DataHeldBeforeOpenIsDeliveredWhenTheHalfOpens) {
    stack_.bottom->Send("hello");
    upper_thread_.RunAll();
    EXPECT_EQ(stack_.top->Data(), "");
    EXPECT_FALSE(stack_.upper->IsQueueEmpty());
    // No further span arrives: the opening alone delivers what waits.
    stack_.bottom->Report(DataPipe::OPEN);
    upper_thread_.RunAll();
    EXPECT_EQ(stack_.top->Data(), "hello");
    ASSERT_EQ(stack_.top->States().size(), 1u);
}

TEST_F(HopTest, OptionsAndIdleRunBelowInOrderAfterThePendingState) {
    stack_.top->SetState(stack_.top, DataPipe::OPEN, DataPipeError());
    stack_.top->SetOpt(1, 2);
    stack_.top->ConnectionIdle();
    stack_.top->SetOpt(3, -4);
    EXPECT_EQ(lower_thread_.size(), 1u);
    EXPECT_TRUE(stack_.bottom->events.empty());
    lower_thread_.RunAll();
    EXPECT_EQ(stack_.bottom->events,
              (std::vector<std::string>{"state 1 0", "opt 1=2", "idle", "opt 3=-4"}));
    EXPECT_EQ(stack_.lower->state(), DataPipe::OPEN);
    EXPECT_EQ(stack_.bottom->state(), DataPipe::OPEN);
}

TEST_F(HopTest, TheRestOfAPartlyTakenSpanIsWrittenFirstOnTheNextDrain) {
    stack_.bottom->accept_limit = 3;
    ASSERT_TRUE(stack_.top->WriteText("abcdefgh"));
    ASSERT_TRUE(stack_.top->WriteText("ijkl"));
    for (int i = 0; i < 2; ++i) lower_thread_.RunOne();
    EXPECT_EQ(stack_.bottom->Written(), "abcdef");
    stack_.bottom->accept_limit = ~uint64_t{0};
    lower_thread_.RunAll();
    EXPECT_EQ(stack_.bottom->Written(), "abcdefghijkl");
    EXPECT_EQ(stack_.lower->queued_bytes(), 0u);
}

TEST_F(HopTest, APeerThatNeverReadsCannotGrowTheDownQueueWithoutBound) {
    stack_.bottom->accept_limit = 0;
    const std::string mebibyte(1 << 20, 'y');
    int taken = 0;
    while (taken < 100 && stack_.top->WriteText(mebibyte)) ++taken;
    EXPECT_EQ(taken * uint64_t{1 << 20}, DataPipeFromDifferentThread::kMaxQueuedBytes);
    EXPECT_LE(stack_.lower->queued_bytes(), DataPipeFromDifferentThread::kMaxQueuedBytes);
    for (int i = 0; i < 5; ++i) lower_thread_.RunOne();
    EXPECT_EQ(stack_.top->writable.load(), 0);
    // The peer reads again: the queue drains and the writer hears of it.
    stack_.bottom->accept_limit = ~uint64_t{0};
    lower_thread_.RunAll();
    upper_thread_.RunAll();
    EXPECT_EQ(stack_.bottom->Written().size(), taken * size_t{1 << 20});
    EXPECT_EQ(stack_.top->writable.load(), 1);
    EXPECT_TRUE(stack_.top->WriteText("more"));
}

// A bottom that refuses until its writer lifts the bound, as a socket with
// bounded writes does, and notes how much it had taken when the close came.
class LiftedBoundBottom : public pipetest::RecordingBottom {
public:
    void SetOpt(int32_t option, int64_t value) override {
        RecordingBottom::SetOpt(option, value);
        if (option == kPipeOptBoundedWrites && value == kBoundedWritesLifted)
            accept_limit = ~uint64_t{0};
    }
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
        if (state == CLOSED && taken_at_close < 0)
            taken_at_close = static_cast<int64_t>(Written().size());
        RecordingBottom::SetState(caller, state, error);
    }
    int64_t taken_at_close = -1;
};

// A writer that closes lifts the bound first: what waits in the hop, and what
// the writer hands on after lifting it, reaches the layer below before the
// close does, as a socket's queue goes out before its close.
TEST(HopCloseTest, AClosingWritersQueuedBytesGoDownBeforeTheClose) {
    TaskQueue upper_thread;
    TaskQueue lower_thread;
    auto* top = new pipetest::RecordingTop();
    auto* upper = new DataPipeMessageThread(upper_thread.MakeConfig());
    auto* lower = new pipetest::QueueLowerHalf(&lower_thread);
    auto* bottom = new LiftedBoundBottom();
    lower->SetLower(bottom);
    upper->SetLower(lower);
    top->SetLower(upper);
    top->SetState(top, DataPipe::OPEN, DataPipeError());
    top->SetOpt(kPipeOptBoundedWrites, kBoundedWritesFullHop);
    bottom->accept_limit = 0;
    lower_thread.RunAll();

    const std::string mebibyte(1 << 20, 'c');
    uint64_t taken = 0;
    while (taken < (64u << 20) && top->WriteText(mebibyte)) taken += mebibyte.size();
    EXPECT_EQ(taken, DataPipeFromDifferentThread::kMaxQueuedBytes);
    for (int i = 0; i < 5; ++i) lower_thread.RunOne();
    EXPECT_TRUE(bottom->Written().empty());

    top->SetOpt(kPipeOptBoundedWrites, kBoundedWritesLifted);
    EXPECT_TRUE(top->WriteText("the last words"));
    top->SetState(top, DataPipe::CLOSED, DataPipeError());
    lower_thread.RunAll();
    const uint64_t all = taken + std::string("the last words").size();
    EXPECT_EQ(bottom->taken_at_close, static_cast<int64_t>(all));
    EXPECT_EQ(bottom->Written().size(), all);
    EXPECT_EQ(lower->queued_bytes(), 0u);

    upper_thread.Stop();
    lower_thread.Stop();
    pipetest::StopAndDelete(top);
}

// A layer above may still write while the stack stops: a task of its thread
// posted before the stop runs after the lower half emptied its queue. What it
// writes then is refused, and the lower half is deleted holding nothing.
TEST(HopStopTest, WritesFromAboveWhileTheStackStopsAreRefusedAndLeaveNothingQueued) {
    TaskQueue upper_thread;
    TaskQueue lower_thread;
    HopStack stack(&upper_thread, &lower_thread);
    // The peer reads nothing: whatever is taken waits in the queue.
    stack.bottom->accept_limit = 0;
    ASSERT_TRUE(stack.top->WriteText("before the stop"));
    EXPECT_GT(stack.lower->queued_bytes(), 0u);
    stack.top->SetState(stack.top, DataPipe::CLOSED, DataPipeError());
    int refused = 0;
    pipetest::StopAndDelete(stack.top, [&] {
        // Each time the stop waits for a far thread, the layer above writes.
        if (!stack.top->WriteText("while stopping")) ++refused;
        lower_thread.RunAll();
        upper_thread.RunAll();
    });
    // The first write came before the lower thread began the stop.
    EXPECT_GE(refused, 1);
}

}  // namespace
