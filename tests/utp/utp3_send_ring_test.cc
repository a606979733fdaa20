/*
 * Checks the path of a datagram between the transmit run and the send thread, and that of an
 * incoming acknowledgement to its handler, on one thread and without a socket. An appender opens a
 * slot with a budget and adds entries, which the reading side sees only once they are published.
 * The reader peeks a batch and marks it sent, after which the next slot gives the memory
 * references back. Ring 0 also pulls in pending acknowledgements when a slot is opened. The
 * incoming queue is drained from its newest item, so that items adding nothing can be skipped.
 */
#include "sync/utp/utp3_send_ring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/utp/utp3_test_packets.h"

namespace {

// With a factor of 1 the ring gets exactly `entries` places. One stays free, so 8 places hold
// seven datagrams and 4 hold three.
Utp3::ContextConfig ContextOf(uint64_t entries) {
    Utp3::ContextConfig context;
    context.mmsg_buffer_factor = 1;
    context.speed_per_worker = entries;
    return context;
}

Utp3::SockAddr Peer() {
    return Utp3::SockAddr::FromIPv4(0x7F000001, 4000);
}

TEST(Utp3SendRing, EntriesCarryThePeerAddress) {
    Utp3::SendRing ring(Utp3::SocketConfig(), Utp3::ContextConfig(), Peer(), nullptr, 0);
    EXPECT_EQ(ring.capacity(), 2800u);
    uint8_t datagram[20] = {0xBF};
    {
        // The slot publishes its entries when it is destroyed, so the inner scope has to end
        // before the batch is read.
        Utp3::SendSlot slot = ring.OpenSlot(10);
        EXPECT_EQ(slot.Append(datagram, sizeof(datagram), nullptr), Utp3::SendSlot::kAppended);
    }
    const Utp3::SendRing::Batch batch = ring.PeekBatch();
    ASSERT_EQ(batch.count, 1u);
    // The entry points at the caller's memory instead of holding a copy. Appended bytes must stay
    // valid until they are sent.
    EXPECT_EQ(batch.first->data, datagram);
    EXPECT_EQ(batch.first->length, sizeof(datagram));
    EXPECT_EQ(batch.first->address_length, sizeof(sockaddr_in));
    EXPECT_EQ(Utp3::SockAddr(batch.first->address, batch.first->address_length), Peer());
}

TEST(Utp3SendRing, AQueuedTransmissionKeepsItsHeaderWhenThePacketIsSentAgain) {
    // A data packet waits in two rings: its first transmission with sample
    // 7, its retransmission with sample 9 written over the same memory.
    Utp3::SendRing first(Utp3::SocketConfig(), ContextOf(8), Peer(), nullptr, 0);
    Utp3::SendRing second(Utp3::SocketConfig(), ContextOf(8), Peer(), nullptr, 1);
    std::vector<uint8_t> datagram(40);
    // 40 bytes are a 16-byte header and 24 of payload. The payload bytes are numbered by position,
    // so a body joined on at the wrong offset would show.
    Utp3::PacketHeader::Data(3, 100, 24).Write(datagram.data());
    for (size_t i = Utp3::kHeaderSize; i < datagram.size(); ++i) {
        datagram[i] = static_cast<uint8_t>(i);
    }
    Utp3::WriteSampleId(datagram.data(), 7);
    // The slot is a temporary that ends with this statement, which publishes the entry at once.
    first.OpenSlot(4).Append(datagram.data(), datagram.size(), nullptr);
    // A snapshot from before the second sample id is written, as the shared memory will no longer
    // hold these bytes.
    const std::vector<uint8_t> as_first = datagram;
    Utp3::WriteSampleId(datagram.data(), 9);
    second.OpenSlot(4).Append(datagram.data(), datagram.size(), nullptr);

    const Utp3::SendRing::Batch old_batch = first.PeekBatch();
    const Utp3::SendRing::Batch new_batch = second.PeekBatch();
    ASSERT_EQ(old_batch.count, 1u);
    ASSERT_EQ(new_batch.count, 1u);
    // The memory now says 9, yet this entry still gives 7: each entry keeps its own copy of the
    // header, and only the rest is read from the shared packet. Otherwise the first transmission
    // would leave under the second one's sample id.
    EXPECT_EQ(Utp3::DatagramBytes(*old_batch.first), as_first);
    EXPECT_EQ(Utp3::DatagramBytes(*new_batch.first), datagram);
    EXPECT_EQ(Utp3::ReadSampleId(Utp3::DatagramBytes(*old_batch.first).data()), 7u);
}

TEST(Utp3SendRing, DatagramsShorterThanAHeaderAreSentWhole) {
    Utp3::SendRing ring(Utp3::SocketConfig(), ContextOf(8), Peer(), nullptr, 0);
    const std::vector<uint8_t> datagram = {1, 2, 3, 4, 5};
    ring.OpenSlot(4).Append(datagram.data(), datagram.size(), nullptr);
    const Utp3::SendRing::Batch batch = ring.PeekBatch();
    ASSERT_EQ(batch.count, 1u);
    // Five bytes do not fill a header, so the whole datagram sits in the entry's head and no body
    // is left to read.
    EXPECT_EQ(batch.first->head_length, datagram.size());
    EXPECT_EQ(Utp3::DatagramBytes(*batch.first), datagram);
}

TEST(Utp3SendRing, GrantsFollowTheFreePlaces) {
    // Eight places: seven entries at most; three already taken.
    Utp3::SocketConfig config;
    // Set high enough not to matter, so that only the free places limit the grant: 7 - 3 = 4.
    config.dispatch_queue_run = 100;
    Utp3::SendRing ring(config, ContextOf(8), Peer(), nullptr, 1);
    uint8_t datagram[16] = {0xC2};
    {
        Utp3::SendSlot filler = ring.OpenSlot(3);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(filler.Append(datagram, 16, nullptr), 0);
    }
    ASSERT_EQ(ring.Size(), 3u);

    Utp3::SendSlot slot = ring.OpenSlot(10);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slot.Append(datagram, 16, nullptr), 0) << i;
    EXPECT_EQ(ring.Size(), 3u);  // not yet published
    // This answer publishes the four entries but does not take the datagram. The caller has to
    // offer the same one again, and here that attempt finds the ring full.
    EXPECT_EQ(slot.Append(datagram, 16, nullptr), Utp3::SendSlot::kGrantUsed);
    EXPECT_EQ(ring.Size(), 7u);
    EXPECT_EQ(slot.Append(datagram, 16, nullptr), Utp3::SendSlot::kNoRoom);
    EXPECT_TRUE(slot.no_room);
    EXPECT_EQ(slot.packets, 4u);
    // These datagrams start with 0xC2 and are not counted as data, while those starting with 0xBF
    // in the next test are.
    EXPECT_EQ(slot.data_packets, 0u);
    EXPECT_EQ(slot.bytes, 64u);
}

