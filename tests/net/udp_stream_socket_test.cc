/*
 * Drives a UDPStreamSocket from both ends without a real network: a fake engine connection sits
 * below it and a recording pipe above. Bytes from the engine enter through OnEngineData, wait in
 * the stream's buffer, and go up when Deliver runs, as far as the rate quota and the reader's
 * backlog let them. Writes travel down to the connection, which may take just a part and is then
 * asked again at the next writable. The tests also cover engine errors, accepting and refusing
 * connections, the buffer bounds and tearing a stream down while its delivery is pending. Stacks
 * are closed before they are deleted, and before the manager they use goes.
 */
#include "sync/net/udp_stream_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/logging/in_mem_log.h"
#include "sync/net/socket_rate.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/settings/sync_error.h"
#include "tests/fs/log_lines.h"
#include "tests/net/fake_utp_engines.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/gates.h"

namespace {

using pipetest::RecordingTop;

// An engine connection that takes what the test allows.
class FakeWrapper : public UDPSocketBase {
public:
    // The manager may stay null; a test passes one when the stream has to reach the shared trace
    // or the events loop through its connection.
    explicit FakeWrapper(UDPSocketManager* manager = nullptr) : manager_(manager) {}
    UDPSocketManager* GetManager() override { return manager_; }
    SockAddr GetPeerAddr() override { return SockAddr::Parse("203.0.113.5:4000"); }
    SockAddr GetLocalAddr() override { return SockAddr::Parse("192.0.2.1:3000"); }
    // Takes at most `accept` bytes per call and reports how many, so a test can force a partial
    // write: with `accept` at 60, a 100-byte write returns 60. The cap is not used up, so the next
    // call may take 60 more.
    size_t Write(const uint8_t* data, size_t length) override {
        const size_t taken = std::min(length, accept);
        written.append(reinterpret_cast<const char*>(data), taken);
        return taken;
    }
    int Connect(UDPSocketManager*, const SockAddr&) override { return 0; }
    TRANSPORT GetTransport() override { return TRANSPORT_UTP3; }
    void ReadDrained() override {}
    // Records the calls rather than the current state, so a repeated hold shows up as a second
    // entry.
    void HoldReceive(bool hold) override { holds.push_back(hold); }
    void GetStats(uint64_t* sent, uint64_t* received) override {
        *sent = written.size();
        *received = 0;
    }
    std::string GetName() override { return "fake"; }
    void WantWritable() override { ++want_writable; }

    // The largest size_t, so by default std::min picks the length and a write is taken whole.
    size_t accept = ~size_t{0};
    std::string written;
    int want_writable = 0;
    std::vector<bool> holds;

private:
    UDPSocketManager* manager_;
};

// Cycles through 23 characters, so 'a' runs to 'w' and 'A' to 'W'. As 23 divides none of the sizes
// used here, a lost or repeated span shifts the text: 3000 % 23 is 10, so the second half starts
// with 'k', not 'a'.
std::string Pattern(size_t length, char first) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
}

// A stream adopted over a fake connection, under a recording top.
struct Accepted {
    explicit Accepted(BandwidthChannel* channel = nullptr, UDPSocketManager* manager = nullptr)
        : top(new RecordingTop()),
          stream(new UDPStreamSocket(SockAddr::Parse("203.0.113.5:4000"), TRANSPORT_UTP3, channel,
                                     false, true)) {
        auto fake = std::make_unique<FakeWrapper>(manager);
        // Borrowed before the move below hands the connection to the stream; it must not be used
        // once the stack is gone.
        wrapper = fake.get();
        stream->Accept(std::move(fake));
        top->SetLower(stream);
    }
    ~Accepted() {
        // Close comes before the delete so that the stack is taken down first. The stream gets no
        // delete of its own, because it goes with the stack.
        top->Close();
        delete top;
    }
    RecordingTop* top;
    UDPStreamSocket* stream;
    FakeWrapper* wrapper;
};

