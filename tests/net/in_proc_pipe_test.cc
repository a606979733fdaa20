/*
 * Checks in-process pipes, which connect two ends in one process that were made with the same
 * address. Most tests drive the message thread by hand: Connect builds an end, Run makes one pass,
 * and only then are ends paired and written data delivered. The pool tracks the ends by address,
 * and teardown requires that none are left. The last test puts each end under a thread hop with a
 * running message thread, so it polls for results instead of calling Run.
 */
#include "sync/net/in_proc_pipe.h"

#include <gtest/gtest.h>

#include <future>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/net/connection_pool.h"
#include "sync/settings/sync_error.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/gates.h"

namespace {

using pipetest::RecordingTop;

// A core of its own: a message thread the test runs pass by pass, and a pool.
class InProcPipeTest : public testing::Test {
protected:
    InProcPipeTest() {
        ZuveZoruzedOruruv::Hooks hooks;
        // The clock stands still at 1000, so no test here depends on time passing on the message
        // thread.
        hooks.clock = [] { return int64_t{1000}; };
        context_->message_thread = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
        context_->connection_pool = std::make_shared<ConnectionPool>();
    }
    // The order matters: each connection is closed, then the references are dropped, and then
    // passes are run until the pool reports the pipes released. The message thread has no thread
    // of its own here, so without RunPass in the loop its posted work would not be done.
    ~InProcPipeTest() override {
        for (auto& connection : connections_) {
            connection->SetState(connection.get(), DataPipe::CLOSED, DataPipeError());
        }
        connections_.clear();
        EXPECT_TRUE(gates::WaitUntil([&] {
            context_->message_thread->RunPass();
            return context_->connection_pool->CheckReleased();
        }));
        EXPECT_EQ(context_->connection_pool->in_proc_pipes().address_count(), 0u);
        context_->connection_pool->StopCleanupThread();
    }

    // An in-process pipe under a recording top, held through the pool.
    RecordingTop* Connect(const SockAddr& address) {
        // The returned pointer does not own the top; the reference in connections_ keeps it alive,
        // so a test must not use it after dropping that connection.
        auto* top = new RecordingTop();
        top->SetLower(new InProcPipe(context_, address, false));
        connections_.push_back(context_->connection_pool->MakeConnectionInt<DataPipe>(top));
        return top;
    }
    void Run() { context_->message_thread->RunPass(); }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::vector<std::shared_ptr<DataPipe>> connections_;
    const SockAddr address_ = SockAddr::FromIPv4(0x7F000001, 7);
};

TEST_F(InProcPipeTest, TwoEndsOpenTogetherAsOutgoingAndIncoming) {
    RecordingTop* first = Connect(address_);
    RecordingTop* second = Connect(address_);
    // Making the second end does not open the pair by itself; that takes a pass of the message
    // thread.
    EXPECT_EQ(first->state(), DataPipe::INITIAL);
    Run();
    EXPECT_EQ(first->state(), DataPipe::OPEN);
    EXPECT_EQ(second->state(), DataPipe::OPEN);
    // The end made first counts as the outgoing one and the second as incoming, although both were
    // built with the same call.
    EXPECT_TRUE(first->IsOutgoing());
    EXPECT_FALSE(second->IsOutgoing());
    EXPECT_EQ(first->GetTransport(), TRANSPORT_INPROC);
    EXPECT_EQ(first->GetDstAddr(), address_);
}

TEST_F(InProcPipeTest, WrittenSpansArriveInOrderFromTheOtherEnd) {
    RecordingTop* first = Connect(address_);
    RecordingTop* second = Connect(address_);
    // Written before the pairing ran: delivered after it.
    EXPECT_TRUE(first->WriteText("one,"));
    Run();
    EXPECT_TRUE(first->WriteText("two,"));
    EXPECT_TRUE(second->WriteText("back"));
    EXPECT_TRUE(first->WriteText("three"));
    Run();
    EXPECT_EQ(second->Data(), "one,two,three");
    EXPECT_EQ(first->Data(), "back");
    // Three writes arrive as three separate spans and are not merged, with the receiver's own
    // lower pipe as the source.
    ASSERT_EQ(second->sources.size(), 3u);
    EXPECT_EQ(second->sources[0], second->lower());
}

TEST_F(InProcPipeTest, ALoneEndStaysInitialAndItsWriteFails) {
    RecordingTop* lone = Connect(address_);
    Run();
    EXPECT_EQ(lone->state(), DataPipe::INITIAL);
    ArenaSpan span = ArenaSpan::CopyOf("x", 1);
    // The write returns true even though it fails. The failure shows up as a FAILED state, and the
    // span keeps its one byte because nobody took it.
    EXPECT_TRUE(lone->lower()->Write(lone, span));
    EXPECT_EQ(span.size(), 1u);  // left to the writer
    auto states = lone->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, DataPipe::FAILED);
    EXPECT_EQ(states[0].code, SE_NET_STREAM_ERROR);
    EXPECT_EQ(states[0].message, "destination pipe not found");
}

