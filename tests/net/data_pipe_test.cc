/*
 * Drives chains of linked DataPipe layers and checks how states, errors, queries and timers travel
 * between neighbours. Recording layers at the top and bottom log what reaches them; a test acts on
 * one layer, then reads the logs and the states of the others. Calls take effect before they
 * return, so no case waits. The heap-built stacks share one ending: Close() on the top deletes the
 * layers below it, and the test then deletes the top itself.
 */
#include "sync/net/data_pipe.h"

#include <gtest/gtest.h>

#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/util/thread_timer.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/soft_assert.h"

namespace {

using pipetest::RecordingBottom;
using pipetest::RecordingTop;

// top / middle / bottom, linked bottom-up, all on the test thread.
struct ThreeLayers {
    ThreeLayers() {
        middle->SetLower(bottom);
        top->SetLower(middle);
    }
    // Only the two recording layers report here, since the plain DataPipe between them is given no
    // counter: a stack that is wholly gone reads 2, not 3. It stands before the pointers so that
    // it is initialised when their constructors get its address.
    std::atomic<int> deleted{0};
    RecordingTop* top = new RecordingTop(&deleted);
    DataPipe* middle = new DataPipe();
    RecordingBottom* bottom = new RecordingBottom(&deleted);
};

TEST(DataPipeTest, OpenRequestedOfAFailedLayerChangesNothingAndStaysThere) {
    ThreeLayers stack;
    stack.middle->RaiseError(DataPipeError(SE_NET_TCP_ERROR, "Middle", "broken"));
    EXPECT_EQ(stack.middle->state(), DataPipe::FAILED);
    EXPECT_EQ(stack.bottom->state(), DataPipe::FAILED);
    EXPECT_EQ(stack.top->state(), DataPipe::FAILED);
    stack.bottom->events.clear();
    // FAILED is not left by a request to open: the middle neither changes state nor hands the
    // request down, and the first error code stays readable.
    stack.middle->SetState(stack.top, DataPipe::OPEN, DataPipeError());
    EXPECT_EQ(stack.middle->state(), DataPipe::FAILED);
    EXPECT_TRUE(stack.bottom->events.empty());
    EXPECT_EQ(stack.middle->error().code, SE_NET_TCP_ERROR);
    // A later close replaces the error; a second failure would not.
    stack.top->SetState(stack.top, DataPipe::CLOSED, DataPipeError(SE_SHUTTING_DOWN));
    EXPECT_EQ(stack.bottom->state(), DataPipe::CLOSED);
    EXPECT_EQ(stack.bottom->error().code, SE_SHUTTING_DOWN);
    stack.top->Close();
    delete stack.top;
}

TEST(DataPipeTest, ErrorRaisedOnAClosedLayerStillGoesDownAndIsIgnoredThere) {
    ThreeLayers stack;
    stack.top->SetState(stack.top, DataPipe::CLOSED, DataPipeError());
    stack.bottom->events.clear();
    stack.middle->RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "Middle", "late"));
    // The log keeps the call itself as state number and error code, here FAILED (2) with the code
    // just raised, while state() and error() below show that the closed layer took nothing from
    // it.
    EXPECT_EQ(stack.bottom->events, std::vector<std::string>{"state 2 32777"});
    EXPECT_EQ(stack.bottom->state(), DataPipe::CLOSED);
    EXPECT_EQ(stack.bottom->error().code, 0);
    EXPECT_TRUE(stack.top->States().empty());
    stack.top->Close();
    delete stack.top;
}

TEST(DataPipeTest, ClosingTheTopDeletesTheLayersBelowAndTellsNobodyAbove) {
    ThreeLayers stack;
    stack.bottom->Report(DataPipe::OPEN);
    ASSERT_EQ(stack.top->States().size(), 1u);
    stack.top->Close();
    EXPECT_EQ(stack.deleted.load(), 1);  // the bottom; the top is still here
    EXPECT_EQ(stack.top->state(), DataPipe::CLOSED);
    EXPECT_EQ(stack.top->error().code, 0);
    EXPECT_EQ(stack.top->lower(), nullptr);
    EXPECT_EQ(stack.top->States().size(), 1u);
    delete stack.top;
}

TEST(DataPipeTest, LinkingAboveAClosedSocketClosesTheLayerWithTheSocketsError) {
    std::atomic<int> deleted{0};
    auto* bottom = new RecordingBottom(&deleted);
    bottom->Report(DataPipe::CLOSED, DataPipeError(SE_NET_TCP_ERROR, "TcpSocket", "refused"));
    auto* top = new RecordingTop(&deleted);
    auto* middle = new DataPipe();
    // The top is joined first so that it hears both changes of the middle: the OPEN announced
    // next, and the close that SetLower brings about when it finds the socket already CLOSED.
    top->SetLower(middle);
    middle->DataPipeOnState(middle, DataPipe::OPEN, DataPipeError());
    middle->SetLower(bottom);
    EXPECT_EQ(middle->state(), DataPipe::CLOSED);
    EXPECT_EQ(middle->error().code, SE_NET_TCP_ERROR);
    auto states = top->States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].state, DataPipe::CLOSED);
    EXPECT_EQ(states[1].message, "refused");
    top->Close();
    delete top;
    EXPECT_EQ(deleted.load(), 2);
}