// Hands `data` to the stream as the engine would, `piece` bytes at a time.
void ReceiveInPieces(UDPStreamSocket* stream, const std::string& data, size_t piece) {
    // `piece` must not be zero, or the loop would never advance. The last call carries what
    // remains, and empty data makes no call.
    for (size_t at = 0; at < data.size(); at += piece) {
        stream->OnEngineData(reinterpret_cast<const uint8_t*>(data.data()) + at,
                             std::min(piece, data.size() - at));
    }
}

TEST(UdpStreamSocketTest, ADeliveryWithinTheDownloadAllowanceSplitsTheLastSpan) {
    NetStats counted;
    BandwidthChannel channel(&counted);
    Accepted accepted(&channel);
    EXPECT_EQ(accepted.top->state(), DataPipe::OPEN);
    SocketStats* rate = accepted.stream->rate().Get();
    ASSERT_NE(rate, nullptr);
    rate->download.quota.store(3000);

    const std::string sent = Pattern(6000, 'a');
    // The three appends join into one span of 6000 bytes, so the allowance of 3000 has to cut it
    // in the middle and leave the rest buffered.
    ReceiveInPieces(accepted.stream, sent, 2000);
    EXPECT_EQ(accepted.stream->Deliver(), 3000u);
    EXPECT_EQ(accepted.top->Data(), sent.substr(0, 3000));
    EXPECT_EQ(accepted.stream->buffered_bytes(), 3000u);

    // An allowance used up delivers nothing; the next one goes on in order.
    rate->download.pending.store(3000);
    EXPECT_EQ(accepted.stream->Deliver(), 0u);
    // Pending is still 3000 here; an unlimited quota lets the remaining bytes through regardless.
    rate->download.quota.store(SocketRate::kUnlimited);
    EXPECT_EQ(accepted.stream->Deliver(), 3000u);
    EXPECT_EQ(accepted.top->Data(), sent);
    EXPECT_EQ(accepted.stream->bytes_delivered(), 6000u);
}

// While the core's trace is on, a delivery records every span it walks with
// the part of it that goes up; while it is off, nothing. (Adjacent appends
// share one span.)
TEST(UdpStreamSocketTest, ADeliveryRecordsItsSpansWhileTheTraceIsOn) {
    RunContext context;
    auto shared = std::make_shared<UdpShared>();
    shared->trace = std::make_shared<InMemLog>();
    std::vector<std::string> lines;
    shared->trace->SetSink([&](const std::string& line) { lines.push_back(line); });
    // The trace has to be in the shared state given to the manager, since the stream gets no trace
    // of its own and finds it through its connection's manager.
    UDPSocketManager manager(context.settings, std::make_shared<net_test::FakeUtpEngines>(),
                             shared);
    NetStats counted;
    BandwidthChannel channel(&counted);
    // Declared after the manager so that it is destroyed first, while the connection's manager
    // pointer is still valid.
    Accepted accepted(&channel, &manager);
    SocketStats* rate = accepted.stream->rate().Get();
    ASSERT_NE(rate, nullptr);
    const std::string sent = Pattern(6000, 'a');
    ReceiveInPieces(accepted.stream, sent, 2000);
    rate->download.quota.store(3000);

    shared->trace->Toggle();
    EXPECT_EQ(accepted.stream->Deliver(), 3000u);
    // The second toggle ends the recording and dumps it. Records are held until then, which is why
    // the span's line comes after the "off" line in the expected output.
    shared->trace->Toggle();
    const std::string stream =
        "\t" + std::to_string(reinterpret_cast<uintptr_t>(accepted.stream)) + "\t";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "UTP3 inmem logging enabled", "UTP3 inmem logging off",
                         "U3:recv\tthis;toDeliver;itemSize" + stream + "3000\t6000\t0",
                         "UTP3 inmem dump complete"}));

    lines.clear();
    // This half goes up with the trace off. The next on and off must yield the three marker lines
    // alone, which also shows that the earlier record is not dumped twice.
    rate->download.quota.store(SocketRate::kUnlimited);
    EXPECT_EQ(accepted.stream->Deliver(), 3000u);
    EXPECT_EQ(accepted.top->Data(), sent);
    shared->trace->Toggle();
    shared->trace->Toggle();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"UTP3 inmem logging enabled", "UTP3 inmem logging off",
                                        "UTP3 inmem dump complete"}));
}

