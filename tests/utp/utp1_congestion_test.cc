// The first-generation engine's rate and loss decisions: the delay-based
// window, delay measurements, round-trip estimates, resends on selective
// acknowledgements and timeouts, and the path MTU search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/utp/utp1_delay_history.h"
#include "tests/utp/utp1_test_support.h"

namespace {

using namespace utp1_test;
using Utp1::DelayHistory;
using Utp1::ST_DATA;
using Utp1::ST_STATE;

// Sets the socket's congestion state directly and then calls the control step or feeds it packets,
// so each decision can be checked without first building up that state through real traffic.
class Utp1CongestionTest : public RawPeerTest {
protected:
    // Returns the socket's own result, so callers can check how many bytes were accepted.
    int64_t Write(size_t bytes) {
        const std::string data(bytes, 'c');
        return socket_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    // Our history's value made `delay_us` of queuing delay.
    void SetOurDelay(uint32_t delay_us) {
        // The first sample fixes the base at 1000. The later ones must fill the whole set of
        // current samples, because the value is the lowest of them above the base and a leftover
        // 1000 would make it 0. For a delay of 50000 they are 51000, giving 51000 - 1000 = 50000.
        socket_->our_hist.Clear(link_.now_ms());
        socket_->our_hist.Add(1000, link_.now_ms());
        for (int i = 0; i < DelayHistory::kCurrentSamples; ++i) {
            socket_->our_hist.Add(1000 + delay_us, link_.now_ms());
        }
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_EQ(socket_->our_hist.Value(), delay_us);
    }
    // Congestion avoidance with a window last full just now.
    void Steady(uint32_t window) {
        socket_->slow_start = false;
        socket_->max_window = window;
        // Without a recent full window the sender counts as limited by its application, and the
        // window would not grow.
        socket_->last_maxed_out_window = context_->current_ms;
    }
    // Lists the sequence numbers of data datagrams from the given index in the sent list onwards,
    // in sending order. Resends are included and other packet types skipped, so a count taken
    // beforehand isolates what one event caused.
    std::vector<uint16_t> DataSeqsSince(size_t from) {
        std::vector<uint16_t> seqs;
        for (size_t i = from; i < SentCount(); ++i) {
            const Parsed parsed = Parse(Sent()[i]);
            if (parsed.header.type == ST_DATA) seqs.push_back(parsed.header.seq_nr);
        }
        return seqs;
    }
};

TEST(Utp1DelayHistoryTest, KeepsTheLowestBaseAndSamplesAboveIt) {
    DelayHistory history;
    history.Clear(0);
    history.Add(5000, 0);
    history.Add(7000, 10);
    history.Add(6000, 20);
    history.Add(5500, 30);
    EXPECT_EQ(history.delay_base(), 5000u);
    // The samples above the base are 0, 2000, 1000 and 500. The result is 500 and not 0, so the
    // first sample has already dropped out of the current set.
    EXPECT_EQ(history.Value(), 500u);
    history.Add(4000, 40);
    // A new minimum becomes the base at once, and the sample that set it lies 0 above it.
    EXPECT_EQ(history.delay_base(), 4000u);
    EXPECT_EQ(history.Value(), 0u);
    history.Shift(100);
    // The shift moves the base itself: 4000 + 100 = 4100.
    EXPECT_EQ(history.delay_base(), 4100u);
    // Wrapping: a sample just below 2^32 comes before one just above 0.
    DelayHistory wrapped;
    wrapped.Clear(0);
    wrapped.Add(10, 0);
    wrapped.Add(0xFFFFFFF0u, 1);
    // Seen modulo 2^32, 0xFFFFFFF0 lies 26 before 10, so it is the lower of the two although its
    // plain value is larger.
    EXPECT_EQ(wrapped.delay_base(), 0xFFFFFFF0u);
    // After 13 one-minute slots the old minimum is forgotten.
    DelayHistory aging;
    aging.Clear(0);
    aging.Add(1000, 0);
    // Steps of 60001 ms are just over a minute, so each sample falls into a new slot and the
    // thirteenth displaces the one holding 1000.
    for (uint64_t minute = 1; minute <= 13; ++minute) aging.Add(3000, minute * 60001);
    EXPECT_EQ(aging.delay_base(), 3000u);
}

TEST_F(Utp1CongestionTest, WindowGrowsAtMostThreeKilobytesPerWindowBelowTargetAndShrinksAbove) {
    Connect();
    // Half of the 100000 us target, so there is room to grow but not at the full rate.
    SetOurDelay(50000);
    Steady(100000);
    socket_->ApplyCongestionControl(100000, 1, UINT64_MAX);
    const uint32_t grown = socket_->max_window;
    EXPECT_GT(grown, 100000u);
    EXPECT_LE(grown, 103000u);
    // Half the window acknowledged earns at most half the gain.
    Steady(100000);
    socket_->ApplyCongestionControl(50000, 1, UINT64_MAX);
    // The extra 1 allows for integer rounding in the two gains.
    EXPECT_LE(socket_->max_window - 100000u, (grown - 100000u) / 2 + 1);

    // Now 50000 us above the target, which turns the gain negative; the loss is bounded by 3000
    // bytes just as the growth was.
    SetOurDelay(150000);
    Steady(100000);
    socket_->ApplyCongestionControl(100000, 1, UINT64_MAX);
    EXPECT_LT(socket_->max_window, 100000u);
    EXPECT_GE(socket_->max_window, 97000u);
    // However long the delay stays high, the window stays at least 10.
    Steady(20);
    SetOurDelay(4000000);
    // Repeated so that the floor is tested under continued pressure and not just reached once.
    for (int i = 0; i < 50; ++i) socket_->ApplyCongestionControl(20, 1, UINT64_MAX);
    EXPECT_EQ(socket_->max_window, UTPSocket::kMinWindow);
}

TEST_F(Utp1CongestionTest, ApplicationLimitedSenderDoesNotGrow) {
    Connect();
    // Time moves on before the last full window is placed 2000 ms in the past.
    link_.Step(2000000);
    SetOurDelay(0);
    socket_->slow_start = false;
    socket_->max_window = 50000;
    socket_->last_maxed_out_window = context_->current_ms - 2000;
    // With no queuing delay and a whole window acknowledged, only the old time of the last full
    // window can hold back growth here.
    socket_->ApplyCongestionControl(50000, 1, UINT64_MAX);
    EXPECT_EQ(socket_->max_window, 50000u);
    // Bad delay still shrinks it.
    SetOurDelay(200000);
    socket_->ApplyCongestionControl(50000, 1, UINT64_MAX);
    // The limit applies to growth alone; a shrink goes through although the window was not full
    // lately.
    EXPECT_LT(socket_->max_window, 50000u);
}

TEST_F(Utp1CongestionTest, ClockDriftAddsADelayPenalty) {
    Connect();
    SetOurDelay(0);
    Steady(100000);
    socket_->ApplyCongestionControl(100000, 1, UINT64_MAX);
    const uint32_t without = socket_->max_window - 100000;
    socket_->clock_drift = -270000;
    // The window is put back to 100000 so that both gains start from the same size.
    Steady(100000);
    socket_->ApplyCongestionControl(100000, 1, UINT64_MAX);
    const uint32_t with = socket_->max_window - 100000;
    // 10000 us of a 100000 us target is a tenth of the gain.
    EXPECT_EQ(without, 3000u);
    // The drift of -270000 counts as 10000 us of added delay, leaving 90000 of the 100000 us
    // target: 3000 * 0.9 = 2700.
    EXPECT_EQ(with, 2700u);
}

TEST_F(Utp1CongestionTest, SlowStartEndsNearTheTarget) {
    Connect();
    SetOurDelay(0);
    // The helper for a steady window is not used here, because it would switch slow start off.
    socket_->max_window = 10000;
    socket_->ApplyCongestionControl(10000, 1, UINT64_MAX);
    EXPECT_TRUE(socket_->slow_start);
    // In slow start this acknowledgement adds one packet's payload, not the delay-based gain.
    EXPECT_EQ(socket_->max_window, 10000u + socket_->PayloadSize());
    // Still below the 100000 us target, so slow start is seen to end before the target is reached.
    SetOurDelay(95000);
    const uint32_t window = socket_->max_window;
    socket_->ApplyCongestionControl(10000, 1, UINT64_MAX);
    EXPECT_FALSE(socket_->slow_start);
    EXPECT_EQ(socket_->ssthresh, window);
    // The step that leaves slow start records the window as the threshold and does not change it.
    EXPECT_EQ(socket_->max_window, window);
}

TEST_F(Utp1CongestionTest, DelaysOfBothDirectionsAreMeasuredFromTimestamps) {
    Connect();
    // Built by hand so that both timestamp fields can be overwritten before it is delivered.
    std::vector<uint8_t> datagram =
        Datagram(ST_DATA, static_cast<uint16_t>(socket_->receive_id), kPeerSeq,
                 static_cast<uint16_t>(socket_->seq_nr - 1), "x");
    // Pretends that the peer sent this 30000 us ago. The field is 32 bits wide, so the clock is
    // truncated to match.
    Utp1::Put32(datagram.data() + Utp1::kTimestampOffset,
                static_cast<uint32_t>(link_.now_us - 30000));
    Utp1::Put32(datagram.data() + Utp1::kTimestampDifferenceOffset, 42000);
    link_.Inject(kLocal, kPeer, datagram);
    EXPECT_EQ(socket_->reply_micro, 30000u);
    EXPECT_EQ(socket_->their_hist.delay_base(), 30000u);
    // The two histories have different sources: ours takes the 42000 the peer reported back,
    // theirs the 30000 measured on arrival.
    EXPECT_EQ(socket_->our_hist.delay_base(), 42000u);
    Pass();
    // The next packet sent returns our measurement to the peer, which is how each side learns the
    // delay of its own direction.
    EXPECT_EQ(Last().header.timestamp_difference, 30000u);
    EXPECT_EQ(Last().header.timestamp, static_cast<uint32_t>(link_.now_us));
}

TEST_F(Utp1CongestionTest, RoundTripFromFirstTransmissionsOnly) {
    Connect();
    // Clears any estimate left from connecting, so that the next sample counts as the first one.
    socket_->rtt = 0;
    socket_->max_window = 100000;
    ASSERT_EQ(Write(100), 100);
    const uint16_t first = Last().header.seq_nr;
    link_.now_us += 40000;
    FromPeer(ST_STATE, kPeerSeq, first);
    EXPECT_EQ(socket_->rtt, 40u);
    // A first sample of 40 ms sets the variance to half of it, 20. The timeout remains at 1000 ms,
    // far above the round trip.
    EXPECT_EQ(socket_->rtt_var, 20u);
    EXPECT_EQ(socket_->rto, 1000u);

    // A packet resent after a timeout gives no sample.
    ASSERT_EQ(Write(100), 100);
    const uint16_t second = Last().header.seq_nr;
    // Longer than the 1000 ms timeout, so the packet is sent a second time.
    Pass(1100);
    ASSERT_EQ(Last().header.seq_nr, second);
    link_.now_us += 700000;
    FromPeer(ST_STATE, kPeerSeq, second);
    // The acknowledgement could answer either transmission, 1800 ms or 700 ms ago, so the estimate
    // is left alone.
    EXPECT_EQ(socket_->rtt, 40u);
    EXPECT_EQ(socket_->rto, 1000u);
    // Giving no sample does not stop the acknowledgement from clearing the packet out of the
    // window.
    EXPECT_EQ(socket_->cur_window_packets, 0);
    EXPECT_EQ(socket_->cur_window, 0u);
}

TEST_F(Utp1CongestionTest, SelectiveAcknowledgementResendsFourOldestHolesAndHalvesOnce) {
    // A start more than half the sequence space away from 1.
    context_->SetCallback(UTP_GET_RANDOM, [](UtpCallbackArgs&) -> uint64_t { return 40000; });
    Connect();
    // Eight packets of at most 1402 bytes come to under 12000, so the window does not hold any of
    // them back.
    socket_->max_window = 100000;
    socket_->slow_start = false;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Write(socket_->PayloadSize()), socket_->PayloadSize());
    const std::vector<uint16_t> sent = DataSeqsSince(0);
    ASSERT_EQ(sent.size(), 8u);
    const uint16_t s = sent[0];
    const size_t before = SentCount();

