// The second-generation send path against a peer played by hand: the hold
// on a lone partial packet, resends on selective acknowledgements, the
// overflow of a receiver's list, retransmission time-outs, the send buffer
// and closing with data still queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;

class Utp2SendTest : public RawPeerTest {
protected:
    uint32_t Payload() { return socket_->PayloadSize(); }
    // The sequence number of the first data packet.
    uint32_t FirstData() { return syn_seq_ + 1; }
    int64_t WriteBytes(size_t count, char fill = 'd') {
        const std::string bytes(count, fill);
        return socket_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // A plain acknowledgement from the peer.
    void AckFromPeer(uint32_t ack_nr) { FromPeer(Utp2::ST_STATE, kPeerSeq, ack_nr); }
    void Advance(uint64_t ms) { link_.now_us += ms * 1000; }
};

TEST_F(Utp2SendTest, ALonePartialPacketGoesAtOnceButWaitsWhileAnotherFlies) {
    Connect();
    ASSERT_EQ(WriteBytes(100), 100);
    // Writing only queues.
    const size_t before = SentCount();
    EXPECT_EQ(socket_->send_queue.size(), 1u);
    Pass();
    std::vector<Parsed> data = DataSince(before);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].payload.size(), 100u);
    EXPECT_EQ(data[0].header.seq_nr, FirstData());
    EXPECT_EQ(data[0].header.connection_id, socket_->send_id);
    EXPECT_EQ(data[0].header.ack_nr, kPeerSeq - 1);

    // Two writes of 500 while the first packet flies: one packet of 1000
    // bytes, held.
    ASSERT_EQ(WriteBytes(500, 'a'), 500);
    ASSERT_EQ(WriteBytes(500, 'b'), 500);
    ASSERT_EQ(socket_->send_queue.size(), 1u);
    EXPECT_EQ(socket_->send_queue.front()->payload, 1000u);
    Pass(5);
    EXPECT_EQ(DataSince(before).size(), 1u);

    // The acknowledgement of the first lets it go at once, without a pass.
    AckFromPeer(FirstData());
    data = DataSince(before);
    ASSERT_EQ(data.size(), 2u);
    std::vector<uint8_t> expected(500, 'a');
    expected.resize(1000, 'b');
    EXPECT_EQ(data[1].payload, expected);
    EXPECT_EQ(data[1].header.seq_nr, FirstData() + 1);
}

TEST_F(Utp2SendTest, AHeldPacketFilledPastOnePacketGoesOut) {
    Connect();
    ASSERT_EQ(WriteBytes(100), 100);
    Pass();
    const size_t before = SentCount();
    ASSERT_EQ(WriteBytes(Payload() - 10), Payload() - 10);
    Pass();
    EXPECT_TRUE(DataSince(before).empty());
    // Twenty more bytes fill the held packet and start another.
    ASSERT_EQ(WriteBytes(20), 20);
    Pass();
    // The full packet goes; the ten bytes behind it wait in their turn.
    const std::vector<Parsed> data = DataSince(before);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].payload.size(), Payload());
}

TEST_F(Utp2SendTest, AListedPacketIsResentAtOnceThenOnlyWhenItsResendIsOld) {
    Connect(50000);
    ASSERT_EQ(WriteBytes(10 * Payload()), 10 * Payload());
    Pass();
    ASSERT_EQ(socket_->in_flight.size(), 10u);
    const uint32_t first = FirstData();
    const uint32_t seventh = first + 6;

    // 50 ms later: all but the seventh arrived.
    Advance(50);
    SackFromPeer(first + 5, first + 9, {1});
    ASSERT_EQ(socket_->send_queue.size(), 1u);
    EXPECT_EQ(socket_->send_queue.front()->seq_nr(), seventh);
    EXPECT_TRUE(socket_->in_flight.empty());
    EXPECT_EQ(socket_->stats.lost, 1u);
    EXPECT_EQ(socket_->smoothed_rtt, 50000u);

    const size_t before = SentCount();
    Pass();
    std::vector<Parsed> data = DataSince(before);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].header.seq_nr, seventh);
    EXPECT_EQ(socket_->stats.retransmissions, 1u);

    // Listed again 10 ms after the resend: it may still be on its way.
    Advance(10);
    SackFromPeer(first + 5, first + 9, {1});
    EXPECT_TRUE(socket_->send_queue.empty());
    EXPECT_EQ(socket_->in_flight.count(seventh), 1u);

    // Listed more than two round trips after the resend: queued again.
    Advance(95);
    SackFromPeer(first + 5, first + 9, {1});
    ASSERT_EQ(socket_->send_queue.size(), 1u);
    EXPECT_EQ(socket_->send_queue.front()->seq_nr(), seventh);

    // An acknowledgement older than the last one applied changes nothing.
    Pass();
    ASSERT_EQ(socket_->in_flight.size(), 1u);
    context_->SetOption(Utp2::UTP2_LOG_DEBUG, 1);
    SackFromPeer(first + 5, first + 8, {});
    EXPECT_EQ(socket_->in_flight.size(), 1u);
    EXPECT_EQ(socket_->last_selective_ack_nr, first + 9);
    EXPECT_TRUE(recorder_.Logged("process_selective_ack() out of order selective ack"));

    // The last hole filled: everything is acknowledged, which is reported
    // once (as after the handshake).
    const int all_acked = recorder_.StateCount(socket_, Utp2::UTP2_STATE_ALL_ACKED);
    SackFromPeer(first + 9, first + 9, {});
    EXPECT_TRUE(socket_->in_flight.empty());
    EXPECT_EQ(recorder_.StateCount(socket_, Utp2::UTP2_STATE_ALL_ACKED), all_acked + 1);
    SackFromPeer(first + 9, first + 9, {});
    EXPECT_EQ(recorder_.StateCount(socket_, Utp2::UTP2_STATE_ALL_ACKED), all_acked + 1);
    EXPECT_EQ(socket_->deadline_ms, 0u);
}

