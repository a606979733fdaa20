/*
 * Exercises the two queues between the socket and the wire: received packets on their way to the
 * reader, and acknowledgements on their way out. The receive tests build packets, insert each
 * through a writer and then compare what Read hands over with the frontier, capacity and counters.
 * The stream has to start with a SynAck, whose number fixes where data begins. The acknowledgement
 * tests write whole passes, each marked by a tag, and look at what TakeNewest returns. Both parts
 * use deliberately small queues so that growth, refusal and loss happen after a few packets.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sync/utp/utp3_ack_queue.h"
#include "sync/utp/utp3_receive_queue.h"
#include "tests/utp/utp3_test_packets.h"

namespace {

using Queue = Utp3::ReceiveDataQueue;

// Drives one receive queue through short helpers, so a test reads as a list of sequence numbers.
// The configuration is a constructor argument because the queue takes it when it is built; a
// derived fixture passes its own.
class ReceiveQueueTest : public testing::Test {
protected:
    explicit ReceiveQueueTest(Utp3::SocketConfig config = Config()) : queue_(config) {}

    static Utp3::SocketConfig Config() {
        Utp3::SocketConfig config;
        // The ring starts at 8 and may grow to 64. The tests on growth and on refused numbers
        // depend on both values.
        config.initial_recv_buf_pkts = 8;
        config.max_recv_buf_pkts = 64;
        return config;
    }

    // One packet in a batch of its own.
    int Insert(ArenaSpan packet) {
        Queue::Writer writer = queue_.MakeWriter();
        const int result = queue_.Insert(writer, std::move(packet));
        // The batch is committed before the result is returned, so a test can call Read directly
        // after an insert.
        queue_.CommitWriter(writer);
        return result;
    }
    int SynAck(Utp3::SequenceNumber seq) {
        return Insert(packets_.Make(Utp3::PacketHeader::SynAck(1, seq, 1472, 0)));
    }
    int Data(Utp3::SequenceNumber seq, uint8_t fill = 0, size_t payload = 4) {
        return Insert(packets_.Data(seq, payload, fill));
    }
    // The payloads' first bytes of one Read.
    std::vector<uint8_t> Read(bool* ended = nullptr) {
        const Queue::ReadResult result = queue_.Read();
        if (ended != nullptr) *ended = result.ended;
        std::vector<uint8_t> firsts;
        // `last` is one past the final entry, so an empty read has first == last. An entry without
        // payload is shown as 0, as it has no first byte to look at.
        for (const Queue::Delivery* entry = result.first; entry != result.last; ++entry) {
            firsts.push_back(entry->length != 0 ? entry->data[0] : 0);
        }
        return firsts;
    }
    std::string Stats() {
        std::ostringstream out;
        queue_.PrintStats(out);
        return out.str();
    }

    // Members are destroyed in reverse order, so the queue and any packets it still holds go
    // before packets_. Keep this order.
    TestPackets packets_;
    Queue queue_;
};

// The frontier is the first number still missing. After 1001 it is 1002, and 1003 leaves it there,
// although 1003 counts as the newest. Once 1002 arrives it jumps over both to 1004, and the next
// Read returns 2 and 3 together.
TEST_F(ReceiveQueueTest, DeliversInOrderAroundAHole) {
    EXPECT_EQ(SynAck(1000), Queue::kNewest);
    EXPECT_EQ(Data(1001, 1), Queue::kNewest);
    EXPECT_EQ(queue_.frontier(), 1002u);
    EXPECT_EQ(Data(1003, 3), Queue::kNewest);
    EXPECT_EQ(queue_.frontier(), 1002u);
    EXPECT_EQ(Read(), std::vector<uint8_t>{1});
    EXPECT_EQ(Data(1002, 2), Queue::kFilledHole);
    EXPECT_EQ(queue_.frontier(), 1004u);
    EXPECT_EQ(Read(), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(queue_.next_seq(), 1004u);
    EXPECT_EQ(Read(), std::vector<uint8_t>{});
}

// Packets arrive as 1001, 1003, 1002, and the lengths 10, 20, 30 show that they leave in number
// order. Each payload pointer lies 16 bytes into the packet's own span, so the payload is handed
// over in place.
TEST_F(ReceiveQueueTest, ReadHandsOverThePayloadsWithoutHeaders) {
    SynAck(1000);
    Data(1001, 0xA1, 10);
    Data(1003, 0xA3, 30);
    Data(1002, 0xA2, 20);
    const Queue::ReadResult result = queue_.Read();
    ASSERT_EQ(result.last - result.first, 3);
    const uint64_t lengths[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(result.first[i].length, lengths[i]);
        EXPECT_EQ(result.first[i].data, result.first[i].span.data + Utp3::kHeaderSize);
        EXPECT_EQ(result.first[i].data[0], 0xA1 + i);
    }
    EXPECT_FALSE(result.ended);
    EXPECT_EQ(queue_.next_seq(), 1004u);
    // acc=4 counts the SynAck as well as the three data packets.
    EXPECT_EQ(Stats(), " wnd=0 cap=7 ovr=0 und=0 acc=4");
}

// kDelivered answers a number that the stream has already passed, kDropped one that the queue
// cannot take. Before a SynAck there is no starting number, so even 1001 is dropped. Once the
// stream runs, a SynAck with another number must not restart it.
TEST_F(ReceiveQueueTest, RefusalsAndTheirCounters) {
    EXPECT_EQ(Data(1001), Queue::kDropped);  // before any SynAck
    EXPECT_EQ(Stats(), " wnd=0 cap=7 ovr=1 und=0 acc=0");
    SynAck(1000);
    Data(1001);
    Read();
    EXPECT_EQ(Data(1001), Queue::kDelivered);    // already delivered
    EXPECT_EQ(SynAck(1000), Queue::kDelivered);  // a second SynAck
    EXPECT_EQ(SynAck(5000), Queue::kDropped);
    EXPECT_EQ(Stats(), " wnd=0 cap=7 ovr=2 und=1 acc=2");
    // Another kind of packet is not the queue's.
    EXPECT_EQ(Insert(packets_.Make(Utp3::PacketHeader::Reset(1))), Queue::kDropped);
    // 1002 is the very next number expected, so only its length, 10 bytes and thus less than a
    // header, can cause the refusal.
    ArenaSpan tiny = packets_.Data(1002);
    tiny.Truncate(10);
    EXPECT_EQ(Insert(std::move(tiny)), Queue::kDropped);
}

TEST_F(ReceiveQueueTest, FinEndsDelivery) {
    SynAck(1000);
    Data(1001, 1);
    Data(1002, 2);
    Data(1003, 3);
    // The Fin has a sequence number of its own, after the last data. It yields no entry in Read,
    // only the `ended` flag.
    EXPECT_EQ(Insert(packets_.Make(Utp3::PacketHeader::Fin(1, 1004))), Queue::kNewest);
    bool ended = false;
    EXPECT_EQ(Read(&ended), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(ended);
    // Data numbered after the Fin is never handed out, and `ended` stays set on later reads.
    Data(1005, 5);
    EXPECT_EQ(Read(&ended), std::vector<uint8_t>{});
    EXPECT_TRUE(ended);
}

TEST_F(ReceiveQueueTest, FarOutsideTheWindowChangesNothing) {
    SynAck(1000);
    Data(1001, 1);
    // A flood of numbers the ring can never hold, older and newer.
    for (uint32_t i = 0; i < 1000; ++i) {
        // The first number is 1065, 64 past the oldest undelivered 1001 and so just beyond a ring
        // of 64. The older numbers fall below zero from the second round on and wrap to large
        // values, yet must still be taken as old.
        EXPECT_EQ(Data(1001 + 64 + i * 4099), Queue::kDropped);
        EXPECT_EQ(Data(1000 - 10 - i * 7919), Queue::kDelivered);
    }
    // Refused packets must leave no trace: had one of them made the ring grow or moved the
    // frontier, a flood could use up memory or lose data.
    EXPECT_EQ(queue_.capacity(), 8u);
    EXPECT_EQ(queue_.frontier(), 1002u);
    Data(1002, 2);
    EXPECT_EQ(Read(), (std::vector<uint8_t>{1, 2}));
    // Far ahead but inside the maximum: the ring grows once, to hold it.
    EXPECT_EQ(Data(1003 + 60), Queue::kNewest);
    EXPECT_EQ(queue_.capacity(), 64u);
}

TEST_F(ReceiveQueueTest, GrowsWhileTheReaderHasNotTakenAll) {
    SynAck(1000);
    // Thirty packets stay unread, so the ring has to double from 8 to 16 and then to 32 without
    // losing any. The fill byte is the number modulo 256: 233 for 1001 and 6 for 1030.
    for (uint32_t seq = 1001; seq <= 1030; ++seq)
        EXPECT_EQ(Data(seq, static_cast<uint8_t>(seq)), 3);
    EXPECT_EQ(queue_.capacity(), 32u);
    std::vector<uint8_t> all = Read();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), static_cast<uint8_t>(1001));
    EXPECT_EQ(all.back(), static_cast<uint8_t>(1030));
}

// The same queue with a limit of 3000 bytes for one Read.
class SmallReadQueueTest : public ReceiveQueueTest {
protected:
    SmallReadQueueTest() : ReceiveQueueTest(Small()) {}
    static Utp3::SocketConfig Small() {
        Utp3::SocketConfig config = Config();
        config.max_recv_bytes = 3000;
        return config;
    }
};

// The limit is tested after a packet is added, and packets are not split. Two packets make 2912
// bytes, still under 3000, so a third is taken and the total is 3 * 1456 = 4368. A reader has to
// allow for up to one packet more than the limit. The other two wait for the next Read.
TEST_F(SmallReadQueueTest, ReadStopsOncePastMaxBytes) {
    SynAck(1000);
    for (uint32_t seq = 1001; seq <= 1005; ++seq) Data(seq, static_cast<uint8_t>(seq), 1456);
    const Queue::ReadResult first = queue_.Read();
    ASSERT_EQ(first.last - first.first, 3);
    uint64_t bytes = 0;
    for (const Queue::Delivery* entry = first.first; entry != first.last; ++entry) {
        bytes += entry->length;
    }
    EXPECT_EQ(bytes, 4368u);
    EXPECT_EQ(Read().size(), 2u);
}

Utp3::SocketConfig AckConfig(uint64_t slots) {
    Utp3::SocketConfig config;
    config.initial_send_buf_pkts = slots;
    config.packet_size = 1472;
    return config;
}

// Writes one pass of `count` packets under a common tag, with seq_b running from 200. There is no
// commit call: the pass ends when the writer goes out of scope, which is why the tests below put
// their writers in blocks before taking anything.
void AddPass(Utp3::SendAckQueue& queue, uint64_t tag, int count) {
    Utp3::SendAckQueue::Writer writer = queue.MakeWriter();
    const uint8_t holes[2] = {1, 2};
    for (int i = 0; i < count; ++i) {
        writer.AddAck(Utp3::PktType::SackRuns, {}, {holes, 2}, 100, static_cast<uint32_t>(200 + i),
                      tag, 9);
    }
}

TEST(Utp3SendAckQueue, PacketsAreWrittenWhole) {
    Utp3::SendAckQueue queue(AckConfig(8));
    {
        Utp3::SendAckQueue::Writer writer = queue.MakeWriter();
        uint8_t samples[48];
        for (int i = 0; i < 48; ++i) samples[i] = static_cast<uint8_t>(i);
        const uint8_t holes[2] = {1, 3};
        ASSERT_TRUE(writer.AddAck(Utp3::PktType::SackRunsLast, {samples, 48}, {holes, 2}, 0, 1002,
                                  5, 0x0102));
    }
    Utp3::SendAckQueue::Newest newest = queue.TakeNewest();
    ASSERT_EQ(newest.size(), 1u);
    const Utp3::AckSlot& slot = newest.at(0);
    // 16 bytes of header, 48 of samples and 2 of holes. The samples therefore end at offset 63 and
    // the holes begin at 64. The tag is kept in the slot beside the packet.
    EXPECT_EQ(slot.length, 66u);
    EXPECT_EQ(slot.tag, 5u);
    ASSERT_TRUE(Utp3::IsUtp3Datagram(slot.span.data, slot.length));
    const Utp3::PacketHeader header = Utp3::PacketHeader::Read(slot.span.data);
    EXPECT_EQ(header.kind(), Utp3::PktType::SackRunsLast);
    EXPECT_EQ(header.conn_id, 0x0102);
    EXPECT_EQ(header.len_b, 48);
    EXPECT_EQ(header.len_a, 2);
    EXPECT_EQ(header.seq_b, 1002u);
    EXPECT_EQ(slot.span.data[16 + 47], 47);
    EXPECT_EQ(slot.span.data[64], 1);
    EXPECT_EQ(slot.span.data[65], 3);
}

// A newer pass makes the older one pointless, so the two packets of tag 1 are skipped and the
// three of tag 2 come back, in the order written.
TEST(Utp3SendAckQueue, TakeNewestSupersedesOlderPasses) {
    Utp3::SendAckQueue queue(AckConfig(16));
    AddPass(queue, 1, 2);
    AddPass(queue, 2, 3);
    {
        Utp3::SendAckQueue::Newest newest = queue.TakeNewest();
        ASSERT_EQ(newest.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(newest.at(i).tag, 2u);
        EXPECT_EQ(Utp3::PacketHeader::Read(newest.at(0).span.data).seq_b, 200u);
    }
    // Taking does not remove the newest pass: its three packets stay queued until Clear, while the
    // older two are gone.
    EXPECT_EQ(queue.Size(), 3u);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(queue.TakeNewest().size(), 0u);
}

// A queue of 4 slots holds 3 packets, so two of the five are lost. Printing the statistics resets
// the counter, so each loss is reported in one line of output only.
TEST(Utp3SendAckQueue, FullQueueCountsItsLossesOnce) {
    Utp3::SendAckQueue queue(AckConfig(4));
    AddPass(queue, 1, 5);  // three fit
    EXPECT_EQ(queue.Size(), 3u);
    std::ostringstream stats;
    queue.PrintStats(stats);
    EXPECT_EQ(stats.str(), "lost=2");
    std::ostringstream again;
    queue.PrintStats(again);
    EXPECT_EQ(again.str(), "lost=0");
}

TEST(Utp3SendAckQueue, PartsLargerThanAPacketAreLost) {
    Utp3::SocketConfig config = AckConfig(4);
    // 72 bytes leave 72 - 16 - 48 = 8 for holes. Nine are refused as a whole and counted as lost,
    // not cut short; eight fill the packet exactly. The writer stays usable after a refusal.
    config.packet_size = 72;
    Utp3::SendAckQueue queue(config);
    std::vector<uint8_t> holes(9);
    const uint8_t samples[48] = {};
    {
        Utp3::SendAckQueue::Writer writer = queue.MakeWriter();
        EXPECT_FALSE(writer.AddAck(Utp3::PktType::SackRuns, {samples, 48},
                                   {holes.data(), holes.size()}, 0, 0, 1, 1));
        EXPECT_TRUE(
            writer.AddAck(Utp3::PktType::SackRuns, {samples, 48}, {holes.data(), 8}, 0, 0, 1, 1));
    }
    std::ostringstream stats;
    queue.PrintStats(stats);
    EXPECT_EQ(stats.str(), "lost=1");
}

TEST(Utp3SendAckQueue, WireNumbersOfEachKind) {
    // Both start at 1 so that the 0 expected in seq_a for a plain Ack can only come from the call.
    // A plain Ack carries its one number in seq_b, while SackRuns keeps both numbers in their
    // places.
    uint32_t seq_a = 1;
    uint32_t seq_b = 1;
    Utp3::AckWireNumbers(Utp3::PktType::Ack, 1002, 0, &seq_a, &seq_b);
    EXPECT_EQ(seq_a, 0u);
    EXPECT_EQ(seq_b, 1002u);
    Utp3::AckWireNumbers(Utp3::PktType::SackRuns, 990, 1002, &seq_a, &seq_b);
    EXPECT_EQ(seq_a, 990u);
    EXPECT_EQ(seq_b, 1002u);
}

}  // namespace