TEST(UdpStreamSocketTest, WithoutALimitEverySpanGoesUpWholeAndInOrder) {
    Accepted accepted;
    for (char c : std::string("abc")) {
        const std::string piece(1000, c);
        accepted.stream->OnEngineData(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        // Delivering after each piece keeps the spans apart; three appends with no delivery
        // between them would merge and count as one.
        accepted.stream->Deliver();
    }
    EXPECT_EQ(accepted.top->Data(),
              std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    EXPECT_EQ(accepted.top->spans, 3);
}

// Option 0 takes a stream out of the rate limits whatever its value; other
// options do not.
TEST(UdpStreamSocketTest, OptionZeroMakesTheStreamExemptWhateverItsValue) {
    NetStats counted;
    BandwidthChannel channel(&counted);
    Accepted accepted(&channel);
    ASSERT_NE(accepted.stream->rate().Get(), nullptr);
    EXPECT_FALSE(accepted.stream->rate().Get()->exempt);
    accepted.stream->SetOpt(1, 1);
    EXPECT_FALSE(accepted.stream->rate().Get()->exempt);
    accepted.stream->SetOpt(0, 0);
    // The rate is fetched anew after SetOpt, so the check does not rely on the stream keeping the
    // same object.
    ASSERT_NE(accepted.stream->rate().Get(), nullptr);
    EXPECT_TRUE(accepted.stream->rate().Get()->exempt);
}

TEST(UdpStreamSocketTest, APartlyTakenWriteGoesFirstAtTheNextWritable) {
    auto* top = new RecordingTop();
    // Nothing drives this hop but the test, so the writes stay queued until OnWritable is called
    // by hand.
    auto* hop = new DataPipeUdpThread(nullptr);
    auto* stream = new UDPStreamSocket(SockAddr::Parse("203.0.113.5:4000"), TRANSPORT_UTP3, nullptr,
                                       false, true);
    auto fake = std::make_unique<FakeWrapper>();
    FakeWrapper* wrapper = fake.get();
    stream->Accept(std::move(fake));
    hop->SetLower(stream);
    top->SetLower(hop);

    wrapper->accept = 60;
    const std::string first = Pattern(100, 'A');
    EXPECT_TRUE(top->WriteText(first));
    EXPECT_TRUE(top->WriteText("second"));
    EXPECT_EQ(wrapper->want_writable, 2);  // the writes asked the engine to say when
    // The cap holds per call, so had the hop gone on to "second" after the short write, its 6
    // bytes would have been taken too. Finding exactly 60 bytes shows that it stopped at the first
    // partial write.
    hop->OnWritable();
    EXPECT_EQ(wrapper->written, first.substr(0, 60));
    wrapper->accept = ~size_t{0};
    // The 40 bytes left of the first text must precede the 6 of the second, 106 bytes in all.
    hop->OnWritable();
    EXPECT_EQ(wrapper->written, first + "second");
    top->SetState(top, DataPipe::CLOSED, DataPipeError());
    pipetest::StopAndDelete(top);
}

TEST(UdpStreamSocketTest, ThirdGenerationErrorsBecomeFailuresWithTheirTexts) {
    struct Case {
        int32_t code;
        std::string message;
    };
    // The first three codes have texts of their own; 104 falls back to the general text of the
    // error. The reported code is the same for all four, so the message alone tells them apart.
    const Case cases[] = {
        {101, "timeout"},
        {102, "connection declined"},
        {103, "connection aborted"},
        {104, SyncErrorToText(SE_NET_UTP3_ERROR)},
    };
    for (const Case& c : cases) {
        auto* top = new RecordingTop();
        auto* stream = new UDPStreamSocket(SockAddr::Parse("203.0.113.5:4000"), TRANSPORT_UTP3,
                                           nullptr, false, true);
        auto engine_socket = std::make_shared<net_test::FakeUtp3Socket>();
        auto wrapper = std::make_unique<UTP3SocketWrapper>(nullptr, engine_socket);
        UTP3SocketWrapper* raw = wrapper.get();
        stream->Accept(std::move(wrapper));
        top->SetLower(stream);
        StartTestLog();
        // The result is dropped on purpose: this call uses up the lines logged so far, so the
        // count below covers just what OnError writes.
        NewLogLines();
        raw->OnError(c.code, "engine text");
        EXPECT_EQ(CountLines(NewLogLines(), "error=engine text code=" + std::to_string(c.code)), 1);
        ASSERT_FALSE(top->States().empty());
        const pipetest::StateReport report = top->States().back();
        EXPECT_EQ(report.state, DataPipe::FAILED) << c.code;
        EXPECT_EQ(report.code, SE_NET_UTP3_ERROR) << c.code;
        EXPECT_EQ(report.message, c.message) << c.code;
        // Failing cuts the wrapper off from its stream. This is read before Close, while the stack
        // that owns the wrapper still exists.
        EXPECT_EQ(raw->GetName(), "<detached>");
        top->Close();
        delete top;
    }
}

// Keeps the stacks it is handed, and closes them when it goes.
class KeepingTriage : public TunnelCheckConnection {
public:
    ~KeepingTriage() override {
        // Runs before the vector's own destructor deletes the pipes, so each stack is closed
        // before it is freed.
        for (auto& top : tops) top->Close();
    }
    // Read at every call, so a test can start refusing after some connections have been let in.
    bool RefuseIncomingConnection(const SockAddr&) override { return refuse; }
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool) override {
        tops.push_back(std::move(top));
    }
    bool refuse = false;
    std::vector<std::unique_ptr<DataPipe>> tops;
};

TEST(UdpStreamSocketTest, ListenersAndAcceptedStreamsAreNamedAndAcceptedStacksOpen) {
    RunContext context;
    pipetest::TaskQueue message;
    auto triage = std::make_shared<KeepingTriage>();
    auto engines = std::make_shared<net_test::FakeUtpEngines>();
    UDPSocketManager manager(context.settings, engines, std::make_shared<UdpShared>());
    // Must come before any accept: this is what routes the stacks built for accepted sockets to
    // the triage.
    manager.SetIncoming(message.MakeConfig(), triage);
    auto utp3 = std::make_shared<net_test::FakeUtp3Context>();
    std::shared_ptr<UTP3SocketWrapper> listener =
        UTP3SocketWrapper::MakeListener(utp3, manager, SockAddr::Parse("127.0.0.1:0"));
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(utp3->listener->name, "L");

    std::vector<std::shared_ptr<net_test::FakeUtp3Socket>> accepted;
    for (int i = 0; i < 3; ++i) {
        auto socket = std::make_shared<net_test::FakeUtp3Socket>();
        // Keeps a reference so that the name and handler given to the socket can be inspected
        // afterwards.
        accepted.push_back(socket);
        listener->OnAccepted(Utp3::SockAddr(), socket);
    }
    EXPECT_EQ(accepted[0]->name, "I0");
    EXPECT_EQ(accepted[1]->name, "I1");
    EXPECT_EQ(accepted[2]->name, "I2");
    ASSERT_EQ(triage->tops.size(), 3u);
    // Walks the accepted stack downwards: the hop lies directly below the top, and the stream
    // below the hop.
    DataPipe* hop = triage->tops[0]->lower();
    ASSERT_NE(dynamic_cast<DataPipeUdpThread*>(hop), nullptr);
    auto* stream = dynamic_cast<UDPStreamSocket*>(hop->lower());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_FALSE(stream->IsOutgoing());
    EXPECT_NE(accepted[0]->handler, nullptr);

    // A triage that refuses: the engine socket is let go, no stack is made.
    triage->refuse = true;
    auto refused = std::make_shared<net_test::FakeUtp3Socket>();
    listener->OnAccepted(Utp3::SockAddr(), refused);
    EXPECT_EQ(triage->tops.size(), 3u);
    EXPECT_TRUE(refused->closed);
    EXPECT_EQ(refused->handler, nullptr);
    // The stacks go before their manager does.
    for (auto& top : triage->tops) top->Close();
    // The triage is declared before the manager and would outlive it, so its destructor would
    // close these stacks too late. Clearing also leaves that destructor nothing to close a second
    // time.
    triage->tops.clear();
}

TEST(UdpStreamSocketTest, AConnectionTheEngineCannotStartFailsTheStack) {
    RunContext context;
    UDPSocketManager manager(context.settings, std::make_shared<NullUtpEngines>(),
                             std::make_shared<UdpShared>());
    for (TRANSPORT transport : {TRANSPORT_UTP, TRANSPORT_UTP2, TRANSPORT_UTP3}) {
        auto* top = new RecordingTop();
        auto* stream = new UDPStreamSocket(SockAddr::Parse("203.0.113.5:4000"), transport, nullptr,
                                           false, false);
        // The top is attached before Connect because the failure is reported during that call, and
        // the state is checked right after it.
        top->SetLower(stream);
        stream->Connect(&manager, SockAddr::Parse("203.0.113.5:4000"), transport);
        EXPECT_EQ(top->state(), DataPipe::FAILED) << transport;
        // Each generation has its own error code, so a failed TRANSPORT_UTP2 connection must not
        // surface as SE_NET_UTP_ERROR.
        const int32_t expected = transport == TRANSPORT_UTP    ? SE_NET_UTP_ERROR
                                 : transport == TRANSPORT_UTP2 ? SE_NET_UTP2_ERROR
                                                               : SE_NET_UTP3_ERROR;
        EXPECT_EQ(top->error().code, expected) << transport;
        top->Close();
        delete top;
    }
}

// The first generation's read buffer question gets what waits in the
// stream; above the bound the stream holds its input back.
TEST(UdpStreamSocketTest, TheReadBufferIsReportedAndBoundedAboveTheHop) {
    RunContext context;
    auto engines = std::make_shared<net_test::FakeUtpEngines>();
    UDPSocketManager manager(context.settings, engines, std::make_shared<UdpShared>());
    net_test::FakeUtpContext* utp = engines->utp.back();
    UtpSocket* engine_socket = utp->CreateSocket();
    // No task of this queue is ever run, so whatever the stream hands up stays counted in the
    // top's undelivered bytes.
    pipetest::TaskQueue never_run;
    auto* top = new DataPipeMessageThread(never_run.MakeConfig());
    auto* stream = new UDPStreamSocket(SockAddr::Parse("203.0.113.5:4000"), TRANSPORT_UTP, nullptr,
                                       false, true);
    stream->Accept(std::make_unique<UTPSocketWrapper>(engine_socket));
    top->SetLower(stream);

    const std::string chunk(1 << 20, 'r');
    UtpCallbackArgs args;
    args.socket = engine_socket;
    args.data = reinterpret_cast<const uint8_t*>(chunk.data());
    args.length = chunk.size();
    utp->Call(UTP_ON_READ, args);  // buffered; delivery waits for the pending call
    EXPECT_EQ(utp->Call(UTP_GET_READ_BUFFER_SIZE, args), chunk.size());

    // Sends chunks of 1 MiB until they amount to the bound, on top of the one already buffered, so
    // the reader's backlog is sure to reach it.
    for (uint64_t moved = 0; moved < UDPStreamSocket::kMaxUpwardBytes; moved += chunk.size()) {
        stream->OnEngineData(args.data, args.length);
        stream->Deliver();
    }
    EXPECT_GE(top->undelivered_bytes(), UDPStreamSocket::kMaxUpwardBytes);
    stream->OnEngineData(args.data, args.length);
    EXPECT_EQ(stream->Deliver(), 0u);
    // The answer adds both waiting places, the stream's own buffer and the backlog above it, so
    // bytes that have moved up still count as unread.
    EXPECT_EQ(utp->Call(UTP_GET_READ_BUFFER_SIZE, args),
              stream->buffered_bytes() + top->undelivered_bytes());
    top->Close();
    delete top;
}

TEST(UdpStreamSocketTest, APeerThatSendsPastTheHeldBackBoundFailsTheConnection) {
    Accepted accepted;  // nothing delivers: the reader has stalled
    const std::string chunk(1 << 20, 'f');
    // The bound is a whole number of chunks, so the loop fills the buffer exactly. The hold count
    // goes to 1 with the chunk that reaches kHoldBytes and stays there, as the hold is not
    // repeated.
    for (uint64_t held = 0; held < UDPStreamSocket::kMaxIncomingBytes; held += chunk.size()) {
        accepted.stream->OnEngineData(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        // The engine is held once, at the hold bound; only a peer that
        // sends regardless gets further.
        EXPECT_EQ(accepted.wrapper->holds.size(),
                  held + chunk.size() >= UDPStreamSocket::kHoldBytes ? 1u : 0u);
    }
    // A buffer filled exactly to the bound is still allowed; it is the next chunk that fails the
    // connection.
    EXPECT_EQ(accepted.stream->state(), DataPipe::OPEN);
    accepted.stream->OnEngineData(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(accepted.stream->state(), DataPipe::FAILED);
    // The chunk that did not fit is dropped whole, not stored in part.
    EXPECT_EQ(accepted.stream->buffered_bytes(), UDPStreamSocket::kMaxIncomingBytes);
    EXPECT_EQ(accepted.top->States().back().message, "receive buffer overflow");
}

// Runs the function on the manager's events loop and waits for it.
void OnLoop(UDPSocketManager& manager, std::function<void()> function) {
    std::promise<void> done;
    manager.PostTask([&] {
        function();
        done.set_value();
    });
    done.get_future().wait();
}

TEST(UdpStreamSocketTest, AStoppedStreamsPendingDeliveryNeverRuns) {
    RunContext context;
    auto engines = std::make_shared<net_test::FakeUtpEngines>();
    UDPSocketManager manager(context.settings, engines, std::make_shared<UdpShared>());
    // Port 0 lets the system pick a free port. Listening is what gets the loop going, and the wait
    // below ensures that it runs before a task is posted.
    ASSERT_EQ(manager.StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(gates::WaitUntil([&] { return manager.IsLoopRunning(); }));
    std::unique_ptr<Accepted> live;
    std::unique_ptr<Accepted> stopped;
    OnLoop(manager, [&] {
        live = std::make_unique<Accepted>(nullptr, &manager);
        stopped = std::make_unique<Accepted>(nullptr, &manager);
        for (Accepted* each : {live.get(), stopped.get()}) {
            each->stream->OnEngineData(reinterpret_cast<const uint8_t*>("late"), 4);
        }
        // The loop is busy with this very task, so the delivery scheduled here cannot run before
        // the stream is stopped below.
        stopped->stream->ScheduleDelivery();
        DataPipe::CleanupList cleanups;
        DataPipe::Stack stack;
        stopped->stream->StopStackWorkers(cleanups, stack);
        // Stopping only collects the cleanups; the caller has to run them.
        for (auto& cleanup : cleanups) cleanup();
        EXPECT_EQ(stopped->top->Data(), "");
        // Gone: a delivery still pending for it would now run on freed memory
        // when the next stream registers its own.
        stopped.reset();
        live->stream->ScheduleDelivery();
    });
    // The live stream acts as the witness: its data arriving shows that the loop has got round to
    // pending deliveries since the stopped one went.
    ASSERT_TRUE(gates::WaitUntil([&] { return live->top->Data() == "late"; }));
    // Torn down on the loop, where it was built and where its deliveries run, and while the
    // manager still exists.
    OnLoop(manager, [&] { live.reset(); });
}

}  // namespace
