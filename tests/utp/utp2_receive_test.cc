// The second-generation receive path against a peer played by hand:
// in-order delivery through the out-of-order store and its window, the end
// of the stream, the handshake's last steps on the accepting side, and the
// datagrams it drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;

// Plays the remote peer with handmade datagrams and judges the socket by its fields, the
// recorder's log and the replies it sends. In the first fixture our side opens the connection, and
// the peer's data then starts at kPeerSeq; in the second the peer's request creates the socket
// during set-up. Arriving packets change the socket at once, but an acknowledgement they cause
// often leaves only at a later pass. Tests therefore inject, note SentCount, call Pass and then
// look at the last datagram, in that order.
class Utp2ReceiveTest : public RawPeerTest {
protected:
    void SetUp() override {
        RawPeerTest::SetUp();
        // Several tests find out why a datagram was dropped from its log line, so logging is
        // switched on before any traffic.
        context_->SetOption(Utp2::UTP2_LOG_DEBUG, 1);
        context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    }
    // Acknowledges our connection request and nothing newer, so anything the socket sends later
    // stays unacknowledged by these packets.
    void Data(uint32_t seq_nr, const std::string& payload) {
        FromPeer(Utp2::ST_DATA, seq_nr, syn_seq_, payload);
    }
    const std::string& Received() { return recorder_.received[socket_]; }
};

TEST_F(Utp2ReceiveTest, PacketsAheadOfAHoleAreHeldAndDeliveredInOrderWhenItFills) {
    Connect();
    // kPeerSeq is the next number expected, so starting one past it leaves a hole.
    Data(kPeerSeq + 1, "five");
    Data(kPeerSeq + 2, "six");
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(socket_->OutOfOrderCount(), 2u);
    EXPECT_TRUE(socket_->ReceivedBit(kPeerSeq + 1));
    // unordered_seq_nr follows the highest number taken, while ack_nr stays below the hole.
    EXPECT_EQ(socket_->unordered_seq_nr, kPeerSeq + 2);
    // The same packet again is a duplicate.
    Data(kPeerSeq + 2, "six");
    EXPECT_EQ(socket_->stats.duplicates, 1u);
    EXPECT_TRUE(recorder_.Logged("Got dup packet/ack"));

    Data(kPeerSeq, "four");
    // One arrival hands over three payloads: its own, then the two held behind it.
    EXPECT_EQ(Received(), "fourfivesix");
    EXPECT_EQ(socket_->ack_nr, kPeerSeq + 2);
    EXPECT_EQ(socket_->OutOfOrderCount(), 0u);
    // The received marks must go along with the stored packets, or delivered numbers would still
    // look held.
    EXPECT_FALSE(socket_->ReceivedBit(kPeerSeq + 1));
    EXPECT_FALSE(socket_->ReceivedBit(kPeerSeq + 2));
    EXPECT_TRUE(recorder_.Logged("process_unordered_packets() count=2, seq_nr=1002"));

    // An old packet counts as a duplicate and is acknowledged again.
    Data(kPeerSeq, "four");
    EXPECT_EQ(Received(), "fourfivesix");
    EXPECT_EQ(socket_->stats.duplicates, 2u);
    EXPECT_TRUE(recorder_.Logged("Got old Packet/Ack 1000/1002"));
    // The peer may be resending because our acknowledgement was lost; owing it another one lets it
    // stop.
    EXPECT_GT(socket_->pending_acks, 0u);
}

TEST_F(Utp2ReceiveTest, TheStoreTakesPacketsLessThan128000AheadAndDropsTheRest) {
    Connect();
    const uint32_t base = socket_->ack_nr;
    // The distance is counted from ack_nr, the last number in order: 127999 ahead is the last one
    // kept, 128000 the first one dropped.
    Data(base + 127999, "edge");
    EXPECT_EQ(socket_->OutOfOrderCount(), 1u);
    Data(base + 128000, "beyond");
    Data(base + 200000, "far");
    EXPECT_EQ(socket_->OutOfOrderCount(), 1u);
    EXPECT_EQ(socket_->stats.beyond_window, 2u);
    // Dropped packets must not move the upper mark, since they were not received.
    EXPECT_EQ(socket_->unordered_seq_nr, base + 127999);
}