TEST(Utp3SendRing, BudgetAndGrantLimitBoundEachGrant) {
    Utp3::SocketConfig config;
    config.dispatch_queue_run = 2;
    Utp3::SendRing ring(config, ContextOf(64), Peer(), nullptr, 0);
    uint8_t datagram[16] = {0xBF};
    Utp3::SendSlot slot = ring.OpenSlot(3);
    std::vector<int> answers;
    // The run limit of 2 and the budget of 3 split the six calls. Two are taken, the third
    // publishes, the fourth takes the last of the budget, the fifth publishes and the sixth is
    // turned away. Three of the six offers end up in the ring.
    for (int i = 0; i < 6; ++i) answers.push_back(slot.Append(datagram, 16, nullptr));
    // Two, publish, one (the budget's rest), publish, then nothing.
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(ring.Size(), 3u);
    EXPECT_EQ(slot.data_packets, 3u);
}

TEST(Utp3SendRing, SentMemoryIsReleasedInAppendOrder) {
    TestPackets packets;
    Utp3::SendRing ring(Utp3::SocketConfig(), ContextOf(64), Peer(), nullptr, 0);
    std::vector<ArenaSpan> spans;
    for (uint32_t i = 0; i < 5; ++i) spans.push_back(packets.Data(i));
    Utp3::Arena::Block* block = spans[0].block();
    // Counts are compared with this starting value because the five packets share one block with
    // other holders.
    const uint64_t before = block->useCount.load();
    {
        Utp3::SendSlot slot = ring.OpenSlot(10);
        for (const ArenaSpan& span : spans) {
            ASSERT_EQ(slot.Append(span.data(), span.size(), span.block()), 0);
        }
    }
    EXPECT_EQ(block->useCount.load(), before + 5);
    // The owner may let go of its spans: the ring keeps the memory.
    spans.clear();
    // The five references of the spans are gone and the five of the ring remain, which brings the
    // count back to where it began.
    EXPECT_EQ(block->useCount.load(), before);

    Utp3::SendRing::Batch batch = ring.PeekBatch();
    ASSERT_EQ(batch.count, 5u);
    ring.MarkSent(2);
    // Marking entries sent does not release their memory. The appending side does that when it
    // next works with a slot, so even a slot with a budget of 0 is enough to give back the two.
    ring.OpenSlot(0).Finish();
    EXPECT_EQ(ring.released_total(), 2u);
    EXPECT_EQ(block->useCount.load(), before - 2);
    // Counts the three unsent entries as sent and releases them too, so nothing keeps holding the
    // block.
    ring.Discard();
    EXPECT_EQ(ring.sent_total(), 5u);
    EXPECT_EQ(block->useCount.load(), before - 5);
    EXPECT_EQ(ring.span_holders(), 0u);
}

