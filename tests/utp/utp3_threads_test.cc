// One producer and one consumer thread on each of the engine's queues, as
// the engine runs them. Run under ThreadSanitizer as well (see the README's
// test section); here they also check that nothing is lost or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/utp/utp3_ack_queue.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_incoming_bitmap.h"
#include "sync/utp/utp3_receive_queue.h"
#include "sync/utp/utp3_send_ring.h"
#include "tests/utp/utp3_test_packets.h"

namespace {

// The ring starts at 4 items and may grow to 65536 while the consumer reads from it. Items count
// from 1, so the consumer's mark of 0 can't be taken for a real item: a marked slot handed out
// again would break the final comparison.
TEST(Utp3Threads, GrowingRingKeepsOrderWhileTheConsumerMarksItems) {
    constexpr uint64_t kItems = 200000;
    Utp3::CircularBuffer<uint64_t> ring(4, 1 << 16);
    std::thread producer([&] {
        uint64_t next = 1;
        while (next <= kItems) {
            auto view = ring.MakeWriterView();
            for (int i = 0; i < 97 && next <= kItems; ++i) {
                const uint64_t index = view.Count();
                // No room left: what was put so far is committed and the rest waits for a later
                // view. next goes up only with a Put, so no number is skipped.
                if (!view.ReserveUpTo(index)) break;
                view.Put(index, next++);
            }
            view.Commit();
            std::this_thread::yield();
        }
    });
    std::vector<uint64_t> taken;
    taken.reserve(kItems);
    while (taken.size() < kItems) {
        // Held for as long as references into the ring are used, since growing moves the items to
        // other memory.
        SpinReadLock read(ring.lock());
        const uint64_t count = ring.Size();
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t& item = ring.At(ring.head() + i);
            taken.push_back(item);
            item = 0;  // the consumer's mark on what it took
        }
        // Comes after the reads and marks, as it gives the slots back to the producer. Items that
        // arrive after Size() was read are left for the next round.
        ring.AdvanceHead(count);
    }
    producer.join();
    for (uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i], i + 1) << i;
}

// The producer appends spans and drops its own reference at once, so the ring's reference alone
// keeps each datagram readable until it is sent. The sender checks that the sequence numbers come
// out as 0, 1, 2 and so on, which shows a loss, a repeat or a swap.
TEST(Utp3Threads, SendRingHandsEveryDatagramToItsSendThreadOnce) {
    constexpr uint32_t kPackets = 20000;
    TestPackets packets;
    std::vector<ArenaSpan> spans;
    for (uint32_t i = 0; i < kPackets; ++i) spans.push_back(packets.Data(i));
    // The spans fill several blocks; the first one's count is checked.
    Utp3::Arena::Block* block = spans[0].block();
    // Read while all the spans are alive, so it includes one use for each span in this block.
    const uint64_t before = block->useCount.load();
    uint64_t in_block = 0;
    for (const ArenaSpan& span : spans) in_block += span.block() == block ? 1 : 0;
    Utp3::ContextConfig context;
    context.mmsg_buffer_factor = 1;
    context.speed_per_worker = 64;
    Utp3::SendRing ring(Utp3::SocketConfig(), context, Utp3::SockAddr::FromIPv4(0x7F000001, 1),
                        nullptr, 0);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        uint32_t expected = 0;
        while (expected < kPackets) {
            const Utp3::SendRing::Batch batch = ring.PeekBatch();
            for (size_t i = 0; i < batch.count; ++i) {
                EXPECT_EQ(Utp3::PacketHeader::Read(batch.first[i].head).seq_a, expected++);
            }
            ring.MarkSent(batch.count);
            std::this_thread::yield();
        }
        done.store(true);
    });
    uint32_t next = 0;
    while (next < kPackets) {
        Utp3::SendSlot slot = ring.OpenSlot(50);
        // Any other answer than kAppended leaves next as it is, so the same span is offered again
        // to the next slot.
        while (next < kPackets && slot.Append(spans[next].data(), spans[next].size(),
                                              spans[next].block()) == Utp3::SendSlot::kAppended) {
            spans[next].Reset();  // the ring keeps the memory alive
            ++next;
        }
        slot.Finish();
        std::this_thread::yield();
    }
    sender.join();
    // Runs after the join, when every batch has been marked sent, and gives the ring one more turn
    // on the producer's side before the block's count is compared.
    ring.OpenSlot(0).Finish();
    EXPECT_TRUE(done.load());
    // Every span's use must be gone again, the test's and the ring's alike. If 100 spans lay in
    // the block and the count was 101, 1 is left; a higher number means that a reference was kept.
    EXPECT_EQ(block->useCount.load(), before - in_block);
}

