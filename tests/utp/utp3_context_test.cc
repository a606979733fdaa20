// The engine context: its sockets, its service threads and its statistics.
#include "sync/utp/utp3_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_socket.h"
#include "tests/utp/utp3_fake_host.h"

namespace {

// The receive batch size is fixed at 100, so the thread count is the one value that differs
// between the contexts of these tests.
Utp3::ContextConfig Config(uint64_t threads) {
    Utp3::ContextConfig config;
    config.socket_threads = threads;
    config.max_recvmmsg_pkts_per_call = 100;
    return config;
}

class ContextTest : public ::testing::Test {
protected:
    void Make(uint64_t threads) {
        context_ = std::make_shared<Utp3::Context>(Config(threads), nullptr);
        context_->SetEventHandler(host_);
    }
    // The order matters: the stop request comes first, so that a reader woken from WaitReadable
    // finds it and ends instead of waiting again. Joining comes last, when every thread has a
    // reason to return.
    void StopAndJoin() {
        context_->StopServiceThreads();
        host_->WakeReaders();
        context_->JoinServiceThreads();
    }
    void TearDown() override {
        // A test that has already stopped its context gets here a second time, and one that
        // started no threads gets here too, so stopping and joining must tolerate both. The
        // pointer is null when the test never called Make.
        if (context_) StopAndJoin();
    }

    // Declared before context_, so the fixture still holds the host while the context is being
    // destroyed.
    std::shared_ptr<utp3_test::FakeHost> host_ = std::make_shared<utp3_test::FakeHost>();
    std::shared_ptr<Utp3::Context> context_;
};

TEST_F(ContextTest, ReceiveOnlyRunsTheReadThreadsAndTheReceiveThread) {
    Make(2);
    const std::vector<uint64_t> handles = context_->StartServiceThreads(true);
    // Two read threads and one receive thread.
    EXPECT_EQ(handles.size(), 3u);
    EXPECT_EQ(host_->started.load(), 3);
    StopAndJoin();
    EXPECT_EQ(host_->joined.load(), 3);
    EXPECT_EQ(host_->running_threads(), 0u);
}

TEST_F(ContextTest, AllThreadsStartInTheirOrderAndAreAllJoined) {
    Make(2);
    const std::vector<uint64_t> handles = context_->StartServiceThreads(false);
    // One acknowledgement, one dispatch, two send, one receive and two read threads make seven.
    EXPECT_EQ(host_->started.load(), 7);
    // Handles count up in start order; the acknowledgement thread's (1)
    // stays with its thread: dispatch, send 0, send 1, receive, read 0,
    // read 1.
    EXPECT_EQ(handles, (std::vector<uint64_t>{2, 3, 4, 5, 6, 7}));
    StopAndJoin();
    // Seven joins for six returned handles: the context also joins the acknowledgement thread,
    // whose handle the caller never gets.
    EXPECT_EQ(host_->joined.load(), 7);
    EXPECT_EQ(host_->running_threads(), 0u);
}

TEST_F(ContextTest, EightSocketThreadsAreTooManyUsersAndStartNothing) {
    Make(8);
    // The message is compared as well as the type, which EXPECT_THROW would not do. FAIL returns
    // from the test if nothing is thrown.
    try {
        context_->StartServiceThreads(false);
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Too many users for this SharedSocketList instance");
    }
    // The refusal comes before the first thread starts, so there is nothing to join after the
    // exception.
    EXPECT_EQ(host_->started.load(), 0);
}

TEST_F(ContextTest, ElevenSocketThreadsMakeNoContext) {
    try {
        // Built through MakeContext and not through Make, so context_ stays null and TearDown has
        // nothing to stop.
        Utp3::MakeContext(Config(11));
        FAIL() << "made";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "RecvMsgsFromSocketThreads buffer overflow");
    }
}