    // Nothing new acknowledged (ack_nr is the request's); base = s + 1:
    // base+3 .. base+5 arrived, base .. base+2 and base-1 did not.
    FromPeer(ST_STATE, kPeerSeq, syn_seq_, "", 1 << 20, {0x38, 0, 0, 0});
    // 0x38 has bits 3, 4 and 5 set, counted from the lowest, which stand for s + 4 to s + 6. The
    // holes below them are s to s + 3. The eighth packet, s + 7, is not resent, as nothing sent
    // after it is known to have arrived.
    EXPECT_EQ(DataSeqsSince(before),
              (std::vector<uint16_t>{s, static_cast<uint16_t>(s + 1), static_cast<uint16_t>(s + 2),
                                     static_cast<uint16_t>(s + 3)}));
    EXPECT_EQ(socket_->max_window, 50000u);
    EXPECT_EQ(socket_->stats.retransmissions, 4u);
    // One for each of the three packets the mask reports.
    EXPECT_EQ(socket_->duplicate_ack, 3u);
    for (uint16_t acked = s + 4; acked != s + 7; ++acked) {
        // Packets reported by the mask leave the send buffer even though the cumulative
        // acknowledgement has not reached them.
        EXPECT_EQ(socket_->outbuf.Get(acked), nullptr) << acked;
    }
    // The same report again: those holes were resent already.
    FromPeer(ST_STATE, kPeerSeq, syn_seq_, "", 1 << 20, {0x38, 0, 0, 0});
    EXPECT_EQ(socket_->stats.retransmissions, 4u);
    EXPECT_EQ(socket_->max_window, 50000u);
}

TEST_F(Utp1CongestionTest, TimeoutResendsTheOldestAndResetsTheWindow) {
    Connect();
    socket_->max_window = 100000;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(socket_->PayloadSize()), socket_->PayloadSize());
    const uint16_t oldest = DataSeqsSince(0)[0];
    const size_t before = SentCount();
    Pass(1100);
    // Three packets were in flight, but the window now has room for one, so only the oldest goes
    // out again.
    EXPECT_EQ(DataSeqsSince(before), std::vector<uint16_t>{oldest});
    EXPECT_EQ(socket_->max_window, socket_->PayloadSize());
    EXPECT_TRUE(socket_->slow_start);
    EXPECT_EQ(socket_->retransmit_count, 1u);
    // Doubled from 1000 ms, so a silent peer is tried less and less often.
    EXPECT_EQ(socket_->retransmit_timeout, 2000u);
    // Just the resent packet counts as in flight; the other two no longer do.
    EXPECT_EQ(socket_->cur_window, socket_->PayloadSize());

