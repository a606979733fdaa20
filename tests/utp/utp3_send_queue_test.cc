/*
 * Drives one send queue through its whole cycle on a single thread, with no socket and with the
 * time passed in as plain microsecond numbers. Written bytes are cut into numbered packets, a
 * transmit plan hands the due ones to a callback that only records their numbers, and hand-built
 * acknowledgement datagrams release packets or mark them lost. The queue and the rate controller
 * reach the fixture's round-trip pair through pointers, and a test has to call Make before it
 * touches the queue. Acknowledgements that list holes only mark packets; those received leave when
 * the queue is compressed, which each simulated transmit run does first.
 */
#include "sync/utp/utp3_send_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sync/utp/utp3_bits.h"

namespace {

using Utp3::OutgoingPacket;
using Utp3::PacketHeader;
using Utp3::PktType;
using Utp3::SendPlan;
using Utp3::SendQueue;
using Utp3::SequenceNumber;

constexpr uint16_t kQueueConn = 7;
// The most one data packet carries with these settings: a write of 1457 bytes becomes two packets,
// 1456 and 1.
constexpr size_t kPayload = 1456;

// The initial size is clamped to the maximum, so a limit of 4 also starts at 4 instead of 100. One
// slot stays unused: a limit of 4 holds three packets, and the default start of 100 prints as
// cap=99.
Utp3::SocketConfig Utp3SendQueueConfig(int64_t nagle_delay, uint64_t max_pkts = 200000,
                                       uint64_t initial_seq = 1000) {
    Utp3::SocketConfig config;
    config.nagle_delay_max = nagle_delay;
    config.initial_send_buf_pkts = std::min<uint64_t>(100, max_pkts);
    config.max_send_buf_pkts = max_pkts;
    config.initial_seq = initial_seq;
    return config;
}

class SendQueueTest : public testing::Test {
protected:
    void Make(const Utp3::SocketConfig& config) {
        // The old queue holds a pointer to the controller, so it is destroyed before the
        // controller is initialised again. The round-trip pair is not reset here; values a test
        // sets before Make are the ones the controller starts from.
        queue_.reset();
        controller_.Init(&rtt_, config, Utp3::ContextConfig());
        queue_ = std::make_unique<SendQueue>(config, Utp3::ContextConfig(), &rtt_, &controller_);
    }

    // Returns how many bytes the queue accepted, which may be fewer than `length`: three full
    // payloads offered to a queue with one free slot give 1456.
    size_t Write(size_t length, int64_t now = 0) {
        bytes_.assign(length, 0x5A);
        return queue_->Write(Utp3::UserData{bytes_.data(), bytes_.size()}, kQueueConn, now);
    }

    // Payload lengths of the queued packets, oldest first.
    std::vector<size_t> Lengths() {
        std::vector<size_t> lengths;
        for (uint64_t i = 0; i < queue_->Size(); ++i) {
            lengths.push_back(PacketHeader::Read(queue_->At(i).span.data).len_a);
        }
        return lengths;
    }
    std::vector<SequenceNumber> Seqs() {
        std::vector<SequenceNumber> seqs;
        for (uint64_t i = 0; i < queue_->Size(); ++i) seqs.push_back(queue_->At(i).seq);
        return seqs;
    }

