// The second-generation context against peers played by hand: connection
// requests sent and accepted, the socket table's limits, resets, the
// connection time-out, options and null arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;
using utp_test::LoopbackAddress;
using utp_test::SendFate;

// Connection set-up, refusal and teardown are driven here by datagrams written by hand, and
// checked through the record of what was sent, the owner's recorded callbacks and the socket's own
// fields. The helpers inject a request from a chosen port and pick out the answers sent to it. A
// request creates a half-open socket that is answered at once, but the owner gets it just when a
// later datagram acknowledges the number the answer carried. Received datagrams take effect inside
// the inject call; freeing sockets and sending queued packets need a pass, and time-outs need the
// test clock to move.
class Utp2ContextTest : public RawPeerTest {
protected:
    // A connection request from the peer at `port` with connection id `id`.
    int32_t SynFrom(uint16_t port, uint16_t id, uint32_t seq_nr) {
        // The result is 1 when the context recognises the datagram as its own, even if it then
        // drops or refuses the request. The acknowledgement number is 0 because a first request
        // has nothing to acknowledge.
        return link_.Inject(kLocal, port, Datagram(Utp2::ST_SYN, id, seq_nr, 0));
    }
    // Filters the whole record in sending order, so a second call returns the earlier answers
    // again along with the new ones. It sees nothing sent while link_.record is off.
    std::vector<Parsed> SentTo(uint16_t port) {
        std::vector<Parsed> to;
        for (const utp_test::Datagram& datagram : Sent()) {
            if (datagram.to_port == port) to.push_back(Parse(datagram));
        }
        return to;
    }
};

TEST_F(Utp2ContextTest, AConnectionRequestCarriesTheReceiveIdAndTheFirstSequenceNumber) {
    // Fixes the first sequence number, which is otherwise not known beforehand; it must be set
    // before Connect uses it. The value checked below, 0xFFFFFC18, is 1000 short of the 32-bit
    // wrap.
    context_->SetOption(Utp2::UTP2_TEST_SEQUENCE, 1);
    Connect();
    const Parsed syn = Parse(Sent().front());
    EXPECT_EQ(Sent().front().bytes.size(), Utp2::kHeaderSize);
    // The high half of the first byte is the type, 4 for a request, and the low half the version,
    // 3.
    EXPECT_EQ(Sent().front().bytes[0], 0x43);
    EXPECT_EQ(syn.header.flags, 0);
    EXPECT_EQ(syn.header.connection_id, socket_->receive_id);
    EXPECT_EQ(syn.header.seq_nr, 0xFFFFFC18u);
    EXPECT_EQ(syn.header.ack_nr, 0u);
    // Ids are 16 bits wide on the wire, so a receive id of 0xFFFF pairs with a send id of 0.
    EXPECT_EQ(socket_->send_id, (socket_->receive_id + 1) & 0xFFFF);
    // seq_nr is the next number to use, one past the request's.
    EXPECT_EQ(socket_->seq_nr, 0xFFFFFC19u);
    EXPECT_EQ(recorder_.StateCount(socket_, UTP_STATE_CONNECT), 1);
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SOCKET_COUNT), 1);
    // The handshake's acknowledgement freed the request.
    EXPECT_TRUE(socket_->in_flight.empty());
    EXPECT_TRUE(socket_->send_queue.empty());
}