TEST_F(Utp2ReceiveTest, MalformedAndOutOfPlaceDatagramsAreDropped) {
    Connect();
    const uint16_t id = static_cast<uint16_t>(socket_->receive_id);
    // A selective acknowledgement claiming 3 entries in 20 bytes.
    std::vector<uint8_t> short_sack =
        Datagram(Utp2::ST_STATE, id, kPeerSeq, syn_seq_, "", Utp2::kFlagSelectiveAck);
    // Upper bound 0, a count of 3 and a single entry. With the 12-byte header that is 20 bytes,
    // where three entries need 18 + 6 = 24.
    const std::vector<uint8_t> tail = {0, 0, 0, 0, 0, 3, 0, 1};
    short_sack.insert(short_sack.end(), tail.begin(), tail.end());
    ASSERT_EQ(short_sack.size(), 20u);
    // The result is 1 even for a refused acknowledgement, so the log and the counter tell what
    // became of it.
    EXPECT_EQ(link_.Inject(kLocal, kPeer, short_sack), 1);
    EXPECT_TRUE(recorder_.Logged("invalid size (20) of selective ack"));
    EXPECT_TRUE(recorder_.Logged("(20 < 24)"));
    short_sack.resize(17);
    EXPECT_EQ(link_.Inject(kLocal, kPeer, short_sack), 1);
    EXPECT_TRUE(recorder_.Logged("invalid size (17) of selective ack"));
    EXPECT_TRUE(recorder_.Logged("(less than header)"));
    EXPECT_EQ(socket_->stats.selective_acks, 0u);

    // An acknowledgement of a packet never sent.
    Data(kPeerSeq, "bogus");
    // seq_nr is the number our next packet will take, so nobody can have received it yet. The
    // packet is dropped, but the connection stays up.
    FromPeer(Utp2::ST_DATA, kPeerSeq, socket_->seq_nr, "bogus");
    EXPECT_TRUE(recorder_.Logged("got packet with invalid ack_nr="));
    EXPECT_EQ(Received(), "bogus");
    EXPECT_EQ(socket_->ack_nr, kPeerSeq);
    EXPECT_EQ(socket_->state, Utp2::CS_CONNECTED);
}

TEST_F(Utp2ReceiveTest, TheEndOfTheStreamArrivesAfterItsPredecessorsAndClosesTheWay) {
    Connect();
    Data(kPeerSeq, "a");
    // The FIN comes ahead of the last data packet.
    FromPeer(Utp2::ST_FIN, kPeerSeq + 2, syn_seq_);
    // The FIN is noted on arrival, yet the state waits until the missing packet before it has
    // come.
    EXPECT_TRUE(socket_->got_fin);
    EXPECT_EQ(socket_->state, Utp2::CS_CONNECTED);
    // Anything after the end is dropped.
    Data(kPeerSeq + 3, "after");
    // The one held packet is the FIN itself.
    EXPECT_EQ(socket_->OutOfOrderCount(), 1u);
    EXPECT_FALSE(recorder_.HasState(socket_, UTP_STATE_EOF));

    Data(kPeerSeq + 1, "b");
    EXPECT_EQ(Received(), "ab");
    EXPECT_EQ(socket_->state, Utp2::CS_GOT_FIN);
    EXPECT_EQ(recorder_.StateCount(socket_, UTP_STATE_EOF), 1);
    // The FIN takes a sequence number of its own, so the acknowledgement covers it too.
    EXPECT_EQ(socket_->ack_nr, kPeerSeq + 2);

    // The acknowledgement still owed goes out from the pass; datagrams
    // after the end are dropped with a line.
    Data(kPeerSeq + 3, "later");
    EXPECT_TRUE(
        recorder_.Logged("Got incoming packet after socket was closed: pk_type=0, socket=6"));
    const size_t before = SentCount();
    Pass();
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.ack_nr, kPeerSeq + 2);
    EXPECT_EQ(Received(), "ab");
}

TEST_F(Utp2ReceiveTest, AfterClosingDataIsNotDeliveredButIsAcknowledged) {
    Connect();
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>("x"), 1), 1);
    Pass();
    socket_->Release();
    ASSERT_EQ(socket_->state, Utp2::CS_FIN_SENT);
    Data(kPeerSeq + 5, "late");
    EXPECT_TRUE(Received().empty());
    // With the stream released there is no reader to keep in order for: ack_nr jumps over the five
    // missing packets and nothing is stored.
    EXPECT_EQ(socket_->ack_nr, kPeerSeq + 5);
    EXPECT_EQ(socket_->unordered_seq_nr, kPeerSeq + 5);
    EXPECT_EQ(socket_->OutOfOrderCount(), 0u);
}

// Starts each test with a half-open connection: the request has arrived and the socket exists, but
// the peer has not yet shown that it got our reply.
class Utp2AcceptTest : public RawPeerTest {
protected:
    static constexpr uint16_t kId = 0x2000;
    static constexpr uint32_t kSynSeq = 7000;

    void SetUp() override {
        RawPeerTest::SetUp();
        context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
        context_->SetOption(Utp2::UTP2_LOG_DEBUG, 1);
        ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_SYN, kId, kSynSeq, 0)), 1);
        socket_ = Requested(kPeer, kId);
        ASSERT_NE(socket_, nullptr);
        // seq_nr has already moved past our reply, so our_seq_ - 1 is the number that acknowledges
        // it.
        our_seq_ = socket_->seq_nr;
    }
    void FromInitiator(uint8_t type, uint32_t seq_nr, const std::string& payload = "") {
        // The request came under kId; what the initiator sends afterwards carries kId + 1.
        link_.Inject(kLocal, kPeer, Datagram(type, kId + 1, seq_nr, our_seq_ - 1, payload));
    }
    uint32_t our_seq_ = 0;
};