    // A cumulative acknowledgement, a bare header whose second sequence field covers `seq` and
    // everything older.
    void Ack(SequenceNumber seq, int64_t now) {
        uint8_t packet[Utp3::kHeaderSize];
        PacketHeader::Acknowledgement(PktType::Ack, kQueueConn, 0, seq, 0, 0).Write(packet);
        queue_->OnAck(packet, sizeof(packet), now);
    }
    // A SackRuns from `low` to `high` listing `missing` as not received.
    void SackRuns(SequenceNumber low, SequenceNumber high,
                  const std::vector<SequenceNumber>& missing, int64_t now) {
        uint8_t holes[64] = {};
        Utp3::RunCursor cursor = Utp3::RunCursor::ForWriting(holes, sizeof(holes));
        std::vector<uint64_t> offsets;
        // A hole is written as its distance back from `high`: with high = s + 6, the missing s + 1
        // and s + 6 become 5 and 0.
        for (SequenceNumber seq : missing) offsets.push_back(high - seq);
        // The cursor gets the distances in ascending order, newest hole first, however the caller
        // listed them.
        std::sort(offsets.begin(), offsets.end());
        // A failed assertion leaves only this helper, so the test would go on without the
        // acknowledgement having been delivered.
        for (uint64_t offset : offsets) ASSERT_TRUE(cursor.Add(offset));
        const size_t length = cursor.Written();
        std::vector<uint8_t> packet(Utp3::kHeaderSize + length);
        PacketHeader::Acknowledgement(PktType::SackRuns, kQueueConn, low, high, 0,
                                      static_cast<uint16_t>(length))
            .Write(packet.data());
        std::memcpy(packet.data() + Utp3::kHeaderSize, holes, length);
        queue_->OnAck(packet.data(), packet.size(), now);
    }

    // One transmit plan at `now` whose passes hand everything they pick to
    // `handed`.
    std::vector<SequenceNumber> Send(int64_t now, bool late_only = false) {
        std::vector<SequenceNumber> handed;
        uint64_t queued = 0;
        uint64_t allowance = 0;
        // Takes received packets out and brings the missing ones to the front before the plan is
        // made, so after Send the indexes passed to At may name other packets than before it.
        queue_->Compress();
        SendPlan plan = queue_->PrepareSend(now, &queued, &allowance);
        last_allowance_ = allowance;
        // Returning true tells the plan that the packet was taken. The callback never refuses, so
        // what limits a run is the queue's own delay, window and pacing.
        const SendPlan::Hand hand = [&](OutgoingPacket& packet) {
            handed.push_back(packet.seq);
            return true;
        };
        // Late packets go first, then new ones, then old ones. With `late_only` just the first
        // pass runs, so a test can watch a retransmission without unsent packets mixing in.
        plan.SendLate(hand);
        if (!late_only) {
            plan.SendNew(hand);
            plan.SendOld(hand);
        }
        queue_->CountRun(plan, handed.size());
        return handed;
    }