TEST_F(Utp2ContextTest, ARequestIsAnsweredOnceAndTheOwnerTakesItOnceItsPeerProvesItsAddress) {
    ASSERT_EQ(SynFrom(kPeer, 0x1234, 5000), 1);
    UTP2Socket* requested = Requested(kPeer, 0x1234);
    ASSERT_NE(requested, nullptr);
    EXPECT_TRUE(recorder_.accepted.empty());
    EXPECT_EQ(requested->state, Utp2::CS_SYN_RECV);
    // The accepting side mirrors the requester's ids: it receives on the request's id plus one and
    // sends on the id itself.
    EXPECT_EQ(requested->receive_id, 0x1235u);
    EXPECT_EQ(requested->send_id, 0x1234u);
    EXPECT_EQ(requested->ack_nr, 5000u);
    const std::vector<Parsed> answers = SentTo(kPeer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.type, Utp2::ST_STATE);
    EXPECT_EQ(answers[0].header.flags, 0);
    EXPECT_EQ(answers[0].header.connection_id, 0x1234);
    EXPECT_EQ(answers[0].header.ack_nr, 5000u);
    // The acknowledgement does not use up a sequence number.
    EXPECT_EQ(answers[0].header.seq_nr, requested->seq_nr);

    ASSERT_EQ(SynFrom(kPeer, 0x1234, 5000), 1);
    // The repeated request finds the half-open socket and is answered again from it. A second
    // socket, or a new sequence number in the answer, would break a peer whose first answer was
    // lost.
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SOCKET_COUNT), 1);
    const std::vector<Parsed> again = SentTo(kPeer);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].header.type, Utp2::ST_STATE);
    EXPECT_EQ(again[1].header.seq_nr, answers[0].header.seq_nr);
    EXPECT_EQ(again[1].header.ack_nr, 5000u);

    // The same id from another peer is another connection.
    ASSERT_EQ(SynFrom(kPeer + 1, 0x1234, 5000), 1);
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SOCKET_COUNT), 2);

    // Data that does not acknowledge what the answer carried proves nothing.
    link_.Inject(kLocal, kPeer,
                 Datagram(Utp2::ST_DATA, 0x1235, 5001, answers[0].header.seq_nr - 2, "guess"));
    // The answer carried N, the next number to be used, so a peer that saw it acknowledges N - 1.
    // Acknowledging N - 2 leaves the socket half-open and its payload undelivered.
    EXPECT_TRUE(recorder_.accepted.empty());
    EXPECT_EQ(requested->state, Utp2::CS_SYN_RECV);
    EXPECT_TRUE(recorder_.received[requested].empty());
    // Data that does: the owner takes the connection, then its first bytes.
    link_.Inject(kLocal, kPeer,
                 Datagram(Utp2::ST_DATA, 0x1235, 5001, answers[0].header.seq_nr - 1, "hello"));
    ASSERT_EQ(recorder_.accepted.size(), 1u);
    EXPECT_EQ(recorder_.accepted[0], requested);
    EXPECT_EQ(requested->state, Utp2::CS_CONNECTED);
    EXPECT_EQ(recorder_.received[requested], "hello");
    // The one left is the request from kPeer + 1, which has proved nothing.
    EXPECT_EQ(context_->HalfOpenCount(), 1u);
}

TEST_F(Utp2ContextTest, WithoutAnAcceptorARequestIsRefusedWithAReset) {
    // Clearing the callback leaves the context with nobody to hand a connection to, so the request
    // is refused at once and no half-open socket stays behind.
    context_->SetCallback(UTP2_ON_ACCEPT, nullptr);
    ASSERT_EQ(SynFrom(kPeer, 0x4321, 777), 1);
    ASSERT_EQ(SentCount(), 1u);
    EXPECT_EQ(Sent()[0].bytes.size(), Utp2::kHeaderSize);
    const Parsed reset = Last();
    EXPECT_EQ(reset.header.type, Utp2::ST_RESET);
    EXPECT_EQ(Sent()[0].bytes[0], 0x33);
    EXPECT_EQ(reset.header.connection_id, 0x4321);
    // For a refused request the reset returns the request's sequence number, 777, in its
    // acknowledgement field.
    EXPECT_EQ(reset.header.ack_nr, 777u);
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SOCKET_COUNT), 0);
}

TEST_F(Utp2ContextTest, UnknownConnectionsGetAResetEachTimeAndResetsAreNotAnswered) {
    for (int i = 0; i < 3; ++i) {
        // Three equal datagrams must give three resets, so repeats are not suppressed.
        ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_DATA, 99, 10, 0xABCD, "x")), 1);
    }
    ASSERT_EQ(SentCount(), 3u);
    for (const utp_test::Datagram& datagram : Sent()) {
        const Parsed reset = Parse(datagram);
        EXPECT_EQ(reset.header.type, Utp2::ST_RESET);
        EXPECT_EQ(reset.header.connection_id, 99);
        // Here the reset returns the datagram's acknowledgement number, 0xABCD, and not its
        // sequence number 10, unlike the reset for a refused request.
        EXPECT_EQ(reset.header.ack_nr, 0xABCDu);
    }
    // The reset is recognised, hence 1, but gets no answer; two ends answering each other's resets
    // would never stop.
    ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_RESET, 99, 1, 2)), 1);
    EXPECT_EQ(SentCount(), 3u);
    // Not ours: left for another engine.
    EXPECT_EQ(link_.Inject(kLocal, kPeer, std::vector<uint8_t>(11, 0x23)), 0);
    // The 11 bytes before were one short of the header. These 20 are long enough, but the low half
    // of the first byte gives version 1 and not 3.
    std::vector<uint8_t> first_generation(20, 0);
    first_generation[0] = 0x21;
    EXPECT_EQ(link_.Inject(kLocal, kPeer, first_generation), 0);
}