TEST_F(InProcPipeTest, OnceTheOtherEndHasClosedAndLeftAWriteFails) {
    Connect(address_);
    RecordingTop* second = Connect(address_);
    Run();
    // Moved out of the list so that the fixture's destructor does not close this end again. The
    // emptied slot must be erased as well, since the destructor calls through each entry.
    std::shared_ptr<DataPipe> leaving = std::move(connections_.front());
    connections_.erase(connections_.begin());
    leaving->SetState(leaving.get(), DataPipe::CLOSED, DataPipeError());
    leaving.reset();
    // Closing alone is not enough: the departed end has to be gone from the address list, leaving
    // one, before the write can show that there is no destination.
    ASSERT_TRUE(gates::WaitUntil([&] {
        Run();
        return context_->connection_pool->GetBacklog() == 0 &&
               context_->connection_pool->in_proc_pipes().Find(address_)->size() == 1;
    }));
    // As with the lone end, the call reports true and the error is found in the state.
    EXPECT_TRUE(second->WriteText("anyone?"));
    EXPECT_EQ(second->state(), DataPipe::FAILED);
    EXPECT_EQ(second->error().code, SE_NET_STREAM_ERROR);
}

TEST_F(InProcPipeTest, AThirdEndStaysInitialAndWritesToTheFirstLiveEnd) {
    RecordingTop* first = Connect(address_);
    RecordingTop* second = Connect(address_);
    Run();
    // The first two ends are already paired, so there is nobody left to open this one with.
    RecordingTop* third = Connect(address_);
    Run();
    EXPECT_EQ(third->state(), DataPipe::INITIAL);
    EXPECT_TRUE(third->WriteText("hi"));
    Run();
    // The text reaches the first end and not the second, so being paired does not shut out writes
    // from another end at that address.
    EXPECT_EQ(first->Data(), "hi");
    EXPECT_EQ(second->Data(), "");
}

// Each end under a thread hop whose lower thread is a running message thread:
// the pipes stop there, at once, when the pool stops the stacks.
TEST(InProcPipeHopTest, EndsUnderAThreadHopTalkAndStopOnTheMessageThread) {
    auto context = std::make_shared<RunContext>();
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = [] { return int64_t{1000}; };
    context->message_thread = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
    context->connection_pool = std::make_shared<ConnectionPool>();
    ThreadHandle handle;
    // From here on the message thread runs by itself, so pipe state may change at any time and the
    // checks below have to wait for it.
    context->message_thread->Start(&handle);
    pipetest::TaskQueue threads[2];
    RecordingTop* tops[2];
    std::shared_ptr<DataPipe> connections[2];
    const SockAddr address = SockAddr::FromIPv4(0x7F000001, 9);
    for (int i = 0; i < 2; ++i) {
        threads[i].StartThread();
        tops[i] = new RecordingTop();
        auto* upper = new DataPipeMessageThread(threads[i].MakeConfig());
        auto* lower = new pipetest::MessageThreadLowerHalf(context->message_thread);
        std::promise<void> built;
        context->message_thread->Post([&] {
            // The stack is put together from the bottom up on the message thread: the pipe, the
            // lower half, the hop, and then the recording top. Waiting for the promise keeps the
            // captured locals alive and makes sure the stack is complete before the pool takes it.
            lower->SetLower(new InProcPipe(context, address, false));
            upper->SetLower(lower);
            tops[i]->SetLower(upper);
            built.set_value();
        });
        built.get_future().wait();
        connections[i] = context->connection_pool->MakeConnectionInt<DataPipe>(tops[i]);
    }
    ASSERT_TRUE(gates::WaitUntil([&] { return tops[1]->state() == DataPipe::OPEN; }));
    // Each top is written to from its own thread, the upper side of its hop, and not from the test
    // thread.
    threads[0].Post([&] { tops[0]->WriteText("ping"); });
    ASSERT_TRUE(gates::WaitUntil([&] { return tops[1]->Data() == "ping"; }));
    threads[1].Post([&] { tops[1]->WriteText("pong"); });
    ASSERT_TRUE(gates::WaitUntil([&] { return tops[0]->Data() == "pong"; }));
    for (int i = 0; i < 2; ++i) {
        std::promise<void> closed;
        threads[i].Post([&] {
            connections[i]->SetState(connections[i].get(), DataPipe::CLOSED, DataPipeError());
            // The reference is dropped on the same thread that closed the connection, and the test
            // waits for both before it looks at the pool.
            connections[i].reset();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    EXPECT_TRUE(gates::WaitUntil([&] { return context->connection_pool->CheckReleased(); }));
    EXPECT_EQ(context->connection_pool->in_proc_pipes().address_count(), 0u);
    context->connection_pool->StopCleanupThread();
    // Stopped only after the pool reports the stacks released, because the lower halves do their
    // work on this thread; the upper threads are joined last.
    context->message_thread->Stop(&handle);
    for (auto& thread : threads) thread.JoinThread();
}

}  // namespace
