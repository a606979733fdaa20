// The first-generation engine's data path against a peer played by hand:
// coalescing and the hold on a partial packet, the peer's window, far and
// old packets, selective acknowledgements, and the end of the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/utp/utp1_test_support.h"

namespace {

using namespace utp1_test;
using Utp1::ST_DATA;
using Utp1::ST_FIN;
using Utp1::ST_STATE;

class Utp1DataPathTest : public RawPeerTest {
protected:
    // Returns the engine's count of bytes taken, which can be less than offered, or 0 while the
    // window is shut. socket_ is null until Connect() has run, so every helper here depends on
    // that call.
    int64_t Write(const std::string& bytes) {
        return socket_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Peer data at `seq` with an acknowledgement of nothing new.
    void PeerData(uint16_t seq, const std::string& payload, uint8_t type = ST_DATA) {
        // seq_nr is the number the next outgoing packet will get, so one less names the newest
        // packet sent. The tests that use this helper write no data, so nothing is in flight to be
        // acknowledged.
        FromPeer(type, seq, static_cast<uint16_t>(socket_->seq_nr - 1), payload);
    }
};

TEST_F(Utp1DataPathTest, SmallWritesCoalesceBehindAFullPacketInFlight) {
    Connect();
    // Opens the congestion window wide, so that only the hold on a partial packet can keep the
    // small writes back.
    socket_->max_window = 100000;
    const uint32_t payload = socket_->PayloadSize();
    const size_t before = SentCount();
    ASSERT_EQ(Write(std::string(payload, 'a')), payload);
    ASSERT_EQ(SentCount(), before + 1);
    const uint16_t full_seq = Last().header.seq_nr;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(std::string(100, 'b')), 100);
    // The partial packet waits while the full one flies.
    EXPECT_EQ(SentCount(), before + 1);
    // One full packet in flight, and one partial packet that has gathered all three 100-byte
    // writes.
    EXPECT_EQ(socket_->cur_window_packets, 2);

    FromPeer(ST_STATE, kPeerSeq, full_seq);
    ASSERT_EQ(SentCount(), before + 2);
    // A 20-byte header plus the 300 gathered bytes.
    EXPECT_EQ(Sent().back().bytes.size(), 320u);
    EXPECT_EQ(Last().payload, std::vector<uint8_t>(300, 'b'));
    EXPECT_EQ(Last().header.seq_nr, static_cast<uint16_t>(full_seq + 1));
}

TEST_F(Utp1DataPathTest, ZeroWindowHoldsDataUntilFifteenSecondsPass) {
    Connect();
    // Acknowledges the SYN a second time, so the advertised window of zero is the only news in it.
    FromPeer(ST_STATE, kPeerSeq, syn_seq_, "", 0);
    EXPECT_EQ(socket_->wnduser, 0u);
    const size_t before = SentCount();
    // A shut window is no error: Write takes nothing, returns 0 and marks the socket full, which
    // is what later earns it a writable event.
    EXPECT_EQ(Write(std::string(5000, 'z')), 0);
    EXPECT_EQ(socket_->state, Utp1::CS_CONNECTED_FULL);
    Pass(14000);
    EXPECT_EQ(socket_->state, Utp1::CS_CONNECTED_FULL);
    EXPECT_FALSE(recorder_.HasState(socket_, UTP_STATE_WRITABLE));

    Pass(1500);
    // After 14 s and 1.5 s more the timer itself puts a small window in place, with no word from
    // the peer. Without it, a lost window update would stall both sides for good.
    EXPECT_EQ(socket_->wnduser, UTPSocket::kZeroWindowProbe);
    EXPECT_TRUE(recorder_.HasState(socket_, UTP_STATE_WRITABLE));
    const int64_t taken = Write(std::string(5000, 'z'));
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, 1435);
    size_t data_bytes = 0;
    // Counting starts before the first Write, so a byte that slipped out while the window was shut
    // would break the equality below.
    for (size_t i = before; i < SentCount(); ++i) {
        const Parsed parsed = Parse(Sent()[i]);
        if (parsed.header.type == ST_DATA) data_bytes += parsed.payload.size();
    }
    EXPECT_EQ(data_bytes, static_cast<size_t>(taken));
}