TEST_F(Utp2SendTest, SixHundredHolesAreListedUpToTheFiveHundredth) {
    Connect();
    // Every other packet of 1200 from the peer: holes at kPeerSeq,
    // kPeerSeq + 2, ...
    for (uint32_t k = 0; k < 600; ++k) {
        FromPeer(Utp2::ST_DATA, kPeerSeq + 2 * k + 1, syn_seq_, "p");
    }
    EXPECT_EQ(socket_->OutOfOrderCount(), 600u);
    const size_t before = SentCount();
    Pass();
    ASSERT_GT(SentCount(), before);
    const Parsed ack = Last();
    ASSERT_TRUE(ack.has_sack);
    EXPECT_EQ(ack.header.ack_nr, kPeerSeq - 1);
    ASSERT_EQ(ack.sack.entries.size(), 500u);
    for (size_t i = 0; i < 500; ++i) EXPECT_EQ(ack.sack.entries[i], 2 * i + 1) << i;
    // The 500th hole.
    EXPECT_EQ(ack.sack.upper_bound, kPeerSeq + 998);
    EXPECT_EQ(Sent().back().bytes.size(), 18u + 1000u);
}

TEST_F(Utp2SendTest, AnOverflowingListLetsOnlyResendsOutUntilAShorterOneComes) {
    // A fixed fast rate, so that the window does not hold packets back.
    context_->SetOption(Utp2::UTP2_CONGESTION, Utp2::kCongestionConst);
    context_->SetOption(Utp2::UTP2_MAX_RATE, 1000000000);
    Connect();
    ASSERT_EQ(WriteBytes(600 * Payload()), 600 * Payload());
    for (int i = 0; i < 10 && !socket_->send_queue.empty(); ++i) Pass();
    ASSERT_EQ(socket_->in_flight.size(), 600u);
    const uint32_t first = FirstData();

    // The peer misses the first 500: its list is full.
    std::vector<uint16_t> holes;
    for (uint16_t distance = 1; distance <= 500; ++distance) holes.push_back(distance);
    SackFromPeer(first - 1, first + 499, holes);
    EXPECT_TRUE(socket_->overflow);
    ASSERT_EQ(socket_->send_queue.size(), 500u);
    EXPECT_EQ(socket_->stats.lost, 500u);

    ASSERT_EQ(WriteBytes(5 * Payload()), 5 * Payload());
    size_t before = SentCount();
    for (int i = 0; i < 10; ++i) Pass();
    std::vector<Parsed> data = DataSince(before);
    ASSERT_EQ(data.size(), 500u);
    for (const Parsed& packet : data)
        EXPECT_TRUE(Utp2::SeqBefore(packet.header.seq_nr, first + 500));
    EXPECT_EQ(socket_->send_queue.size(), 5u);

    // A list that is not full clears the overflow; the new packets follow.
    SackFromPeer(first + 599, first + 599, {});
    EXPECT_FALSE(socket_->overflow);
    EXPECT_TRUE(socket_->in_flight.empty());
    before = SentCount();
    Pass();
    data = DataSince(before);
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0].header.seq_nr, first + 600);
}

TEST_F(Utp2SendTest, UnacknowledgedDataIsResentThreeTimesWithDoublingTimeoutsThenResets) {
    context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    Connect();
    const uint64_t start_ms = link_.now_ms();
    ASSERT_EQ(WriteBytes(2 * Payload()), 2 * Payload());
    EXPECT_EQ(socket_->deadline_ms, start_ms + 3000);
    ASSERT_TRUE(link_.RunUntil([&] { return socket_->state == Utp2::CS_RESET; }, 60000000, 10000));
    EXPECT_TRUE(recorder_.HasError(socket_, Utp2::UTP2_ETIMEDOUT));

    // The first packet's transmissions, in ms from the write.
    std::vector<uint64_t> first_sent;
    for (const utp_test::Datagram& datagram : Sent()) {
        const Parsed parsed = Parse(datagram);
        if (parsed.header.type == Utp2::ST_DATA && parsed.header.seq_nr == FirstData()) {
            first_sent.push_back(datagram.sent_us / 1000 - start_ms);
        }
    }
    ASSERT_EQ(first_sent.size(), 4u);
    // Sent at the first pass, 10 ms on; expiries at 3, 3 + 6, 3 + 6 + 12 s,
    // each seen up to 110 ms late.
    const uint64_t expected[] = {0, 3000, 9000, 21000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(first_sent[i], expected[i]) << i;
        EXPECT_LE(first_sent[i], expected[i] + 10 + 120 * i) << i;
    }
    const uint64_t reset_ms = link_.now_ms() - start_ms;
    EXPECT_GE(reset_ms, 45000u);
    EXPECT_LE(reset_ms, 45000u + 480);
    EXPECT_TRUE(recorder_.Logged("timeout, resending 1/6000"));
    EXPECT_TRUE(recorder_.Logged("timeout, resending 3/24000"));
    EXPECT_EQ(socket_->stats.lost, 6u);
}