TEST(Utp3SendRing, BatchEndsAtTheEndOfTheStorage) {
    Utp3::SendRing ring(Utp3::SocketConfig(), ContextOf(4), Peer(), nullptr, 0);
    uint8_t datagram[16] = {0xBF};
    // Each call opens a slot for just `count` datagrams, and leaving the lambda publishes them.
    auto append = [&](int count) {
        Utp3::SendSlot slot = ring.OpenSlot(static_cast<uint64_t>(count));
        for (int i = 0; i < count; ++i) ASSERT_EQ(slot.Append(datagram, 16, nullptr), 0);
    };
    append(3);
    ring.MarkSent(ring.PeekBatch().count);
    append(3);  // places 3, 0, 1
    Utp3::SendRing::Batch batch = ring.PeekBatch();
    // A batch is one run of neighbouring entries, so it stops at the last place of the storage.
    // The three entries come out as one from place 3 and then two from places 0 and 1.
    EXPECT_EQ(batch.count, 1u);
    ring.MarkSent(batch.count);
    EXPECT_EQ(ring.PeekBatch().count, 2u);
}

TEST(Utp3SendRing, ThreadZeroTakesTheNewestAcknowledgements) {
    Utp3::SocketConfig config;
    config.initial_send_buf_pkts = 16;
    config.packet_size = 128;
    Utp3::SendAckQueue acks(config);
    {
        Utp3::SendAckQueue::Writer writer = acks.MakeWriter();
        const uint8_t samples[48] = {};
        // Two acknowledgements of pass 1 carry sequence number 10 and three of pass 2 carry 20, so
        // the number read back later tells which pass an entry came from.
        for (uint64_t tag : {1, 1, 2, 2, 2}) {
            ASSERT_TRUE(writer.AddAck(Utp3::PktType::Ack, {samples, 48}, {}, 0,
                                      static_cast<uint32_t>(10 * tag), tag, 7));
        }
    }
    Utp3::SendRing ring(config, ContextOf(64), Peer(), &acks, 0);
    {
        Utp3::SendSlot slot = ring.OpenSlot(10);
        // Nothing was appended: opening the slot on ring 0 alone moved the three acknowledgements
        // in, ahead of any data.
        EXPECT_EQ(slot.packets, 3u);
    }
    // The pass of tag 1 was superseded and the three taken are gone.
    EXPECT_EQ(acks.Size(), 0u);
    Utp3::SendRing::Batch batch = ring.PeekBatch();
    ASSERT_EQ(batch.count, 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Utp3::PacketHeader header = Utp3::PacketHeader::Read(batch.first[i].data);
        EXPECT_EQ(header.kind(), Utp3::PktType::Ack);
        EXPECT_EQ(header.seq_b, 20u);
        EXPECT_EQ(header.conn_id, 7);
        // The 16-byte header and the 48 bytes of samples.
        EXPECT_EQ(batch.first[i].length, 64u);
    }
    // Once they are sent the ring takes acknowledgements again.
    ring.MarkSent(3);
    {
        Utp3::SendAckQueue::Writer writer = acks.MakeWriter();
        ASSERT_TRUE(writer.AddAck(Utp3::PktType::Ack, {}, {}, 0, 30, 3, 7));
    }
    {
        Utp3::SendSlot slot = ring.OpenSlot(10);
        EXPECT_EQ(slot.packets, 1u);
    }
    ring.Discard();
}