TEST_F(Utp2ContextTest, RequestsBeyondThreeThousandConnectionsAreDropped) {
    // Known answers, so that each request's peer proves its address at once.
    context_->SetOption(Utp2::UTP2_TEST_SEQUENCE, 1);
    link_.record = false;
    uint16_t port = 3000;
    uint16_t id = 0;
    // The loop stops at the first count above kMaxSockets, so the table ends up holding
    // kMaxSockets + 1 sockets.
    while (context_->SocketCount() <= UTP2Context::kMaxSockets) {
        ASSERT_EQ(SynFrom(port, id, 1), 1);
        link_.Inject(kLocal, port,
                     Datagram(Utp2::ST_DATA, static_cast<uint16_t>(id + 1), 2,
                              UTP2Context::kTestInitialSeq - 1, "x"));
        // Steps of two keep request ids even and receive ids odd. When the id wraps to 0 the port
        // moves on, so no pair of address and id comes up twice.
        id = static_cast<uint16_t>(id + 2);
        if (id == 0) ++port;
    }
    EXPECT_EQ(context_->SocketCount(), UTP2Context::kMaxSockets + 1);
    // With nothing half-open, the next request can be turned away only by the limit on all
    // sockets, not by the bound on unproven ones.
    EXPECT_EQ(context_->HalfOpenCount(), 0u);
    link_.record = true;
    ASSERT_EQ(SynFrom(9000, 1, 1), 1);
    EXPECT_EQ(context_->SocketCount(), UTP2Context::kMaxSockets + 1);
    EXPECT_EQ(recorder_.accepted.size(), UTP2Context::kMaxSockets + 1);
    // Dropped unanswered.
    EXPECT_EQ(SentCount(), 0u);
}

TEST_F(Utp2ContextTest, AFirewallThatRefusesLeavesNoSocket) {
    context_->SetCallback(UTP2_ON_FIREWALL, [](UtpCallbackArgs& args) -> uint64_t {
        return utp_test::PortOf(args.address) == kPeer ? 1 : 0;
    });
    // Still 1, because the datagram is the engine's own. A firewall refusal is silent, unlike a
    // missing acceptor, which brings a reset.
    ASSERT_EQ(SynFrom(kPeer, 10, 1), 1);
    EXPECT_EQ(context_->SocketCount(), 0u);
    EXPECT_EQ(SentCount(), 0u);
    ASSERT_EQ(SynFrom(kPeer + 1, 10, 1), 1);
    EXPECT_EQ(context_->SocketCount(), 1u);
}

TEST_F(Utp2ContextTest, AResetEndsALiveConnectionWithAnErrorAndAClosingOneQuietly) {
    context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    Connect();
    // No pass follows the write, so these packets are still unsent when the reset arrives.
    const std::string queued(3 * socket_->PayloadSize(), 'q');
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>(queued.data()), queued.size()),
              static_cast<int64_t>(queued.size()));
    // The reset names the connection by the id the peer sends with.
    link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_RESET, socket_->send_id, 42, 0));
    EXPECT_EQ(socket_->state, Utp2::CS_RESET);
    EXPECT_TRUE(recorder_.HasError(socket_, Utp2::UTP2_ECONNRESET));
    EXPECT_TRUE(recorder_.Logged("got RESET nr=42"));
    // Later datagrams are dropped, and nothing more goes out: neither the
    // queued data nor acknowledgements.
    const size_t sent = SentCount();
    FromPeer(Utp2::ST_DATA, kPeerSeq, syn_seq_, "late");
    EXPECT_TRUE(recorder_.received[socket_].empty());
    Pass(50);
    EXPECT_EQ(SentCount(), sent);
    // The reset socket stays in the table until its owner lets go; after that the next pass frees
    // it.
    socket_->Release();
    Pass(200);
    EXPECT_EQ(SentCount(), sent);
    EXPECT_EQ(context_->SocketCount(), 0u);
    EXPECT_TRUE(recorder_.HasState(socket_, UTP_STATE_DESTROYING));
}

TEST_F(Utp2ContextTest, AResetWhileClosingDestroysTheSocket) {
    Connect();
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    socket_->Release();
    ASSERT_EQ(socket_->state, Utp2::CS_FIN_SENT);
    // This reset carries the receive id, while the one for the live connection carried the send
    // id; either finds the socket.
    link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_RESET, socket_->receive_id, 1, 0));
    // The owner has already released the socket, so it goes straight to CS_DESTROY instead of
    // CS_RESET and waits just for a pass.
    EXPECT_EQ(socket_->state, Utp2::CS_DESTROY);
    Pass(200);
    EXPECT_EQ(context_->SocketCount(), 0u);
}