TEST_F(ContextTest, ConnectionIdentifiersAreNeverOnesInUse) {
    Make(1);
    // Draws: the listener's first sequence number, then identifiers and
    // first sequence numbers of two connections.
    host_->randoms = {77, 0x10000, 0x5678, 1, 0x75678, 0x1234, 2};
    // Takes 77 as its first sequence number and draws no identifier.
    auto listener = context_->Listen(nullptr, Utp3::SocketConfig());
    const Utp3::SockAddr peer = Utp3::SockAddr::FromIPv4(0x7F000001, 9000);
    // An identifier is the low 16 bits of a draw. 0x10000 gives 0, which is passed over, so 0x5678
    // is taken and 1 becomes the first sequence number.
    auto first = context_->OpenConnection(nullptr, peer, Utp3::SocketConfig());
    // 0x75678 is cut to 0x5678, which the first connection holds, so another draw gives 0x1234,
    // and 2 is the sequence number.
    auto second = context_->OpenConnection(nullptr, peer, Utp3::SocketConfig());
    EXPECT_EQ(static_cast<Utp3::Socket*>(first.get())->conn_id(), 0x5678);
    EXPECT_EQ(static_cast<Utp3::Socket*>(second.get())->conn_id(), 0x1234);
    EXPECT_EQ(context_->socket_count(), 3u);
    // All seven draws are used up, which shows that each rejected identifier cost exactly one more
    // draw.
    EXPECT_TRUE(host_->randoms.empty());
}

TEST_F(ContextTest, ARepeatedRequestOfARegisteredConnectionMakesNoSocket) {
    Make(1);
    const Utp3::SockAddr peer = Utp3::SockAddr::FromIPv4(0x7F000001, 9000);
    host_->randoms = {0x4444, 5};
    // The returned socket is not kept here; the context's own registration is what the next line
    // runs into.
    context_->OpenConnection(nullptr, peer, Utp3::SocketConfig());
    EXPECT_EQ(context_->MakeAcceptedSocket(peer, 0x4444, Utp3::SocketConfig()), nullptr);
    // A connection is known by peer address and identifier together, so changing either one, here
    // the address and below the identifier, makes a new socket.
    EXPECT_NE(context_->MakeAcceptedSocket(Utp3::SockAddr::FromIPv4(0x7F000002, 9000), 0x4444,
                                           Utp3::SocketConfig()),
              nullptr);
    EXPECT_NE(context_->MakeAcceptedSocket(peer, 0x4445, Utp3::SocketConfig()), nullptr);
}