    // Members are destroyed in reverse order, so the queue goes before the controller and the
    // round-trip pair it points to. Keep this order.
    Utp3::RttPair rtt_;
    Utp3::RateController controller_;
    std::unique_ptr<SendQueue> queue_;
    std::vector<uint8_t> bytes_;
    // What pacing allowed in the latest Send. It tells a run that found nothing due from a run
    // that was not permitted to send.
    uint64_t last_allowance_ = 0;
};

TEST_F(SendQueueTest, NagleHoldsAPartialPacketUntilItsDelay) {
    Make(Utp3SendQueueConfig(100000));
    EXPECT_EQ(Write(10, 1000000), 10u);
    EXPECT_EQ(queue_->Size(), 0u);
    EXPECT_EQ(queue_->nagle_size(), 10u);
    // The result is true although nothing is released yet, so it does not say whether a packet was
    // made. Only 50000 of the 100000 microseconds have passed; at 1101000 the delay is over and
    // the ten bytes become a packet.
    EXPECT_TRUE(queue_->ReleaseNagle(1050000, kQueueConn, false));
    EXPECT_EQ(queue_->Size(), 0u);
    EXPECT_TRUE(queue_->ReleaseNagle(1101000, kQueueConn, false));
    EXPECT_EQ(Lengths(), std::vector<size_t>{10});
    EXPECT_EQ(queue_->nagle_size(), 0u);

    EXPECT_EQ(Write(20, 2000000), 20u);
    // The last argument forces the release: no time has passed since the write, yet the 20 bytes
    // go into a packet of their own behind the first.
    EXPECT_TRUE(queue_->ReleaseNagle(2000000, kQueueConn, true));
    EXPECT_EQ(Lengths(), (std::vector<size_t>{10, 20}));
    EXPECT_EQ(PacketHeader::Read(queue_->At(1).span.data).kind(), PktType::Data);
    EXPECT_EQ(PacketHeader::Read(queue_->At(1).span.data).conn_id, kQueueConn);
}

// A buffer that is exactly full is not cut until another byte comes, even without a delay: 1000 +
// 456 = 1456 stays buffered. One byte more makes a full packet, and the last byte is then kept
// with a delay or sent as a packet of 1 without one. 4000 bytes give 2 * 1456 and a rest of 1088.
TEST_F(SendQueueTest, WritesCutFullPacketsAndKeepTheRest) {
    struct Case {
        const char* name;
        int64_t nagle_delay;
        // Bytes already waiting in the Nagle buffer.
        size_t buffered;
        size_t write;
        std::vector<size_t> packets;
        size_t kept;
    };
    const std::vector<Case> cases = {
        {"4000 with delay", 100000, 0, 4000, {kPayload, kPayload}, 1088},
        {"fills the buffer, delay", 100000, 1000, 456, {}, kPayload},
        {"one past full, delay", 100000, 1000, 457, {kPayload}, 1},
        {"fills the buffer, no delay", 0, 1000, 456, {}, kPayload},
        {"one past full, no delay", 0, 1000, 457, {kPayload, 1}, 0},
        {"1457 without delay", 0, 0, 1457, {kPayload, 1}, 0},
    };
    for (const Case& c : cases) {
        // A queue of three packets, full while the buffer is filled, so that
        // even a queue without delay keeps the bytes it could not send.
        Make(Utp3SendQueueConfig(c.nagle_delay, 4));
        const SequenceNumber first = queue_->next_seq();
        if (c.buffered != 0) {
            ASSERT_EQ(Write(3 * kPayload), 3 * kPayload) << c.name;
            ASSERT_EQ(Write(c.buffered), c.buffered) << c.name;
            ASSERT_EQ(queue_->nagle_size(), c.buffered) << c.name;
            // Frees all three slots at once. The acknowledgement alone must not turn the buffered
            // bytes into a packet, or the cases would start from a different state.
            Ack(first + 2, 0);
            ASSERT_EQ(queue_->Size(), 0u) << c.name;
        }
        EXPECT_EQ(Write(c.write), c.write) << c.name;
        EXPECT_EQ(Lengths(), c.packets) << c.name;
        EXPECT_EQ(queue_->nagle_size(), c.kept) << c.name;
    }
}

TEST_F(SendQueueTest, FullQueueRefusesUntilAnAckFreesSlots) {
    Make(Utp3SendQueueConfig(0, 4));
    const SequenceNumber first = queue_->next_seq();
    ASSERT_EQ(Write(3 * kPayload), 3 * kPayload);
    // A refused write leaves nothing in the Nagle buffer either, so the caller still owns all the
    // bytes and can offer them again without sending any twice.
    EXPECT_EQ(Write(3 * kPayload), 0u);
    EXPECT_EQ(queue_->nagle_size(), 0u);
    Ack(first, 0);
    // One acknowledged packet frees one slot, so only 1456 of the 4368 bytes are accepted. The
    // sequence number moves by what was queued, 3 + 1, and not by what was offered.
    EXPECT_EQ(Write(3 * kPayload), kPayload);
    EXPECT_EQ(queue_->Size(), 3u);
    EXPECT_EQ(queue_->next_seq(), first + 4);
}

TEST_F(SendQueueTest, CumulativeAckReleasesAcrossTheSequenceWrap) {
    Make(Utp3SendQueueConfig(0, 200000, 0xFFFFFFFEu));
    ASSERT_EQ(Write(6 * kPayload), 6 * kPayload);
    EXPECT_EQ(Seqs(), (std::vector<SequenceNumber>{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2, 3}));
    // Releases four packets, 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1. A plain numeric comparison would
    // fail here, as 0xFFFFFFFF is larger than 1 but older.
    Ack(1, 0);
    EXPECT_EQ(Seqs(), (std::vector<SequenceNumber>{2, 3}));
    // An acknowledgement of numbers already released changes nothing.
    Ack(0xFFFFFFFFu, 0);
    EXPECT_EQ(Seqs(), (std::vector<SequenceNumber>{2, 3}));
}

// The lost packet becomes due 7000 + 1.2 * 20000 = 31000 microseconds after it was sent. The runs
// at 26000 and 31000 find nothing, the one at 35000 sends it.
TEST_F(SendQueueTest, LostPacketGoesAgainOnlyAfterItsDelay) {
    rtt_.average = 20000;
    rtt_.maximum = 20000;
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(8 * kPayload), 8 * kPayload);
    const SequenceNumber s = queue_->At(0).seq;
    const int64_t t0 = 1000000;
    // The first window is six packets.
    EXPECT_EQ(Send(t0), (std::vector<SequenceNumber>{s, s + 1, s + 2, s + 3, s + 4, s + 5}));
    // s + 1 was sent and is missing; s + 6 was never sent: listed as missing
    // it stays unsent.
    // The acknowledgement comes one round trip later, which keeps the
    // round-trip time as it was.
    SackRuns(s, s + 6, {s + 1, s + 6}, t0 + 20000);
    // Being reported missing swaps one flag for the other: a lost packet no longer counts as in
    // flight.
    EXPECT_EQ(queue_->At(1).flags & (OutgoingPacket::kLost | OutgoingPacket::kInFlight),
              OutgoingPacket::kLost);
    EXPECT_EQ(queue_->At(6).flags & 0x07, 0);
    EXPECT_EQ(queue_->At(6).send_count, 0);