    // Three more timeouts in a row, then the connection fails.
    for (int i = 0; i < 3; ++i) Pass(socket_->retransmit_timeout + 100);
    EXPECT_TRUE(recorder_.errors[socket_].empty());
    Pass(socket_->retransmit_timeout + 100);
    EXPECT_EQ(recorder_.errors[socket_], std::vector<int32_t>{Utp1::UTP_ETIMEDOUT});
    EXPECT_EQ(socket_->state, Utp1::CS_RESET);
}

TEST_F(Utp1CongestionTest, LostProbeLowersTheCeilingWithoutAWindowReset) {
    Connect();
    socket_->max_window = 50000;
    ASSERT_EQ(Write(socket_->PayloadSize()), socket_->PayloadSize());
    // The payload plus the header fills the datagram to the ceiling, which makes this packet the
    // probe.
    EXPECT_EQ(Sent().back().bytes.size(), 1402u);
    EXPECT_EQ(Sent().back().flags, 2u);
    EXPECT_EQ(socket_->mtu_probe_size, 1402u);

    Pass(1100);
    EXPECT_EQ(socket_->mtu_ceiling, 1401u);
    EXPECT_EQ(socket_->PacketSize(), 988u);
    // The probe was the only packet in flight, so its loss is blamed on its size and not on
    // congestion. The timeout is not doubled either, though the resend is still counted.
    EXPECT_EQ(socket_->max_window, 50000u);
    EXPECT_EQ(socket_->retransmit_timeout, 1000u);
    EXPECT_EQ(socket_->retransmit_count, 1u);

    // The resent packet keeps its size; new ones are cut to the new size,
    // the first of them the next probe.
    FromPeer(ST_STATE, kPeerSeq, static_cast<uint16_t>(socket_->seq_nr - 1));
    const size_t before = SentCount();
    // At 988 bytes a packet carries 968 after the 20-byte header, so 2000 splits into 968, 968 and
    // 64.
    ASSERT_EQ(Write(2000), 2000);
    // Two full packets leave; the partial third waits for them.
    ASSERT_EQ(SentCount(), before + 2);
    EXPECT_EQ(Sent()[before].bytes.size(), 988u);
    EXPECT_EQ(Sent()[before].flags, 2u);
    EXPECT_EQ(Sent()[before + 1].bytes.size(), 988u);
    EXPECT_EQ(socket_->mtu_probe_size, 988u);
}