TEST_F(ContextTest, ResetsAreWrittenInTheDatagramsByteOrder) {
    Make(1);
    const Utp3::SockAddr to = Utp3::SockAddr::FromIPv4(0x7F000001, 9000);
    EXPECT_TRUE(context_->SendReset(to, 0x1234));
    ASSERT_EQ(host_->single.size(), 1u);
    // The identifier sits in bytes 2 and 3 with its low byte first: 0x1234 becomes 0x34, 0x12. The
    // rest of the 16-byte header after it is zero.
    const std::vector<uint8_t> expected = {193, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(host_->single[0].bytes, expected);
    EXPECT_TRUE(host_->single[0].to == to);
    EXPECT_EQ(Utp3::PacketHeader::Read(host_->single[0].bytes.data()).conn_id, 0x1234);
    host_->send_to_result = false;
    // The host's answer to SendTo is passed on to the caller unchanged.
    EXPECT_FALSE(context_->SendReset(to, 1));
}

// Schedules its socket's removal when the socket fails, as the stream
// socket above it does.
class RemovingHandler : public Utp3::DummyEventHandler {
public:
    explicit RemovingHandler(Utp3::Context* context) : context_(context) {}
    void OnError(int32_t code, const std::string& /*text*/) override {
        codes.push_back(code);
        context_->ScheduleRemoveSocket(socket);
    }
    std::shared_ptr<Utp3::ISocket> socket;
    std::vector<int32_t> codes;

private:
    // Not owned, so the context must still exist whenever OnError is called.
    Utp3::Context* context_;
};

TEST_F(ContextTest, TickRunsSocketsAndAppliesRemovals) {
    Make(1);
    context_->Listen(nullptr, Utp3::SocketConfig());
    // A listener alone does not make Tick return true; an open connection does, as the next call
    // shows.
    EXPECT_FALSE(context_->Tick(1000, true));
    auto socket = context_->OpenConnection(nullptr, Utp3::SockAddr::FromIPv4(0x7F000001, 9000),
                                           Utp3::SocketConfig());
    EXPECT_TRUE(context_->Tick(2000, true));
    context_->ScheduleRemoveSocket(socket);
    // The removal is already reflected in this call's own answer: the connection is gone and only
    // the listener remains.
    EXPECT_FALSE(context_->Tick(3000, true));
    EXPECT_EQ(context_->socket_count(), 1u);
}

TEST_F(ContextTest, ForceDisconnectThrowsOnlyWhenSocketsStay) {
    Make(1);
    auto handler = std::make_shared<RemovingHandler>(context_.get());
    handler->socket = context_->OpenConnection(handler, Utp3::SockAddr::FromIPv4(0x7F000001, 9000),
                                               Utp3::SocketConfig());
    // The forced disconnect reports kErrorAborted to the handler, which schedules the removal in
    // answer, so no socket is left when the call checks.
    EXPECT_NO_THROW(context_->ForceDisconnectSockets());
    EXPECT_EQ(handler->codes, std::vector<int32_t>{Utp3::kErrorAborted});
    EXPECT_EQ(context_->socket_count(), 0u);
    // The socket was opened with this handler, so the handler gives up its reference to keep the
    // two from holding each other alive.
    handler->socket.reset();

    // With no handler, nobody schedules the removal when the socket is aborted, so it stays
    // registered and the call throws.
    context_->OpenConnection(nullptr, Utp3::SockAddr::FromIPv4(0x7F000001, 9001),
                             Utp3::SocketConfig());
    try {
        context_->ForceDisconnectSockets();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "ForceDisconnectSockets: some sockets were not closed properly");
    }
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each match, so overlapping matches would count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ContextTest, StatisticsDescribeAtMostFiveSocketsAndClearTheCounters) {
    Make(2);
    context_->send_stats().Add(true, 10, 10);
    // With no connection the text is empty, yet the call still clears the counters, as the next
    // line shows. A listener by itself gives an empty text as well.
    EXPECT_EQ(context_->GetStats(), "");
    EXPECT_EQ(context_->send_stats().wait_total.load(), 0u);

    context_->Listen(nullptr, Utp3::SocketConfig());
    EXPECT_EQ(context_->GetStats(), "");

    context_->OpenConnection(nullptr, Utp3::SockAddr::FromIPv4(0x7F000001, 9000),
                             Utp3::SocketConfig());
    context_->send_stats().Add(true, 10, 10);
    // The true calls go to the wait group and the false one to imm. Here 4 - 0 = 4 lands in the
    // third figure, while the first stays at 10 and does not rise to 14.
    context_->send_stats().Add(true, 4, 0);
    context_->send_stats().Add(false, 3, 3);
    std::string stats = context_->GetStats();
    const std::string head =
        "cpu={ max=0ms avg=0ms } recv={  u3pkts=0 misfit=0 unknown=0 } out={ ttl/pc/rj "
        "imm={ 3/3/0 } wait={ 10/10/4 } times=0={ s/i/b/p=0/0/0/0 } 1={ s/i/b/p=0/0/0/0 } \n";
    // Only the head is compared, because the lines about the sockets follow it.
    EXPECT_EQ(stats.substr(0, head.size()), head);
    // Each described socket begins a new line with a tab, so this pattern counts them: one,
    // although two sockets are registered.
    EXPECT_EQ(Count(stats, "\n\t"), 1u);
    EXPECT_EQ(Count(stats, "...\n"), 0u);
    // The previous call cleared what it reported, so a second one starts from zero.
    EXPECT_NE(context_->GetStats().find("imm={ 0/0/0 } wait={ 0/0/0 }"), std::string::npos);

    for (uint16_t port = 9001; port < 9006; ++port) {
        context_->OpenConnection(nullptr, Utp3::SockAddr::FromIPv4(0x7F000001, port),
                                 Utp3::SocketConfig());
    }
    // Seven sockets, a listener among them: a window of five, never the
    // listener first.
    for (int i = 0; i < 20; ++i) {
        // Repeated so that the checks hold for more than one position of the window.
        stats = context_->GetStats();
        EXPECT_EQ(Count(stats, "\n\t"), 5u) << stats;
        EXPECT_EQ(stats.substr(stats.size() - 4), "...\n");
    }
}

}  // namespace