TEST(Utp3AckInQueue, DrainKeepsWhatSaysSomethingNew) {
    TestPackets packets;
    Utp3::AckInQueue queue(8, 64);
    {
        Utp3::AckInQueue::Writer writer = queue.MakeWriter();
        // Oldest first: the drain walks from the newest.
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, 10)));
        ASSERT_TRUE(queue.Push(writer, packets.Make(Utp3::PacketHeader::Reset(1))));
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::SackRuns, 100, 120)));
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, 50)));
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::SackRuns, 110, 118)));
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::SackRuns, 105, 130)));
        ASSERT_TRUE(queue.Push(writer, packets.Make(Utp3::PacketHeader::Data(1, 5, 0))));
        ASSERT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, 30)));
    }
    // From the newest back: 30 is the first cumulative one; the data packet is skipped; 105 to 130
    // is new and covers 110 to 118; 50 exceeds 30; 100 to 120 starts below 105; the reset is
    // passed on; 10 is below 50 and dropped.
    std::vector<std::pair<Utp3::PktType, uint32_t>> processed;
    const uint64_t count = queue.Drain([&](const Utp3::AckIncomingPacket& item) {
        const Utp3::PacketHeader header = Utp3::PacketHeader::Read(item.header);
        processed.emplace_back(header.kind(), header.seq_b);
    });
    using P = Utp3::PktType;
    EXPECT_EQ(
        processed,
        (std::vector<std::pair<P, uint32_t>>{
            {P::Ack, 30}, {P::SackRuns, 130}, {P::Ack, 50}, {P::SackRuns, 120}, {P::Reset, 0}}));
    EXPECT_EQ(count, 5u);
    // Everything was consumed, processed or not.
    EXPECT_EQ(queue.Drain([](const Utp3::AckIncomingPacket&) { FAIL(); }), 0u);
    std::ostringstream stats;
    queue.PrintStats(stats);
    // The peak counts the items processed, 5, and not the eight pushed. Printing it sets it back
    // to 0.
    EXPECT_EQ(stats.str(), "maxCnt=5");
    std::ostringstream again;
    queue.PrintStats(again);
    EXPECT_EQ(again.str(), "maxCnt=0");
}

TEST(Utp3AckInQueue, ShortDatagramsAndAFullQueueAreRefused) {
    TestPackets packets;
    // A limit of two leaves room for one item, so the second valid push is refused.
    Utp3::AckInQueue queue(2, 2);
    Utp3::AckInQueue::Writer writer = queue.MakeWriter();
    ArenaSpan tiny = packets.Make(Utp3::PacketHeader::Reset(1));
    // One byte short of a header. It has to be refused on entry because the drain reads a full
    // header from each item.
    tiny.Truncate(15);
    EXPECT_FALSE(queue.Push(writer, std::move(tiny)));
    EXPECT_TRUE(queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, 1)));
    EXPECT_FALSE(queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, 2)));
}

}  // namespace