TEST(DataPipeTest, QueriesFindTheLayerThatKnows) {
    auto* top = new DataPipe();
    auto* middle = new DataPipe();
    top->SetLower(middle);
    // Nobody knows anything.
    EXPECT_TRUE(IsUnspecifiedAddress(top->GetDstAddr()));
    EXPECT_EQ(top->GetTransport(), TRANSPORT_UNKNOWN);
    EXPECT_STREQ(top->GetTransportStr(), "UNKNOWN");
    EXPECT_TRUE(top->IsOutgoing());
    EXPECT_EQ(top->GetEncryptionProtocolStr(), nullptr);
    EXPECT_EQ(top->GetUpSpeed(), DataPipeInfo::kUnsetSpeed);
    // DetachLower hands the layer back to the caller, who must close and delete it; closing the
    // top later no longer reaches it.
    DataPipe* gone = top->DetachLower();
    gone->Close();
    delete gone;

    auto* bottom = new RecordingBottom(nullptr, /*accepted=*/true);
    auto* second = new DataPipe();
    second->SetLower(bottom);
    top->SetLower(second);
    EXPECT_EQ(top->GetDstAddr(), SockAddr::FromIPv4(0x0A000001, 4000));
    EXPECT_FALSE(top->IsOutgoing());
    EXPECT_EQ(top->GetTransport(), TRANSPORT_TCP);
    EXPECT_STREQ(top->GetTransportStr(), "TCP");
    const SockAddr local = SockAddr::FromIPv4(0xC0A80001, 5000);
    bottom->SetEndpoints(local, SockAddr::FromIPv4(0x01020304, 1));
    // Endpoints already known are not replaced. The local address keeps port 5000 although this
    // call brings one with port 2, and the destination stays the bottom's own with port 4000
    // although the call before brought one with port 1.
    bottom->SetEndpoints(SockAddr::FromIPv4(0x05060708, 2), SockAddr());
    EXPECT_EQ(top->GetLocalAddr(), local);
    EXPECT_EQ(top->GetDstAddr(), SockAddr::FromIPv4(0x0A000001, 4000));
    bottom->SetStats(100, 200, 300);
    EXPECT_EQ(top->GetUpSpeed(), 100u);
    EXPECT_EQ(top->GetDownSpeed(), 200u);
    EXPECT_EQ(top->GetSendBufSize(), 300u);
    top->Close();
    delete top;
}

TEST(DataPipeTest, ErrorTextNamesCodeSourceAndMessage) {
    EXPECT_EQ(
        DataPipeError(SE_NET_STREAM_ERROR, "InProcPipe", "destination pipe not found").ToString(),
        "SE_NET_STREAM_ERROR InProcPipe error: destination pipe not found");
    // Runs one value past TRANSPORT_UNKNOWN to show that an unlisted number also reads UNKNOWN.
    // The value doubles as the index into kNames: RELAY is 0, UNKNOWN is 6, and the extra step
    // uses entry 7.
    for (int t = TRANSPORT_RELAY; t <= TRANSPORT_UNKNOWN + 1; ++t) {
        static const char* const kNames[] = {"RELAY", "TCP",    "uTP",     "uTP2",
                                             "uTP3",  "INPROC", "UNKNOWN", "UNKNOWN"};
        EXPECT_STREQ(TransportName(static_cast<TRANSPORT>(t)), kNames[t]);
    }
}