    // The acknowledged ones go at the next run; the lost one stays first.
    const int64_t due = 7000 + static_cast<int64_t>(1.2 * static_cast<double>(rtt_.average));
    // Each run may send (the pacing allows one packet every 3.3 ms), so only
    // the delay holds the lost packet back.
    EXPECT_TRUE(Send(t0 + due - 5000, true).empty());
    EXPECT_GT(last_allowance_, 0u);
    EXPECT_EQ(Seqs().front(), s + 1);
    // Left are s + 1, which is lost, and s + 6 and s + 7, which the first window did not reach.
    EXPECT_EQ(Seqs().size(), 3u);
    // At exactly 31000 the packet still waits, so the delay has to be exceeded and not just
    // reached.
    EXPECT_TRUE(Send(t0 + due, true).empty());
    EXPECT_GT(last_allowance_, 0u);
    EXPECT_EQ(Send(t0 + due + 4000, true), std::vector<SequenceNumber>{s + 1});
    EXPECT_EQ(queue_->At(0).send_count, 2);
}

TEST_F(SendQueueTest, ResendAllSendsTheWholeQueueAgainAsNew) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(3 * kPayload), 3 * kPayload);
    const SequenceNumber s = queue_->At(0).seq;
    ASSERT_EQ(Send(1000000).size(), 3u);
    EXPECT_TRUE(Send(1001000).empty());
    // Only records the request; the next transmit run carries it out. The send counts then start
    // over at 1 instead of reaching 2, and three packets are in flight, not six.
    queue_->RequestResendAll();
    EXPECT_EQ(Send(2000000), (std::vector<SequenceNumber>{s, s + 1, s + 2}));
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(queue_->At(i).send_count, 1) << i;
    EXPECT_EQ(queue_->in_flight(), 3u);
}