TEST(Utp3Threads, ReceiveQueueDeliversInOrderAcrossThreads) {
    constexpr uint32_t kPackets = 30000;
    TestPackets packets;
    Utp3::SocketConfig config;
    config.initial_recv_buf_pkts = 4;
    config.max_recv_buf_pkts = 4096;
    Utp3::ReceiveDataQueue queue(config);
    {
        auto writer = queue.MakeWriter();
        // The SynAck carries sequence number 0, so the data that follows starts at 1.
        queue.Insert(writer, packets.Make(Utp3::PacketHeader::SynAck(1, 0, 1472, 0)));
        queue.CommitWriter(writer);
    }
    std::vector<ArenaSpan> spans;
    for (uint32_t seq = 1; seq <= kPackets; ++seq) {
        // spans[k] holds sequence number k + 1, and its payload is the low byte of that number.
        spans.push_back(packets.Data(seq, 4, static_cast<uint8_t>(seq)));
    }
    // A sender keeps within the window it was offered; a receiver that
    // runs ahead of a slow reader would see its packets dropped as overflow
    // and never resent here.
    constexpr uint32_t kWindow = 2048;
    std::atomic<uint32_t> delivered{0};
    std::atomic<int> dropped{0};
    std::thread receiver([&] {
        uint32_t next = 0;
        while (next < kPackets && dropped.load() == 0) {
            // Checked once per batch of 50, so the receiver can be up to 2047 + 50 = 2097 packets
            // ahead of the reader, well below the 4096 the queue may hold.
            if (next >= delivered.load() + kWindow) {
                std::this_thread::yield();
                continue;
            }
            auto writer = queue.MakeWriter();
            // Pairs arrive swapped: the second of each fills a hole.
            for (int i = 0; i < 50 && next + 1 < kPackets; i += 2, next += 2) {
                if (queue.Insert(writer, std::move(spans[next + 1])) ==
                    Utp3::ReceiveDataQueue::kDropped)
                    dropped.fetch_add(1);
                if (queue.Insert(writer, std::move(spans[next])) ==
                    Utp3::ReceiveDataQueue::kDropped)
                    dropped.fetch_add(1);
            }
            // Takes the packet left without a partner when kPackets is odd. With 30000 the pairs
            // use up everything.
            if (next + 1 == kPackets) queue.Insert(writer, std::move(spans[next++]));
            queue.CommitWriter(writer);
            std::this_thread::yield();
        }
    });
    // Both loops also watch dropped: a dropped packet is not sent again, so without this check
    // they would wait for it forever.
    while (delivered.load() < kPackets && dropped.load() == 0) {
        const Utp3::ReceiveDataQueue::ReadResult result = queue.Read();
        for (auto* entry = result.first; entry != result.last; ++entry) {
            // Counting from 1 makes the position equal to the expected sequence number. The 257th
            // packet must carry 1, the low byte of 257.
            const uint32_t count = delivered.fetch_add(1) + 1;
            EXPECT_EQ(entry->data[0], static_cast<uint8_t>(count));
        }
    }
    receiver.join();
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(queue.next_seq(), kPackets + 1);
}

TEST(Utp3Threads, AcknowledgementQueueBetweenPassAndTransmitRun) {
    constexpr uint64_t kPasses = 5000;
    Utp3::SocketConfig config;
    config.initial_send_buf_pkts = 32;
    config.packet_size = 256;
    Utp3::SendAckQueue queue(config);
    std::atomic<bool> done{false};
    std::thread pass([&] {
        const uint8_t holes[4] = {1, 1, 1, 2};
        for (uint64_t tag = 1; tag <= kPasses; ++tag) {
            // Room for the whole pass, so that none is lost.
            while (queue.Size() > queue.capacity() - 4) std::this_thread::yield();
            auto writer = queue.MakeWriter();
            for (int i = 0; i < 3; ++i) {
                writer.AddAck(Utp3::PktType::SackRuns, {}, {holes, 4}, 1,
                              static_cast<uint32_t>(tag), tag, 1);
            }
        }
        done.store(true);
    });
    uint64_t last_tag = 0;
    // done is read before Size(). Once it is true nothing more is added, so an empty queue then
    // really is the end; the other way round, a last pass could slip in between the two reads.
    while (!done.load() || queue.Size() != 0) {
        Utp3::SendAckQueue::Newest newest = queue.TakeNewest();
        for (size_t i = 0; i < newest.size(); ++i) {
            const Utp3::AckSlot& slot = newest.at(i);
            // Equal tags are fine, as the three acknowledgements of a pass share one. Going
            // backwards is not.
            EXPECT_GE(slot.tag, last_tag);
            last_tag = slot.tag;
            EXPECT_EQ(Utp3::PacketHeader::Read(slot.span.data).seq_b, slot.tag);
        }
        newest.Consume(newest.size());
    }
    pass.join();
    EXPECT_EQ(last_tag, kPasses);
}