TEST_F(Utp2SendTest, AFullSendBufferStopsWritesUntilItDrains) {
    context_->SetOption(Utp2::UTP2_SNDBUF, 20 * 1460);
    Connect();
    const std::string big(100 * Payload(), 'z');
    const int64_t taken = socket_->Write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    // Packets are added while the queue holds no more than the buffer.
    EXPECT_EQ(taken, 21 * static_cast<int64_t>(Payload()));
    EXPECT_EQ(socket_->state, Utp2::CS_CONNECTED_FULL);
    EXPECT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>(big.data()), 10), 0);

    // Below 70 % of the buffer queued, the owner hears it may write.
    for (int i = 0; i < 20 && socket_->state == Utp2::CS_CONNECTED_FULL; ++i) {
        Pass();
        if (!socket_->in_flight.empty()) AckFromPeer(socket_->in_flight.rbegin()->first);
    }
    EXPECT_EQ(socket_->state, Utp2::CS_CONNECTED);
    EXPECT_EQ(recorder_.StateCount(socket_, UTP_STATE_WRITABLE), 1);
    EXPECT_LT(socket_->send_queue.size() * Payload(), 0.7 * 20 * 1460);
}

TEST_F(Utp2SendTest, ClosingSendsTheFinBehindQueuedDataAndWaitsForAllOfIt) {
    Connect();
    const int all_acked = recorder_.StateCount(socket_, Utp2::UTP2_STATE_ALL_ACKED);
    // The peer sent two packets; the first is lost. Its acknowledgements
    // carry its next sequence number.
    auto ack = [&](uint32_t ack_nr) { FromPeer(Utp2::ST_STATE, kPeerSeq + 2, ack_nr); };
    // A hole in what the peer sent: given up at close.
    FromPeer(Utp2::ST_DATA, kPeerSeq + 1, syn_seq_, "later");
    ASSERT_EQ(WriteBytes(30 * Payload()), 30 * Payload());
    Pass();
    const size_t in_flight = socket_->in_flight.size();
    ASSERT_GT(in_flight, 0u);
    ASSERT_LT(in_flight, 30u);
    socket_->Release();
    EXPECT_EQ(socket_->state, Utp2::CS_FIN_SENT);
    EXPECT_EQ(socket_->ack_nr, kPeerSeq + 1);
    EXPECT_EQ(socket_->OutOfOrderCount(), 0u);
    EXPECT_FALSE(socket_->ReceivedBit(kPeerSeq + 1));
    EXPECT_TRUE(recorder_.received[socket_].empty());
    const uint32_t fin_seq = FirstData() + 30;
    EXPECT_EQ(socket_->send_queue.back()->seq_nr(), fin_seq);
    EXPECT_EQ(socket_->send_queue.back()->type(), Utp2::ST_FIN);

    // Everything in flight acknowledged while packets still wait: the
    // socket stays until the peer has them all.
    ack(socket_->in_flight.rbegin()->first);
    EXPECT_TRUE(socket_->in_flight.empty());
    EXPECT_EQ(socket_->state, Utp2::CS_FIN_SENT);
    for (int i = 0; i < 100 && socket_->state == Utp2::CS_FIN_SENT; ++i) {
        Pass();
        if (!socket_->in_flight.empty()) ack(socket_->in_flight.rbegin()->first);
    }
    EXPECT_EQ(socket_->state, Utp2::CS_DESTROY);
    // Every packet and the FIN went out in order the first time.
    std::vector<uint32_t> seqs;
    for (const Parsed& data : DataSince(0)) seqs.push_back(data.header.seq_nr);
    ASSERT_EQ(seqs.size(), 31u);
    for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(seqs[i], FirstData() + i);
    EXPECT_EQ(DataSince(0).back().header.type, Utp2::ST_FIN);
    EXPECT_EQ(DataSince(0).back().header.ack_nr, kPeerSeq + 1);
    // No report that everything was acknowledged while closing.
    EXPECT_EQ(recorder_.StateCount(socket_, Utp2::UTP2_STATE_ALL_ACKED), all_acked);
    Pass(200);
    EXPECT_EQ(context_->SocketCount(), 0u);
}

}  // namespace