TEST_F(SendQueueTest, PacketSentTwiceGivesNoRoundTripSample) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(2 * kPayload), 2 * kPayload);
    const SequenceNumber s = queue_->At(0).seq;
    const int64_t t0 = 1000000;
    ASSERT_EQ(Send(t0).size(), 2u);
    // s + 1 arrived, s did not: one sample from s + 1.
    SackRuns(s, s + 1, {s}, t0 + 5000);
    const Utp3::RttEstimate once = queue_->rtt_tracker().Estimate();
    ASSERT_TRUE(once.valid);
    ASSERT_EQ(Send(t0 + 2000000, true), std::vector<SequenceNumber>{s});
    ASSERT_EQ(queue_->At(0).send_count, 2);
    // By now s has gone out twice, at t0 and at t0 + 2000000. The acknowledgement could answer
    // either, giving 2001000 or 1000 microseconds, so the packet is released without adding a
    // sample.
    Ack(s + 1, t0 + 2001000);
    EXPECT_EQ(queue_->Size(), 0u);
    const Utp3::RttEstimate after = queue_->rtt_tracker().Estimate();
    EXPECT_EQ(after.count, once.count);
    EXPECT_DOUBLE_EQ(after.mean, once.mean);
    EXPECT_DOUBLE_EQ(after.max, once.max);
}

TEST_F(SendQueueTest, CompressKeepsMissingPacketsInOrderAtTheFront) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(6 * kPayload), 6 * kPayload);
    const SequenceNumber s = queue_->At(0).seq;
    ASSERT_EQ(Send(1000000).size(), 6u);
    SackRuns(s, s + 4, {s + 1, s + 3}, 1010000);
    // The acknowledgement marks s, s + 2 and s + 4 as received but moves nothing; the slots are
    // freed by Compress.
    EXPECT_EQ(queue_->Size(), 6u);
    queue_->Compress();
    EXPECT_EQ(Seqs(), (std::vector<SequenceNumber>{s + 1, s + 3, s + 5}));
    // Only s + 5 counts, because it lies beyond the acknowledged range. The two missing packets
    // are lost and have left the count.
    EXPECT_EQ(queue_->in_flight(), 1u);
}

TEST_F(SendQueueTest, ResetEmptiesTheQueueAndNumberingGoesOn) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(3 * kPayload), 3 * kPayload);
    const SequenceNumber next = queue_->next_seq();
    uint8_t reset[Utp3::kHeaderSize];
    PacketHeader::Reset(kQueueConn).Write(reset);
    // A reset arrives by the same entry point as acknowledgements and drops all packets, unsent
    // ones included. The numbering does not restart, so the next packet takes the number that was
    // due anyway.
    queue_->OnAck(reset, sizeof(reset), 0);
    EXPECT_EQ(queue_->Size(), 0u);
    ASSERT_EQ(Write(kPayload), kPayload);
    EXPECT_EQ(Seqs(), std::vector<SequenceNumber>{next});
}

TEST_F(SendQueueTest, HandshakeMakersNumberControlPackets) {
    Make(Utp3SendQueueConfig(0));
    const SequenceNumber s = queue_->next_seq();
    // The maker gets no sequence number: the queue supplies it when it places the packet.
    // Handshake packets therefore use up numbers from the same series as data.
    ASSERT_EQ(queue_->WritePacket(SendQueue::SynMaker(kQueueConn, 1472)), 1u);
    ASSERT_EQ(queue_->WritePacket(SendQueue::SynAckMaker(kQueueConn, 1400, 5)), 1u);
    ASSERT_EQ(queue_->WritePacket(SendQueue::FinMaker(kQueueConn)), 1u);
    EXPECT_EQ(Seqs(), (std::vector<SequenceNumber>{s, s + 1, s + 2}));
    const PacketHeader syn = PacketHeader::Read(queue_->At(0).span.data);
    EXPECT_EQ(syn.kind(), PktType::Syn);
    EXPECT_EQ(syn.len_a, 1472);
    EXPECT_EQ(syn.seq_a, s);
    EXPECT_EQ(queue_->At(0).flags, 0x20);
    const PacketHeader synack = PacketHeader::Read(queue_->At(1).span.data);
    EXPECT_EQ(synack.seq_b, 5u);
    // The SYN-ACK carries both the 0x20 of the SYN and the 0x08 of the FIN. The 0x08 alone does
    // not make a packet count as control, as the FIN shows.
    EXPECT_EQ(queue_->At(1).flags, 0x28);
    EXPECT_TRUE(queue_->At(1).control());
    EXPECT_FALSE(queue_->At(2).control());
    EXPECT_EQ(queue_->At(2).flags, 0x08);
}