// A layer that fails with a code and no words of its own still says what went
// wrong: the code's own text, or its name where the code has no text.
TEST(DataPipeTest, AnErrorWithoutAMessageTakesItsCodesText) {
    const struct {
        int32_t code;
        const char* message;
        const char* text;
    } cases[] = {
        {SE_CONNECTION_THROTTLING, "",
         "SE_CONNECTION_THROTTLING Layer error: Connection disabled temporarily, too many recent "
         "disconnects"},
        {SE_TOO_MANY_OPEN_FILES, "", "SE_TOO_MANY_OPEN_FILES Layer error: Too many open files"},
        {SE_ENC_SRP_ERROR, "", "SE_ENC_SRP_ERROR Layer error: SE_ENC_SRP_ERROR"},
        {SE_NET_TCP_ERROR, "reset(104)", "SE_NET_TCP_ERROR Layer error: reset(104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DataPipeError error(c.code, "Layer", c.message);
        EXPECT_EQ(error.ToString(), c.text);
        // A layer that adopts it passes the text on under its own name.
        DataPipeError adopted(0);
        adopted.source = "Upper";
        adopted.AdoptFrom(error);
        EXPECT_EQ(adopted.message, error.message);
        EXPECT_FALSE(adopted.message.empty());
    }
}

// Counts timeouts instead of acting on them, so a test can tell which pipe a timer fired on and
// how often.
class CountingTimerPipe : public DataPipe {
public:
    using DataPipe::DataPipe;
    void OnTimeout() override { ++timeouts; }
    int timeouts = 0;
};

TEST(DataPipeTest, TimerFiresOnceThroughTheTimerListAndGoesWithAFailure) {
    ThreadTimerList timers(0);
    auto config = std::make_shared<DataPipeThreadConfig>();
    config->AddTimer = [&](std::shared_ptr<ThreadTimer> timer) { timers.Add(std::move(timer)); };
    CountingTimerPipe pipe(config);
    pipe.SetTimer(std::make_shared<DataPipeMsgThreadTimer>(config));
    pipe.SetTimeout(0);  // never armed: harmless
    pipe.SetTimeout(1);
    // A moment far ahead of the one the timer was set for makes it due at once without sleeping;
    // running the list again one tick later must find nothing left to fire.
    timers.RunDueAt(~uint64_t{0} / 2);
    EXPECT_EQ(pipe.timeouts, 1);
    timers.RunDueAt(~uint64_t{0} / 2 + 1);
    EXPECT_EQ(pipe.timeouts, 1);
    pipe.FireTimer();
    EXPECT_EQ(pipe.timeouts, 2);

    // A failure drops the timer, after which SetTimeout and FireTimer do nothing: the count stays
    // at 2.
    pipe.RaiseError(DataPipeError(SE_NET_TCP_ERROR));
    EXPECT_FALSE(pipe.HasTimer());
    pipe.SetTimeout(1);
    pipe.FireTimer();
    EXPECT_EQ(pipe.timeouts, 2);
}

TEST(DataPipeTest, TakingOverAPipeKeepsItsErrorTimerAndConfigurationAndClosesIt) {
    auto config = std::make_shared<DataPipeThreadConfig>();
    CountingTimerPipe source(config);
    source.SetTimer(std::make_shared<DataPipeMsgThreadTimer>(config));
    source.RaiseError(DataPipeError(SE_NET_TCP_ERROR, "Source", "gone"));
    // The failure dropped the first timer, so a second is set for the takeover to carry over.
    source.SetTimer(std::make_shared<DataPipeMsgThreadTimer>(config));
    // The new owner gets the error and the timer but begins in INITIAL, while the source ends
    // CLOSED.
    CountingTimerPipe taker(&source);
    EXPECT_EQ(source.state(), DataPipe::CLOSED);
    EXPECT_EQ(taker.state(), DataPipe::INITIAL);
    EXPECT_EQ(taker.error().code, SE_NET_TCP_ERROR);
    EXPECT_EQ(taker.error().message, "gone");
    taker.FireTimer();  // the shared timer now fires on the new owner
    EXPECT_EQ(taker.timeouts, 1);
    EXPECT_EQ(source.timeouts, 0);

    const SockAddr relay = SockAddr::FromIPv4(0x01020304, 3000);
    // Given an address and a transport, the takeover starts afresh: these arguments answer the
    // queries, and neither the error nor the timer comes along.
    DataPipe moved(&taker, relay, TRANSPORT_RELAY, /*accepted=*/true);
    EXPECT_EQ(taker.state(), DataPipe::CLOSED);
    EXPECT_EQ(moved.GetDstAddr(), relay);
    EXPECT_EQ(moved.GetTransport(), TRANSPORT_RELAY);
    EXPECT_FALSE(moved.IsOutgoing());
    EXPECT_EQ(moved.error().code, 0);
    EXPECT_FALSE(moved.HasTimer());
}

TEST(DataPipeTest, StoppingAnOpenTopWithoutUpperLayerIsRefusedAndClosesTheStack) {
    ThreeLayers stack;
    stack.bottom->Report(DataPipe::OPEN);
    DataPipe::CleanupList cleanups;
    DataPipe::Stack steps;
    {
        ExpectSoftAssert expect("data_pipe.cc");
        // A top that is still OPEN cannot be stopped; the refusal closes the stack instead, so a
        // caller has to close first and stop afterwards.
        stack.top->StopStackWorkers(cleanups, steps);
    }
    EXPECT_EQ(stack.top->state(), DataPipe::CLOSED);
    EXPECT_EQ(stack.bottom->state(), DataPipe::CLOSED);
    stack.top->Close();
    delete stack.top;
    EXPECT_EQ(stack.deleted.load(), 2);
}

}  // namespace