TEST(Utp3Threads, AcknowledgementsInDrainedWhileArriving) {
    constexpr uint32_t kAcks = 20000;
    TestPackets packets;
    Utp3::AckInQueue queue(4, 1024);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        // A refused push releases its datagram: each attempt brings a new one.
        uint32_t next = 0;
        while (next < kAcks) {
            auto writer = queue.MakeWriter();
            while (next < kAcks &&
                   queue.Push(writer, packets.Ack(Utp3::PktType::Ack, 0, next + 1))) {
                ++next;
            }
            writer.Commit();
            std::this_thread::yield();
        }
        done.store(true);
    });
    uint32_t newest = 0;
    bool last_round = false;
    while (!last_round) {
        // Read before the drain, so there is always one full drain after the receiver has
        // finished, and it picks up whatever was pushed last.
        last_round = done.load();
        queue.Drain([&](const Utp3::AckIncomingPacket& item) {
            const uint32_t seq_b = Utp3::PacketHeader::Read(item.header).seq_b;
            if (Utp3::Newer(seq_b, newest)) newest = seq_b;
        });
    }
    receiver.join();
    EXPECT_EQ(newest, kAcks);
}

// The receiver records sequence numbers 0 to 100000 through a window of about a thousand, so it
// can get on only as the acknowledgement pass moves that window along. Nothing is left out, so the
// acknowledged number must reach the last packet; if it stuck, the loop below would not end.
TEST(Utp3Threads, BitmapRecordsWhileTheAcknowledgementPassSlides) {
    constexpr uint32_t kPackets = 100000;
    Utp3::SocketConfig config;
    config.max_recv_buf_pkts = 1000;  // a window of about a thousand
    config.ack_repeat_times = 1;
    Utp3::IncomingPacketBitmap bitmap(config);
    std::thread receiver([&] {
        std::vector<uint8_t> bytes(Utp3::kHeaderSize);
        uint32_t seq = 0;
        while (seq <= kPackets) {
            auto writer = bitmap.OpenWriter(seq);
            for (int i = 0; i < 64 && seq <= kPackets; ++i) {
                // Number 0 is the Syn that opens the stream; data starts at 1, which is why the
                // loops run up to and including kPackets.
                const Utp3::PacketHeader header = seq == 0 ? Utp3::PacketHeader::Syn(1, 0, 1472)
                                                           : Utp3::PacketHeader::Data(1, seq, 0);
                header.Write(bytes.data());
                // The sample id changes every thousand packets: 999 still carries 0, and 1000
                // carries 1.
                Utp3::WriteSampleId(bytes.data(), seq / 1000);
                // Beyond the window until the pass catches up: try again.
                if (!writer.Record(bytes.data(), bytes.size())) break;
                ++seq;
            }
            writer.Commit();
            std::this_thread::yield();
        }
    });
    uint32_t acknowledged = 0;
    int64_t now = 0;
    while (acknowledged != kPackets) {
        bitmap.GenerateAck(++now, 0,
                           [&](Utp3::PktType type, Utp3::UserData, Utp3::UserData, uint32_t s1,
                               uint32_t, unsigned long) {
                               // Only a plain Ack moves the result; other types are passed over.
                               // The callback runs on this thread, so acknowledged needs no
                               // atomic.
                               if (type == Utp3::PktType::Ack) acknowledged = s1;
                           });
    }
    receiver.join();
    EXPECT_EQ(acknowledged, kPackets);
}

}  // namespace