TEST_F(Utp1DataPathTest, FarPacketsAreDroppedSilentlyAndOldOnesReacknowledged) {
    Connect();
    PeerData(kPeerSeq, "one");
    Pass();
    const size_t before = SentCount();

    // The next expected number is 1001, so this one is 3001, too far ahead to be buffered. It must
    // not even queue an acknowledgement.
    PeerData(kPeerSeq + 1 + 2000, "far");
    EXPECT_EQ(context_->DeferredAckCount(), 0u);
    Pass();
    EXPECT_EQ(SentCount(), before);

    // Number 901 was passed long ago. It is acknowledged again, because a peer that resends may
    // have lost the first acknowledgement.
    PeerData(kPeerSeq + 1 - 100, "old");
    EXPECT_EQ(context_->DeferredAckCount(), 1u);
    Pass();
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.type, ST_STATE);
    EXPECT_EQ(Last().header.ack_nr, kPeerSeq);
    EXPECT_EQ(recorder_.received[socket_], "one");
}

TEST_F(Utp1DataPathTest, SelectiveAcknowledgementNamesPacketsBeyondAHole) {
    Connect();
    // Packets kPeerSeq .. +4 in order, +6 beyond a hole; +5, +7, +8 lost.
    for (uint16_t i = 0; i <= 4; ++i) PeerData(kPeerSeq + i, "d" + std::to_string(i));
    // The socket now holds 1006 while 1005 is missing, so its cumulative acknowledgement stays at
    // 1004.
    PeerData(kPeerSeq + 6, "d6");
    EXPECT_EQ(socket_->reorder_count, 1u);
    Pass();
    const Parsed ack = Last();
    EXPECT_EQ(ack.header.type, ST_STATE);
    EXPECT_EQ(ack.header.ack_nr, kPeerSeq + 4);
    EXPECT_EQ(Sent().back().bytes.size(), Utp1::kSackDatagramSize);
    // The first bit stands for ack_nr + 2, since ack_nr + 1 is the hole itself: 1004 + 2 = 1006
    // sets bit 0, and 1007 and beyond stay clear.
    EXPECT_EQ(ack.sack, (std::vector<uint8_t>{0x01, 0, 0, 0}));

    // The hole filled: both delivered in order, and no more selective
    // acknowledgement.
    PeerData(kPeerSeq + 5, "d5");
    EXPECT_EQ(recorder_.received[socket_], "d0d1d2d3d4d5d6");
    Pass();
    EXPECT_EQ(Last().header.ack_nr, kPeerSeq + 6);
    EXPECT_TRUE(Last().sack.empty());
}

TEST_F(Utp1DataPathTest, FinAheadOfItsPredecessorEndsTheStreamOnceItArrives) {
    Connect();
    // Numbers 1000 to 1008 carry "a" to "i". The FIN takes 1010, which leaves 1009 as the hole.
    for (uint16_t i = 0; i < 9; ++i) PeerData(kPeerSeq + i, std::string(1, 'a' + i));
    PeerData(kPeerSeq + 10, "", ST_FIN);
    // A packet beyond the end of the stream is never taken.
    PeerData(kPeerSeq + 11, "late");
    // Only the FIN is held. got_fin is set as soon as it arrives, but the end is reported only
    // after every byte before it has been delivered.
    EXPECT_EQ(socket_->reorder_count, 1u);
    EXPECT_FALSE(recorder_.HasState(socket_, UTP_STATE_EOF));
    EXPECT_TRUE(socket_->got_fin);

    PeerData(kPeerSeq + 9, "j");
    EXPECT_EQ(recorder_.received[socket_], "abcdefghij");
    EXPECT_TRUE(recorder_.HasState(socket_, UTP_STATE_EOF));
    EXPECT_EQ(socket_->state, Utp1::CS_GOT_FIN);
    // No Pass() has run since the hole was filled, so this acknowledgement went out at once and
    // was not deferred.
    EXPECT_EQ(Last().header.ack_nr, kPeerSeq + 10);

    // Its owner lets go, and the socket goes when its deadline passes.
    socket_->Release();
    Pass(1000);
    EXPECT_EQ(context_->SocketCount(), 0u);
}