TEST_F(Utp2ContextTest, AnUnansweredRequestIsSentFourTimesThreeSecondsApartThenTimesOut) {
    auto* socket = static_cast<UTP2Socket*>(context_->CreateSocket());
    const sockaddr_in peer = LoopbackAddress(kPeer);
    const uint64_t start_ms = link_.now_ms();
    ASSERT_EQ(socket->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    std::vector<uint64_t> sent_ms;
    // Runs for up to 20 seconds of test time in steps of 10 ms, well past the 12 seconds that four
    // waits of three seconds take.
    ASSERT_TRUE(link_.RunUntil([&] { return socket->state == Utp2::CS_RESET; }, 20000000, 10000));
    const uint64_t reset_ms = link_.now_ms() - start_ms;
    for (const utp_test::Datagram& datagram : Sent()) {
        const Parsed syn = Parse(datagram);
        EXPECT_EQ(syn.header.type, Utp2::ST_SYN);
        // Each repeat keeps the first sequence number, so seq_nr stays one past it throughout.
        EXPECT_EQ(syn.header.seq_nr, socket->seq_nr - 1);
        sent_ms.push_back(datagram.sent_us / 1000 - start_ms);
    }
    ASSERT_EQ(sent_ms.size(), 4u);
    // Each expiry is seen by the next timeout step, at most 110 ms late
    // with this clock, and the next deadline counts from there.
    const uint64_t expected[] = {0, 3000, 6000, 9000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(sent_ms[i], expected[i]) << i;
        // Lateness adds up, as each deadline counts from the expiry before it: the fourth request
        // may go out between 9000 and 9360 ms.
        EXPECT_LE(sent_ms[i], expected[i] + 120 * i) << i;
    }
    // The fourth request gets its full wait too, so the reset comes after 4 x 3000 ms and not
    // together with the last sending.
    EXPECT_GE(reset_ms, 12000u);
    EXPECT_LE(reset_ms, 12000u + 120 * 4);
    EXPECT_TRUE(recorder_.HasError(socket, Utp2::UTP2_ETIMEDOUT));
}

TEST_F(Utp2ContextTest, ARequestThatCannotBeSentFailsAndOneThatWouldBlockWaits) {
    link_.send_fate = [](const utp_test::Datagram&) { return SendFate::kFailed; };
    auto* failed = static_cast<UTP2Socket*>(context_->CreateSocket());
    const sockaddr_in peer = LoopbackAddress(kPeer);
    // A hard send failure is reported twice, by the result and by the error callback, and the
    // socket is in CS_RESET when Connect returns.
    EXPECT_EQ(failed->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), -1);
    EXPECT_EQ(failed->state, Utp2::CS_RESET);
    EXPECT_TRUE(recorder_.HasError(failed, Utp2::UTP2_ESYNFAILED));

    link_.send_fate = [](const utp_test::Datagram&) { return SendFate::kWouldBlock; };
    auto* blocked = static_cast<UTP2Socket*>(context_->CreateSocket());
    // A send that would block is no failure: Connect succeeds and the request stays in the send
    // queue for a later pass.
    ASSERT_EQ(blocked->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    EXPECT_EQ(blocked->state, Utp2::CS_SYN_SENT);
    EXPECT_EQ(blocked->send_queue.size(), 1u);
    EXPECT_EQ(SentCount(), 0u);
    link_.send_fate = nullptr;
    Pass();
    ASSERT_EQ(SentCount(), 1u);
    EXPECT_EQ(Last().header.type, Utp2::ST_SYN);
    EXPECT_TRUE(blocked->send_queue.empty());
}

TEST_F(Utp2ContextTest, ConnectingASocketTwiceFailsAndResetsIt) {
    Connect();
    const sockaddr_in peer = LoopbackAddress(kPeer);
    // The second call does more than fail; it also takes down the connection that was working.
    EXPECT_EQ(socket_->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), -1);
    EXPECT_EQ(socket_->state, Utp2::CS_RESET);
}