TEST_F(SendQueueTest, StatisticsLineResetsItsCounters) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(2 * kPayload), 2 * kPayload);
    ASSERT_EQ(Send(1000000).size(), 2u);
    EXPECT_EQ(queue_->in_flight(), 2u);
    Ack(queue_->At(1).seq, 1005000);
    std::ostringstream first;
    // Printing clears the counters, so the second line starts from zero. Searching backwards from
    // position 0 can match only at the very start, which makes these checks a test of the prefix.
    queue_->PrintStats(first);
    EXPECT_EQ(first.str().rfind(" new=2 tr1=0 other=0 ack=2 infl=0 lomem=no cnt=0 cap=99 rtt={", 0),
              0u)
        << first.str();
    std::ostringstream second;
    queue_->PrintStats(second);
    EXPECT_EQ(second.str().rfind(" new=0 tr1=0 other=0 ack=0 ", 0), 0u) << second.str();
    EXPECT_NE(second.str().find("} ctrl={SlowStart"), std::string::npos) << second.str();
}

TEST_F(SendQueueTest, RoundTripTimesPrintInWholeMilliseconds) {
    Make(Utp3SendQueueConfig(0));
    // Set after Make, so the queue has to read the pair through its pointer while printing.
    // Division cuts off the rest: 2999 gives 2 and 1500 gives 1.
    rtt_.maximum = 2999;
    rtt_.average = 1500;
    std::ostringstream stats;
    queue_->PrintStats(stats);
    EXPECT_NE(stats.str().find(" rtt={max=2 avg=1} ctrl={"), std::string::npos) << stats.str();
}

TEST_F(SendQueueTest, ImpossibleAcknowledgementsChangeNothingOutsideTheirRange) {
    Make(Utp3SendQueueConfig(0));
    ASSERT_EQ(Write(5 * kPayload), 5 * kPayload);
    const SequenceNumber s = queue_->At(0).seq;
    ASSERT_EQ(Send(1000000).size(), 5u);
    auto flags = [&] {
        std::vector<int> all;
        for (uint64_t i = 0; i < queue_->Size(); ++i) all.push_back(queue_->At(i).flags & 0x07);
        return all;
    };
    const std::vector<int> in_flight(5, OutgoingPacket::kInFlight);
    // A range whose low end is newer than its high end.
    SackRuns(s + 10, s, {}, 1001000);
    EXPECT_EQ(flags(), in_flight);
    // Parts announced beyond the datagram's end.
    std::vector<uint8_t> truncated(Utp3::kHeaderSize + 4, 0xFF);
    // The header announces 4000 bytes of parts while only 4 follow it. The length has to be
    // checked before any part is read, and the whole message is dropped.
    PacketHeader::Acknowledgement(PktType::SackBitmap, kQueueConn, s, s + 4, 0, 4000)
        .Write(truncated.data());
    queue_->OnAck(truncated.data(), truncated.size(), 1001000);
    EXPECT_EQ(flags(), in_flight);
    // Acknowledgements of numbers older than the queue.
    Ack(s - 100, 1001000);
    EXPECT_EQ(queue_->Size(), 5u);
    // A Bloom filter of all ones lists everything as missing: nothing is
    // taken for received, every packet in flight is lost.
    std::vector<uint8_t> packed(Utp3::kHeaderSize + 64, 0xFF);
    PacketHeader::Acknowledgement(PktType::SackPacked, kQueueConn, s, s + 4, 0, 64)
        .Write(packed.data());
    queue_->OnAck(packed.data(), packed.size(), 1001000);
    EXPECT_EQ(flags(), std::vector<int>(5, OutgoingPacket::kLost));
    queue_->Compress();
    // Compress removes only received packets, and none was, so all five stay to be sent again.
    EXPECT_EQ(queue_->Size(), 5u);
}

}  // namespace