TEST_F(Utp1DataPathTest, WritesOnlyOnAConnectedSocketAndUpToTheWindow) {
    auto* fresh = static_cast<UTPSocket*>(context_->CreateSocket());
    // A valid write on an unconnected socket returns 0, not the -1 that bad arguments get.
    EXPECT_EQ(fresh->Write(reinterpret_cast<const uint8_t*>("x"), 1), 0);
    fresh->Release();

    Connect();
    socket_->max_window = 5000;
    const uint32_t payload = socket_->PayloadSize();
    // Of 20000 bytes the window of 5000 admits three whole packets. Write reports that part and
    // leaves the rest to the caller.
    EXPECT_EQ(Write(std::string(20000, 'w')), 3 * payload);
    EXPECT_EQ(socket_->state, Utp1::CS_CONNECTED_FULL);
    EXPECT_EQ(Write("more"), 0);
    const uint16_t newest = static_cast<uint16_t>(socket_->seq_nr - 1);
    // Acknowledging the newest packet covers all three, which empties the window and makes the
    // socket writable again.
    FromPeer(ST_STATE, kPeerSeq, newest);
    EXPECT_EQ(socket_->state, Utp1::CS_CONNECTED);
    EXPECT_TRUE(recorder_.HasState(socket_, UTP_STATE_WRITABLE));
    EXPECT_EQ(socket_->cur_window_packets, 0);
    EXPECT_EQ(socket_->cur_window, 0u);
}

TEST_F(Utp1DataPathTest, DrainedReceiveBufferReopensTheWindowAtOnce) {
    // The recorder gives this number when the engine asks how much the owner has yet to read. With
    // 1 MiB unread, no room is left to advertise.
    recorder_.read_buffer = 1 << 20;
    Connect();
    PeerData(kPeerSeq, "fill");
    Pass();
    EXPECT_EQ(Last().header.window, 0u);
    const size_t before = SentCount();
    recorder_.read_buffer = 0;
    socket_->ReadDrained();
    // The update leaves inside ReadDrained itself. A peer stopped by a zero window sends nothing
    // that could prompt one.
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.type, ST_STATE);
    EXPECT_EQ(Last().header.window, socket_->opt_rcvbuf);
    // A window that did not grow sends nothing.
    socket_->ReadDrained();
    EXPECT_EQ(SentCount(), before + 1);
}

TEST_F(Utp1DataPathTest, IdleConnectionSendsKeepAlives) {
    Connect();
    PeerData(kPeerSeq, "x");
    Pass();
    const size_t before = SentCount();
    Pass(28000);
    EXPECT_EQ(SentCount(), before);
    Pass(1500);
    ASSERT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Last().header.type, ST_STATE);
    // Number 1000 has already been received, yet the keep-alive carries 999, an old
    // acknowledgement that tells the peer nothing new.
    EXPECT_EQ(Last().header.ack_nr, kPeerSeq - 1);
}

TEST_F(Utp1DataPathTest, FinAcknowledgedEndsAReleasedSocketWithoutACallback) {
    Connect();
    ASSERT_EQ(Write("bye"), 3);
    const uint16_t data_seq = Last().header.seq_nr;
    // The state changes at once, although the FIN is still queued behind "bye".
    socket_->Release();
    EXPECT_EQ(socket_->state, Utp1::CS_FIN_SENT);
    // The FIN waits behind the data in flight, as any partial packet.
    EXPECT_EQ(Last().header.type, ST_DATA);
    FromPeer(ST_STATE, kPeerSeq, data_seq);
    EXPECT_EQ(socket_->state, Utp1::CS_FIN_SENT);
    const Parsed fin = Last();
    EXPECT_EQ(fin.header.seq_nr, static_cast<uint16_t>(data_seq + 1));
    EXPECT_EQ(fin.header.type, ST_FIN);
    FromPeer(ST_STATE, kPeerSeq, fin.header.seq_nr);
    EXPECT_EQ(socket_->state, Utp1::CS_DESTROY);
    const size_t events = recorder_.states[socket_].size();
    Pass();
    EXPECT_EQ(context_->SocketCount(), 0u);
    // The socket is gone by now, and its pointer serves only as a map key.
    EXPECT_EQ(recorder_.states[socket_].size(), events);
}

}  // namespace