TEST_F(Utp2ContextTest, NullArgumentsAndUnknownOptionsAreRefused) {
    EXPECT_EQ(UTP2Socket::Create(nullptr), nullptr);
    auto* fresh = static_cast<UTP2Socket*>(context_->CreateSocket());
    const uint8_t byte = 1;
    // Bad arguments give -1, which keeps them apart from the 0 that means valid bytes were not
    // taken.
    EXPECT_EQ(fresh->Write(nullptr, 10), -1);
    EXPECT_EQ(fresh->Write(&byte, 0), -1);
    // Not connected: nothing taken.
    EXPECT_EQ(fresh->Write(&byte, 1), 0);
    EXPECT_EQ(fresh->Connect(nullptr, 0), -1);
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    EXPECT_EQ(fresh->GetPeerAddr(&address, &length), -1);
    // A socket never connected is freed when the owner lets go.
    fresh->Release();
    Pass(200);

    EXPECT_EQ(context_->SetOption(99, 1), -1);
    EXPECT_EQ(context_->GetOption(26), -1);
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SNDBUF), 10485760);
    // Set before Connect, so that the new socket starts with the context's value.
    EXPECT_EQ(context_->SetOption(Utp2::UTP2_SNDBUF, 4096), 0);
    EXPECT_EQ(context_->GetOption(Utp2::UTP2_SNDBUF), 4096);
    Connect();
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_SNDBUF), 4096);
    EXPECT_EQ(socket_->SetSockOpt(99, 1), -1);
    EXPECT_EQ(socket_->GetSockOpt(99), -1);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_LOSS_PERCENT), 0);
    // The cubic controller's rate before a sample: 1000 packets/s.
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_RATE), 1000 * (1472 - 12));
    // The length is passed by pointer, so it is set to the full size again after the earlier call.
    length = sizeof(address);
    ASSERT_EQ(socket_->GetPeerAddr(&address, &length), 0);
    EXPECT_EQ(utp_test::PortOf(reinterpret_cast<const sockaddr*>(&address)), kPeer);
}

TEST_F(Utp2ContextTest, TheCongestionTypePicksTheController) {
    // The type and the rate must be set before CreateSocket, because the socket already has its
    // controller when that returns.
    context_->SetOption(Utp2::UTP2_CONGESTION, Utp2::kCongestionConst);
    context_->SetOption(Utp2::UTP2_MAX_RATE, 1500000);
    auto* constant = static_cast<UTP2Socket*>(context_->CreateSocket());
    EXPECT_NE(dynamic_cast<Utp2::ConstCongestion*>(constant->congestion.get()), nullptr);
    // Converted at the controller's initial packet size of 1500 bytes.
    EXPECT_EQ(constant->congestion->GetRate(), 1000u);
    context_->SetOption(Utp2::UTP2_CONGESTION, Utp2::kCongestionWan);
    auto* cubic = static_cast<UTP2Socket*>(context_->CreateSocket());
    EXPECT_NE(dynamic_cast<Utp2::CubicCongestion*>(cubic->congestion.get()), nullptr);
    constant->Release();
    cubic->Release();
}

TEST_F(Utp2ContextTest, AnEchoRequestIsAnsweredWithItsSequenceNumber) {
    Connect();
    // The number lies far from kPeerSeq, so the reply does not depend on the datagram being next
    // in order.
    FromPeer(Utp2::ST_STATE, 0x55667788, syn_seq_, "", Utp2::kFlagEchoRequest);
    const Parsed reply = Last();
    EXPECT_EQ(reply.header.type, Utp2::ST_STATE);
    EXPECT_EQ(reply.header.flags, Utp2::kFlagEchoReply);
    EXPECT_EQ(reply.header.connection_id, socket_->send_id);
    EXPECT_EQ(reply.header.ack_nr, 0x55667788u);
    // The reply shows the next number without using it up, so later data keeps its numbering.
    EXPECT_EQ(reply.header.seq_nr, socket_->seq_nr);
}

TEST_F(Utp2ContextTest, LogLinesFollowTheirSwitches) {
    Connect();
    EXPECT_FALSE(recorder_.Logged("connecting"));
    // The switch acts on a socket that already exists, since the lines below come from the one
    // connected while it was off.
    context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    socket_->Release();
    ASSERT_TRUE(recorder_.Logged("closing"));
    ASSERT_TRUE(recorder_.Logged("sent FIN"));
    // "<socket> <peer> <receive id, six digits> <message>".
    char id[16];
    // The id is padded with zeros: 4660 becomes 004660 between two spaces, which fits the buffer
    // with its terminator.
    std::snprintf(id, sizeof(id), " %06u ", socket_->receive_id);
    // Looking at the last line also checks the order, as "closing" must have been logged before
    // "sent FIN".
    EXPECT_NE(recorder_.log.back().find(std::string("127.0.0.1:2000") + id + "sent FIN"),
              std::string::npos)
        << recorder_.log.back();
}

}  // namespace