TEST_F(Utp1CongestionTest, AcknowledgedProbeEndsTheSearchAndItRestartsAfterThirtyMinutes) {
    Connect();
    socket_->max_window = 50000;
    ASSERT_EQ(Write(socket_->PayloadSize()), socket_->PayloadSize());
    FromPeer(ST_STATE, kPeerSeq, Last().header.seq_nr);
    // The delivered probe raises the floor to 1402, where it meets the ceiling and leaves nothing
    // to search.
    EXPECT_EQ(socket_->mtu_floor, 1402u);
    EXPECT_EQ(socket_->mtu_ceiling, 1402u);
    EXPECT_EQ(socket_->PacketSize(), 1402u);

    // A different answer from the callback makes a restarted search visible in the ceiling.
    context_->SetCallback(UTP_GET_UDP_MTU, [](UtpCallbackArgs&) -> uint64_t { return 1300; });
    for (int i = 0; i <= 30 * 60; ++i) Pass(1000);
    ASSERT_EQ(socket_->state, Utp1::CS_CONNECTED);
    // Time alone does not restart the search; the ceiling changes only with the next write.
    EXPECT_EQ(socket_->mtu_ceiling, 1402u);
    ASSERT_EQ(Write(10), 10);
    EXPECT_EQ(socket_->mtu_ceiling, 1300u);
    EXPECT_EQ(socket_->mtu_floor, Utp1::UTPSocket::kMtuFloor);
}