TEST_F(Utp2AcceptTest, TheFirstDataCompletesTheHandshakeWithACappedRoundTrip) {
    link_.now_us += 300000;
    FromInitiator(Utp2::ST_DATA, kSynSeq + 1, "hello");
    EXPECT_EQ(socket_->state, Utp2::CS_CONNECTED);
    EXPECT_EQ(recorder_.accepted, std::vector<UtpSocket*>{socket_});
    // 300 ms went by between request and data, but the first estimate is capped at 150 ms.
    EXPECT_EQ(socket_->smoothed_rtt, 150000u);
    EXPECT_EQ(socket_->min_rtt, 150000u);
    EXPECT_EQ(recorder_.received[socket_], "hello");
    EXPECT_TRUE(recorder_.Logged("incoming handshake completed, initial rtt = 150000"));
}

TEST_F(Utp2AcceptTest, WhileAcceptingOnlyDataAndAnInOrderFinMoveTheConnection) {
    FromInitiator(Utp2::ST_STATE, kSynSeq + 1);
    EXPECT_TRUE(recorder_.Logged("got unexpected ST_STATE while in SYN_RECV state"));
    // 7001 is expected, so a FIN at 7003 has two packets missing before it and is ignored here,
    // not held.
    FromInitiator(Utp2::ST_FIN, kSynSeq + 3);
    EXPECT_TRUE(recorder_.Logged("got unordered FIN nr=7003 while in SYN_RECV state"));
    EXPECT_EQ(socket_->state, Utp2::CS_SYN_RECV);
    EXPECT_TRUE(recorder_.accepted.empty());

    const size_t before = SentCount();
    FromInitiator(Utp2::ST_FIN, kSynSeq + 1);
    EXPECT_EQ(socket_->state, Utp2::CS_GOT_FIN);
    EXPECT_EQ(recorder_.StateCount(socket_, UTP_STATE_EOF), 1);
    // This acknowledgement goes out without a pass.
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.ack_nr, kSynSeq + 1);
    EXPECT_FALSE(Last().has_sack);
    // Nobody took it: it goes at the next pass.
    Pass(200);
    EXPECT_EQ(context_->SocketCount(), 0u);
    EXPECT_TRUE(recorder_.accepted.empty());
}

TEST_F(Utp2AcceptTest, AnUnprovenConnectionExpiresAndLaterDataGetsAReset) {
    // Run takes microseconds. This stops 500 ms short of the lifetime; the next 700 ms end 200 ms
    // past it.
    link_.Run((UTP2Context::kHalfOpenLifetimeMs - 500) * 1000, 100000);
    EXPECT_EQ(socket_->state, Utp2::CS_SYN_RECV);
    link_.Run(700000, 100000);
    EXPECT_EQ(context_->SocketCount(), 0u);
    EXPECT_TRUE(recorder_.Logged("connection request not completed, dropped"));
    EXPECT_TRUE(recorder_.accepted.empty());
    const size_t before = SentCount();
    FromInitiator(Utp2::ST_DATA, kSynSeq + 1, "late");
    ASSERT_EQ(SentCount(), before + 1);
    // The socket is gone, so its connection id matches nothing and the data is answered with a
    // reset.
    EXPECT_EQ(Last().header.type, Utp2::ST_RESET);
}

TEST_F(Utp2AcceptTest, AFewHeldPacketsAreAcknowledgedAtOnceAndManyWaitForTheRoundTrip) {
    link_.now_us += 40000;
    FromInitiator(Utp2::ST_DATA, kSynSeq + 1, "first");
    // 40 ms is under the cap and is kept as measured; the waits further down depend on it.
    ASSERT_EQ(socket_->smoothed_rtt, 40000u);
    Pass();
    size_t before = SentCount();
    // 300 packets behind a hole: more than 255 held.
    for (uint32_t k = 0; k < 300; ++k) FromInitiator(Utp2::ST_DATA, kSynSeq + 3 + k, "x");
    // 300 owed is over the batch of 256: sent at the next pass.
    Pass();
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_TRUE(Last().has_sack);
    // An entry is a distance from ack_nr: the hole at 7002 is 1 past 7001. The upper bound is the
    // last packet held, 7302.
    EXPECT_EQ(Last().sack.entries, std::vector<uint16_t>{1});
    EXPECT_EQ(Last().sack.upper_bound, kSynSeq + 302);

    // A few more: still more than 255 held, so they wait for a round trip.
    before = SentCount();
    FromInitiator(Utp2::ST_DATA, kSynSeq + 303, "y");
    Pass(10);
    EXPECT_EQ(SentCount(), before);
    // 10 + 31 ms is just over the 40 ms round trip.
    Pass(31);
    EXPECT_EQ(SentCount(), before + 1);

    // The hole filled: everything delivered in order, acknowledged at once.
    before = SentCount();
    FromInitiator(Utp2::ST_DATA, kSynSeq + 2, "z");
    EXPECT_EQ(recorder_.received[socket_], "firstz" + std::string(300, 'x') + "y");
    Pass();
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.ack_nr, kSynSeq + 303);
    // Filling 7002 empties the store, so there is no hole left to list and no wait.
    EXPECT_TRUE(Last().sack.entries.empty());
}

}  // namespace