TEST_F(Utp1CongestionTest, IcmpReportLowersTheCeiling) {
    Connect();
    socket_->max_window = 50000;
    ASSERT_EQ(Write(100), 100);
    // Copied, to stand for the datagram an ICMP error would quote back to its sender.
    const std::vector<uint8_t> quoted = Sent().back().bytes;
    const sockaddr_in peer = utp_test::LoopbackAddress(kPeer);
    EXPECT_EQ(context_->ProcessIcmpFragmentation(quoted.data(), quoted.size(),
                                                 reinterpret_cast<const sockaddr*>(&peer),
                                                 sizeof(peer), 1280),
              1);
    EXPECT_EQ(socket_->mtu_ceiling, 1280u);
    // A size between floor and ceiling is used directly, without going to a midpoint first.
    EXPECT_EQ(socket_->PacketSize(), 1280u);
    // An implausible next-hop size halves the span instead.
    EXPECT_EQ(context_->ProcessIcmpFragmentation(quoted.data(), quoted.size(),
                                                 reinterpret_cast<const sockaddr*>(&peer),
                                                 sizeof(peer), 100),
              1);
    EXPECT_EQ(socket_->mtu_ceiling, (576u + 1280u) / 2);
    // 100 is below the floor of 576, so the ceiling drops to (576 + 1280) / 2 = 928 and the packet
    // size to (576 + 928) / 2 = 752.
    EXPECT_EQ(socket_->PacketSize(), (576u + (576u + 1280u) / 2) / 2);
    // A datagram naming no socket of ours.
    const sockaddr_in other = utp_test::LoopbackAddress(kPeer + 1);
    // The quoted bytes are unchanged and only the port differs, so the address must match as well
    // as the packet's contents.
    EXPECT_EQ(context_->ProcessIcmpFragmentation(quoted.data(), quoted.size(),
                                                 reinterpret_cast<const sockaddr*>(&other),
                                                 sizeof(other), 1280),
              0);
}

}  // namespace
